#pragma once

#include "cli/FlashProgressView.h"
#include "engine/StationTally.h"

#include <vector>

//==============================================================================
/**
    "vyn-dfu flash" writing several devices side by side (--all, repeated selectors): on a
    terminal a line per device being written, redrawn in place as a block, each device's end
    scrolling up above it as a line of its own (at a station followed by the running count);
    a line per device and tenth otherwise; JSON events that name each device. The run ends
    with the summary (FlashSummary).
*/
class SeveralDevicesView final  : public FlashProgressView
{
public:
    SeveralDevicesView (ConsoleOutput& output, Run run);

    void writingStarted (const HidDeviceEntry& device, uint32_t blocks, const juce::String& sha256) override;
    void progress (const HidDeviceEntry& device, uint32_t blocksWritten, uint32_t blocks) override;
    void deviceDone (const UpdateOutcome::Device& result) override;
    juce::String finishingMessage (const juce::String& signalName) const override;
    void runEnded (const UpdateOutcome& outcome, int status, const juce::String& stopSignal, bool finishingSaid) override;

    /** What the display keeps of one device being written. */
    struct DeviceLine
    {
        HidDeviceEntry device;
        uint32_t blocksWritten = 0, blocks = 0;
        double startMs = 0.0, endMs = 0.0;
        bool ended = false, succeeded = false;
        juce::String outcome;
        int lastTenth = -1;
    };

    /** A device's line on a terminal, fitted to width: its label in labelColumns, bar,
        percent and rate, or once it ended "done" or its failure's reason.
    */
    static juce::String progressLine (const DeviceLine& line, int labelColumns, int width, double now);

    /** A station's running count: "Written: 3, failed: 1, up to date: 0, being written: 2"
        (and the devices removed, once there are any).
    */
    static juce::String stationCount (const StationTally& tally, int beingWritten);

    /** A station's display keeps at least these columns for the bar and figures beside a label. */
    static constexpr int columnsBesideLabel = 34;
    static constexpr int shortestLabel = 8;

private:
    juce::String waitingText (bool afterDevices, const juce::String& ids) const override;
    juce::String writeQuestion (const juce::String& version) const override;
    void upToDate (const UpdateOutcome::Device& result, const juce::String& why, bool newer) override;
    void checked (const UpdateOutcome::Device& result) override;
    void transferEnded (const UpdateOutcome::Device& result) override;
    void redraw() override      { showAll (true); }

    DeviceLine& lineOf (const HidDeviceEntry& device);
    DeviceLine* findLine (const HidDeviceEntry& device);
    int labelWidth (int availableColumns) const;
    void showAll (bool force);

    std::vector<DeviceLine> lines;
    StationTally tally;     // a station's running count: each device once, as its last plug ended

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SeveralDevicesView)
};
