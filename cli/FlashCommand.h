#pragma once

#include <juce_events/juce_events.h>

#include "cli/CommandHelp.h"
#include "cli/ConsoleOutput.h"
#include "cli/FlashMessages.h"
#include "cli/FlashOptions.h"
#include "cli/FlashProgressView.h"
#include "cli/InputFile.h"
#include "cli/SignatureInput.h"
#include "cli/TerminalQuestion.h"
#include "engine/UpdateBatch.h"
#include "engine/UpdateSession.h"
#include "platform/TerminationSignals.h"

//==============================================================================
/**
    "vyn-dfu flash": the wiring of an update run. Which devices are written, when and
    whether, and the exit status, are the engine's rules (UpdateBatch over UpdateSession);
    this turns the options (FlashOptions) into them, answers signals, and hands what the run
    reports to the pieces that show it: FlashMessages (the image, the devices found, the
    notes), the progress view made for one device or several (FlashProgressView, with the
    summary), and the question (TerminalQuestion).

    run() drives everything from a JUCE message loop on the calling thread, which must be
    the message thread: what the engine reports, the answer typed at the terminal and
    termination signals all arrive there.
*/
class FlashCommand  : private UpdateSession::Listener,
                      private UpdateBatch::Listener
{
public:
    using Options = FlashOptions;

    FlashCommand (const Options& options, ConsoleOutput& output);
    ~FlashCommand() override;

    static CommandHelp help()   { return FlashOptions::help(); }

    /** The command as typed (args[0] is its name): its options read, its run run; returns
        vyn-dfu's exit status.
    */
    static int run (const juce::ArgumentList& args);

    /** The longest the command waits at its end for the site record to take the rows that
        wait: a server that answers is given time to take them; one that is down costs nothing
        and one that never answers SiteConnection::connectTimeoutMs. What is not sent by then
        waits in the local record for the next run.
    */
    static constexpr int siteRecordEndWaitMs = 10000;

    /** Runs the command to its end and returns vyn-dfu's exit status (see ExitCode). */
    int execute();

private:
    int loadImage();
    UpdateBatch::Options batchOptions() const;
    void explainNoMatch();
    void interruptRequested (const juce::String& signalName);
    void finish (int exitCode);

    // UpdateBatch::Listener
    void imageJudged (const UpdateAdmission::Image& image) override;
    void waitingForDevices (bool afterDevices) override;
    void deviceTaken (const MatchingDevice& device, UpdateAdmission::DeviceVerdict verdict,
                      const UpdateHistory::Entry& interrupted) override;
    void valuesFoundNothing (const juce::Array<DeviceSelection::Value>& values) override;
    void confirmationNeeded (const UpdateSession::DeviceList& devices) override;
    bool mayStartWriting() override;
    void deviceDone (const UpdateOutcome::Device& result) override;
    void waitRanOut() override;
    void runEnded (const UpdateOutcome& outcome) override;

    // UpdateSession::Listener: progress only; the rules hear the rest.
    void matchingDevicesChanged (const UpdateSession::DeviceList&) override    {}
    void transferStarted (const UpdateSession::Device&) override               {}
    void flashWritingStarted (const UpdateSession::Device& device, uint32_t totalBlocks) override;
    void transferProgress (const UpdateSession::Device& device, uint32_t blocksWritten, uint32_t totalBlocks) override;
    void transferEnded (const UpdateSession::Device&, HID_Write_Thread::Failure) override  {}
    void recordNotKept (const juce::String& why) override      { messages.recordNotKept (why); }
    void recordNote (const juce::String& note) override        { messages.recordNote (note); }

    const Options options;
    ConsoleOutput& output;
    FlashMessages messages { output, options };
    TerminalQuestion question { output };
    std::unique_ptr<FlashProgressView> view;
    std::unique_ptr<InputFile> input;
    std::unique_ptr<SignatureInput> signature;     // when trusted keys are configured

    UpdateSession session;
    std::unique_ptr<UpdateBatch> batch;

    juce::WeakReference<FlashCommand> weakThis;
    TerminationSignals signals { TerminationSignals::Afterwards::ignoreSignals };
    bool done = false;
    int exitCode = 0;
    bool finishingAnnounced = false;  // a signal came while writing, and that was said
    bool waitRanOutSaid = false;
    bool outputStopped = false;       // the output failed before anything was written
    juce::String stopSignal;          // the signal that stopped the run
    bool writingStarted = false;      // a device has been opened and is (or was) written

    JUCE_DECLARE_WEAK_REFERENCEABLE (FlashCommand)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FlashCommand)
};
