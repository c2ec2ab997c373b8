#pragma once

#include "cli/FlashProgressView.h"

//==============================================================================
/**
    "vyn-dfu flash" writing one device at a time (also a station without --all): a
    progress bar with rate and time left redrawn in place on a terminal, a line per whole
    percent otherwise, one JSON event per block with --json; then the device's end.
*/
class OneDeviceView final  : public FlashProgressView
{
public:
    OneDeviceView (ConsoleOutput& output, Run run);

    void writingStarted (const HidDeviceEntry& device, uint32_t blocks, const juce::String& sha256) override;
    void progress (const HidDeviceEntry& device, uint32_t blocksWritten, uint32_t blocks) override;
    juce::String finishingMessage (const juce::String& signalName) const override;
    void runEnded (const UpdateOutcome& outcome, int status, const juce::String& stopSignal, bool finishingSaid) override;

    /** The progress line a terminal shows, fitted to width columns: bar (where it fits),
        percent, rate and time left.
    */
    static juce::String progressLine (uint32_t blocksWritten, uint32_t blocks, double elapsedSeconds, int width);

private:
    juce::String waitingText (bool afterDevices, const juce::String& ids) const override;
    juce::String writeQuestion (const juce::String& version) const override;
    void upToDate (const UpdateOutcome::Device& result, const juce::String& why, bool newer) override;
    void checked (const UpdateOutcome::Device& result) override;
    void transferEnded (const UpdateOutcome::Device& result) override;

    void showProgress (uint32_t blocksWritten, bool force);

    uint32_t totalBlocks = 0;
    double writeStartMs = 0.0;
    bool flashBeingWritten = false;   // the device is open and blocks go out
    int lastWholePercent = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OneDeviceView)
};
