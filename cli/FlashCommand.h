#pragma once

#include <juce_events/juce_events.h>

#include "cli/ConsoleOutput.h"
#include "cli/InputFile.h"
#include "firmware/ExitCode.h"
#include "firmware/UpdateSession.h"
#include "inhouse/TerminationSignals.h"

//==============================================================================
/**
    "vyn-dfu flash": the update engine (UpdateSession) finds the image's device as the
    window's does; this shows the device's and the image's versions, asks before writing
    when a person is at the terminal, starts the update and reports progress and the outcome.

    run() drives everything from a JUCE message loop on the calling thread, which must be
    the message thread: what the engine reports, the answer typed at the terminal and
    termination signals all arrive there.
*/
class FlashCommand  : private UpdateSession::Listener,
                      private juce::Timer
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
        int waitSeconds = 0;         // with wait: give up after this long (each device under repeat); 0: no limit
        bool repeat = false;         // after each update wait for the next device (implies wait)
        bool check = false;          // everything up to the write, nothing written
        bool yes = false;            // do not ask before writing
        bool force = false;          // write a device of the same version, or a file cut inside its last block
        juce::String sha256;         // lower-case hex the file's SHA-256 must be; empty: any
        juce::File historyFile;      // where each update is recorded; none when empty
        juce::String siteRecord;     // the libpq connection string of the site record; none when empty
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
    enum class State
    {
        searching,          // looking for (or waiting for) a matching device
        confirming,         // asked the person at the terminal
        writing,            // the write thread runs
        waitingForRemoval,  // --repeat: the last device must go before the next one counts
        done
    };

    /** One device written (or skipped) while writing several at once. */
    struct DeviceRun
    {
        UpdateSession::Device device;
        uint32_t blocksWritten = 0, blocks = 0;
        double startMs = 0.0, endMs = 0.0;
        bool ended = false;
        int status = ExitCode::success;     // its outcome as an exit status, once ended
        juce::String outcome;               // "updated", "up to date", or the failure's reason
        int lastTenth = -1;
    };

    int loadImage();
    bool writesSeveral() const;
    void devicesChangedForAll (const UpdateSession::DeviceList& devices);
    void describeDevice (const UpdateSession::Device& device);
    bool runsImageVersion (const UpdateSession::Device& device) const;
    void startAll (const UpdateSession::DeviceList& devices);
    DeviceRun* runOf (const UpdateSession::Device& device);
    static juce::String labelOf (const HidDeviceEntry& device);
    int labelWidth (int availableColumns) const;
    juce::String progressLine (const DeviceRun& run, int labelColumns, int width, double now) const;
    void showAllProgress (bool force);
    void deviceEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure);
    void announceWaitingForDevices();
    void finishWithSummary();
    int summaryStatus() const;
    bool hasSelector() const;
    bool isSelected (const HidDeviceEntry& device) const;
    juce::String selectorText() const;
    void explainNoMatch();
    void useDevice (const UpdateSession::Device& device);
    void checkOnly();
    void askForConfirmation();
    void readAnswer();
    void startWriting();
    void showProgress (uint32_t blocksWritten, bool force);
    void announceFinishWait (const juce::String& who, uint32_t blocksWritten, uint32_t blocks);
    void interruptRequested (const juce::String& signalName);
    void waitForNextDevice();
    int outcomeSoFar() const;
    void finish (int exitCode);

    void matchingDevicesChanged (const UpdateSession::DeviceList& devices) override;
    void transferStarted (const UpdateSession::Device& device) override;
    void flashWritingStarted (const UpdateSession::Device& device, uint32_t totalBlocks) override;
    void transferProgress (const UpdateSession::Device& device, uint32_t blocksWritten, uint32_t totalBlocks) override;
    void transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure) override;
    void allTransfersEnded() override;
    void recordNotKept (const juce::String& why) override;
    void recordNote (const juce::String& note) override;

    /** The --wait=SECONDS limit. */
    void timerCallback() override;

    const Options options;
    ConsoleOutput& output;
    std::unique_ptr<InputFile> input;

    UpdateSession session;

    juce::WeakReference<FlashCommand> weakThis;
    juce::TerminationSignals signals;
    State state = State::searching;
    int exitCode = 0;
    int worstExitCode = 0;
    int updatesDone = 0;
    int devicesUpToDate = 0;
    bool announcedWaiting = false;
    bool stdinWatched = false;
    juce::String answer;
    HidDeviceEntry deviceInUse;
    uint32_t totalBlocks = 0;
    double writeStartMs = 0.0;
    double lastRedrawMs = 0.0;
    bool flashBeingWritten = false;   // the device is open and blocks go out
    int lastWholePercent = -1;
    bool interruptAnnounced = false;

    // Several devices at once.
    std::vector<DeviceRun> runs;
    juce::StringArray handled;          // identities written or skipped while attached
    juce::StringArray described;        // identities whose description has been printed
    bool confirmed = false;             // the person at the terminal said yes to writing them
    bool stopping = false;              // a signal came (or the output failed): no new transfer starts
    juce::String stopSignal;            // the signal that stopped a run of several devices
    bool writingStarted = false;        // a device has been opened and is (or was) written

    JUCE_DECLARE_WEAK_REFERENCEABLE (FlashCommand)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FlashCommand)
};
