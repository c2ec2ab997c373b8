#pragma once

#include <juce_events/juce_events.h>

#include "cli/ConsoleOutput.h"
#include "cli/InputFile.h"
#include "cli/SignatureInput.h"
#include "engine/ExitCode.h"
#include "engine/StationTally.h"
#include "engine/UpdateBatch.h"
#include "engine/UpdateSession.h"
#include "platform/TerminationSignals.h"

//==============================================================================
/**
    "vyn-dfu flash": the options, the question, the signals and the output of an update run.
    Which devices are written, when and whether, and the exit status, are the engine's
    rules (UpdateBatch over UpdateSession); this turns the options into them and shows what
    the run reports: the devices' and the image's versions, progress, and the outcome.

    run() drives everything from a JUCE message loop on the calling thread, which must be
    the message thread: what the engine reports, the answer typed at the terminal and
    termination signals all arrive there.
*/
class FlashCommand  : private UpdateSession::Listener,
                      private UpdateBatch::Listener
{
public:
    struct Options
    {
        juce::String fileArgument;   // a path, or "-" for standard input
        juce::StringArray devicePaths;   // selectors: a device must match one value of each kind given
        juce::StringArray serials;
        juce::StringArray ports;
        bool all = false;            // write every matching (selected) device at once
        bool wait = false;           // wait for a matching device to be plugged in
        int waitSeconds = 0;         // with wait: give up after this long (a station: this long without a device); 0: no limit
        bool repeat = false;         // a station: each device plugged in is written, until Ctrl+C
        bool check = false;          // everything up to the write, nothing written
        bool yes = false;            // do not ask before writing
        bool force = false;          // write a device of the same or a newer version, or a file cut inside its last block
        juce::String sha256;         // lower-case hex the file's SHA-256 must be; empty: any
        juce::File historyFile;      // where each update is recorded; none when empty
        juce::String siteRecord;     // the libpq connection string of the site record; none when empty
        TrustedKeys trustedKeys;     // configured: only an image a trusted key signed is written
        juce::String signatureArgument;  // --signature FILE; empty: FILE.minisig beside the image
    };

    FlashCommand (const Options& options, ConsoleOutput& output);
    ~FlashCommand() override;

    /** The longest the command waits at its end for the site record to take the rows that
        wait: a server that answers is given time to take them; one that is down costs nothing
        and one that never answers SiteConnection::connectTimeoutMs. What is not sent by then
        waits in the local record for the next run.
    */
    static constexpr int siteRecordEndWaitMs = 10000;

    /** Runs the command to its end and returns vyn-dfu's exit status (see ExitCode). */
    int run();

private:
    /** What the display keeps of one device being written while several are. */
    struct DeviceLine
    {
        HidDeviceEntry device;
        uint32_t blocksWritten = 0, blocks = 0;
        double startMs = 0.0, endMs = 0.0;
        bool ended = false, succeeded = false;
        juce::String outcome;
        int lastTenth = -1;
    };

    int loadImage();
    UpdateBatch::Options batchOptions() const;
    bool writesSeveral() const;
    bool hasSelector() const;
    juce::String selectorText() const;
    juce::String valueText (const DeviceSelection::Value& value) const;
    void explainNoMatch();
    void describeDevice (const MatchingDevice& device, const UpdateHistory::Entry& interrupted);
    void askForConfirmation();
    void readAnswer();
    void showProgress (uint32_t blocksWritten, bool force);
    void announceFinishWait (const juce::String& who, uint32_t blocksWritten, uint32_t blocks);
    void interruptRequested (const juce::String& signalName);
    DeviceLine* lineOf (const HidDeviceEntry& device);
    static juce::String labelOf (const HidDeviceEntry& device);
    int labelWidth (int availableColumns) const;
    juce::String progressLine (const DeviceLine& line, int labelColumns, int width, double now) const;
    void showAllProgress (bool force);

    /** True when a progress display may be redrawn now (it is forced, or the last redraw is
        redrawIntervalMs old), which it then is taken to be.
    */
    bool timeToRedraw (double now, bool force);
    void showNotWritten (const UpdateOutcome::Device& result);
    void showChecked (const UpdateOutcome::Device& result);
    void showTransferEnd (const UpdateOutcome::Device& result);
    void showSummary (const UpdateOutcome& outcome);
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
    void recordNotKept (const juce::String& why) override;
    void recordNote (const juce::String& note) override;

    const Options options;
    ConsoleOutput& output;
    std::unique_ptr<InputFile> input;
    std::unique_ptr<SignatureInput> signature;     // when trusted keys are configured

    UpdateSession session;
    std::unique_ptr<UpdateBatch> batch;

    juce::WeakReference<FlashCommand> weakThis;
    TerminationSignals signals { TerminationSignals::Afterwards::ignoreSignals };
    bool done = false;
    int exitCode = 0;
    bool stdinWatched = false;
    juce::String answer;
    uint32_t totalBlocks = 0;
    double writeStartMs = 0.0;
    double lastRedrawMs = 0.0;
    bool flashBeingWritten = false;   // one device: it is open and blocks go out
    int lastWholePercent = -1;
    bool finishingAnnounced = false;  // a signal came while writing, and that was said
    bool waitRanOutSaid = false;
    bool outputStopped = false;       // the output failed before anything was written
    juce::String stopSignal;          // the signal that stopped the run
    bool writingStarted = false;      // a device has been opened and is (or was) written

    // Several devices at once.
    std::vector<DeviceLine> lines;
    StationTally tally;                   // a station's running count: each device once, as its last plug ended

    JUCE_DECLARE_WEAK_REFERENCEABLE (FlashCommand)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FlashCommand)
};
