#pragma once

#include "cli/ConsoleOutput.h"
#include "engine/UpdateOutcome.h"

#include <functional>
#include <memory>

//==============================================================================
/**
    How "vyn-dfu flash" shows its devices being written: one device (OneDeviceView) or
    several side by side (SeveralDevicesView). Which of the two is decided once, when the
    run is made (FlashOptions::writesSeveral); each then says in its own way what the run
    reports: waiting, the question, progress, each device's end and what the run did.

    What a device's end means (its result, its failure's reason and status) is the engine's
    (UpdateOutcome, TransferFailures); a view only presents it. Used on the message thread.
*/
class FlashProgressView
{
public:
    /** What a view knows of the run, fixed before it starts. */
    struct Run
    {
        bool station = false;               // --repeat: devices are written as they are plugged in
        bool check = false;                 // --check: nothing is written
        juce::String imageVersion;          // as the image says it (not yet printable)
        int finishWaitSeconds = 0;          // the image's wait after its last block
        std::function<double()> clock;      // milliseconds; juce::Time's high-resolution counter when not set
    };

    FlashProgressView (ConsoleOutput& output, Run run);
    virtual ~FlashProgressView() = default;

    /** The view for a run that writes several devices side by side, or one at a time. */
    static std::unique_ptr<FlashProgressView> create (bool writesSeveral, ConsoleOutput& output, Run run);

    /** Waiting for devices to be plugged in (afterDevices: after some were dealt with);
        ids: what is waited for, "9527:c157 with serial ...".
    */
    void waiting (bool afterDevices, const juce::String& ids);

    /** The question asked on a terminal before anything is written, without its answer. */
    juce::String question() const;

    /** A device has been opened and its blocks go out; sha256: of the bytes being written. */
    virtual void writingStarted (const HidDeviceEntry& device, uint32_t blocks, const juce::String& sha256) = 0;

    /** A device's blocks written so far. */
    virtual void progress (const HidDeviceEntry& device, uint32_t blocksWritten, uint32_t blocks) = 0;

    /** What came of one device (as the engine reports it). */
    virtual void deviceDone (const UpdateOutcome::Device& result);

    /** What is said when a signal comes while devices are written (which goes on). */
    virtual juce::String finishingMessage (const juce::String& signalName) const = 0;

    /** The run has ended after dealing with devices: what it did. status: the run's exit
        status; stopSignal: the signal that stopped it, if any; finishingSaid: that the
        signal was answered with finishingMessage() while devices were written.
    */
    virtual void runEnded (const UpdateOutcome& outcome, int status, const juce::String& stopSignal, bool finishingSaid) = 0;

protected:
    virtual juce::String waitingText (bool afterDevices, const juce::String& ids) const = 0;
    virtual juce::String writeQuestion (const juce::String& version) const = 0;

    /** A device already on the image's version or a newer one; why: what is said of it. */
    virtual void upToDate (const UpdateOutcome::Device& result, const juce::String& why, bool newer) = 0;

    /** --check: a device that passed, or failed, the check. */
    virtual void checked (const UpdateOutcome::Device& result) = 0;

    /** A device whose transfer ended, written or failed. */
    virtual void transferEnded (const UpdateOutcome::Device& result) = 0;

    /** Draws the live display again after a line of text has taken its place. */
    virtual void redraw() {}

    /** Says that a device's blocks are all written and its finish wait begins. */
    void announceFinishWait (const juce::String& who, uint32_t blocksWritten, uint32_t blocks);

    /** The clock's time in milliseconds. */
    double now() const;

    /** True when a live display may be redrawn now (it is forced, or the last redraw is
        redrawIntervalMs old), which it then is taken to be.
    */
    bool timeToRedraw (double time, bool force);

    /** The columns a redrawn line may take: a line as wide as the terminal would wrap, and
        each redraw would leave it behind.
    */
    int lineWidth() const       { return output.outputColumns() - 1; }

    /** A terminal line is redrawn at most this often; every redraw costs the reader's terminal. */
    static constexpr double redrawIntervalMs = 100.0;

    ConsoleOutput& output;
    const Run run;

private:
    void otherMaker (const UpdateOutcome::Device& result);

    double lastRedrawMs = 0.0;

    JUCE_DECLARE_NON_COPYABLE (FlashProgressView)
};
