#pragma once

#include "engine/DeviceSelection.h"
#include "engine/UpdateOutcome.h"
#include "engine/UpdateRunHost.h"

#include <deque>
#include <memory>

class UpdateSession;

//==============================================================================
/**
    The update rules that decide which devices an update run writes, when, and whether:
    both front ends run their updates through it and present what it reports.

    Every device the run sees has one life per plug, kept here explicitly (DeviceState):
    seen, judged, waiting for the answer to the question, writing, then written, checked,
    failed, not written or left. The run itself is in one Phase. The outcome, the listener's
    calls and the front ends' lines are views of that model; a device that was taken is never
    dropped from the outcome.

    The rules:
      - Without waiting, the run takes the devices attached now. A selection that takes one
        device is a batch of one: several matching devices are an error.
      - Waiting (vyn-dfu --wait), it waits for devices, giving up after waitSeconds without
        any (a search under way holds that end); once one has come, it lets the bus settle for
        settleMs after the last arrival, so that a hub's devices are one batch, then takes
        them. While the batch is written, devices that come join it at once; a check (which
        writes nothing) keeps the batch open the same way until the bus has been quiet for
        settleMs.
      - A station (--repeat) goes on until stop(): it takes each device once it has been
        attached for settleMs, whatever else keeps arriving, once per plug; with one device
        selected, one after another. It ends after waitSeconds without a transfer or a new
        device (a search under way holds that end).
      - A device whose transfer failed because it could not be opened for lack of permission
        is taken again when a search after a device change (udev granting access) reports it,
        while the run goes on.
      - Before a device is written its verdict is asked (UpdateAdmission): one that already
        runs the image's version or a newer one is not written unless the rules force it; one
        whose last update was interrupted, or failed once writing had begun, is. With check,
        nothing is written: each device is checked instead. With confirm, the listener is asked
        once before the first device is written.
      - A stop starts no further device; the run ends once the devices being written are done.
        Devices that waited for the answer are listed as not written (status 6).

    The run ends only once every write thread has ended. Message thread only; every Listener
    call comes on it.
*/
class UpdateBatch  : private UpdateRunHost::Listener
{
public:
    /** How long a device must have been attached (a batch: the bus quiet after the last
        arrival) before it is taken: a hub brings its devices 50 to 200 ms apart.
    */
    static constexpr int settleMs = 1000;

    /** What the run is asked to do. */
    struct Options
    {
        DeviceSelection selection;
        bool wait = false;              // wait for devices to be plugged in
        int waitSeconds = 0;            // waiting: give up after this long without a device (a station: without a transfer or a new device); 0 never
        bool station = false;           // go on after each batch until stop() (implies waiting)
        bool check = false;             // check each device instead of writing it
        bool confirm = false;           // ask the listener before the first device is written
        bool askBeforeRewriting = false;    // ask once before writing devices already on the image's version or a newer one:
                                            // yes writes them too, no leaves them as they are and writes the others
        UpdateAdmission::Rules rules;
    };

    /** The run's phase. */
    enum class Phase { waiting, settling, confirming, writing, stopping, ended };

    /** Where one device is in its life, for one plug. */
    enum class DeviceState { seen, judged, confirming, writing, written, checked, failed, notWritten, left };

    /** One device, one plug. */
    struct DeviceLife
    {
        MatchingDevice device;
        DeviceState state = DeviceState::seen;
        UpdateAdmission::DeviceVerdict verdict = UpdateAdmission::DeviceVerdict::writable;
        HID_Write_Thread::Failure failure = HID_Write_Thread::Failure::none;
        UpdateOutcome::Result result = UpdateOutcome::Result::updated;     // once it is done with
        double arrivedMs = 0.0, startedMs = 0.0, endedMs = 0.0;
        bool present = true;
        bool taken = false;                 // judged: from then on it is part of the outcome
        bool writingBegan = false;
        bool retakeWhenReported = false;    // failed for lack of permission: udev may grant it yet
        bool reportedWhileWriting = false;  // udev reported it again while its transfer was starting

        bool isDone() const noexcept;
    };

    /** What the run reports. Every call comes on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** The image's verdict, before any device is looked at: anything but writable ends the
            run (UpdateOutcome::imageVerdict).
        */
        virtual void imageJudged (const UpdateAdmission::Image& image)      { juce::ignoreUnused (image); }

        /** No device to take is attached, and the run waits for one (again, at a station,
            once others have been dealt with: afterDevices). Said once per wait.
        */
        virtual void waitingForDevices (bool afterDevices)                  { juce::ignoreUnused (afterDevices); }

        /** A device is taken with its verdict, before anything is done with it; interrupted
            is the record's row of its interrupted update (id 0: none).
        */
        virtual void deviceTaken (const MatchingDevice& device, UpdateAdmission::DeviceVerdict verdict,
                                  const UpdateHistory::Entry& interrupted)
        {
            juce::ignoreUnused (device, verdict, interrupted);
        }

        /** Selector values that pick no device the image is for: said before anything is
            written when the run does not wait (nothing can join it later), else when it ends.
        */
        virtual void valuesFoundNothing (const juce::Array<DeviceSelection::Value>& values)  { juce::ignoreUnused (values); }

        /** These devices are about to be written: answer() says whether they may be. With
            askBeforeRewriting, the question is whether those whose verdict keeps them from being
            written (getDevices() has each one's) are written too.
        */
        virtual void confirmationNeeded (const juce::Array<MatchingDevice>& devices)  { juce::ignoreUnused (devices); }

        /** Whether writing may start now; false stops the run (vyn-dfu: its output failed).
            Asked before each device is started.
        */
        virtual bool mayStartWriting()                                      { return true; }

        /** A device has started to be written. */
        virtual void deviceStarted (const MatchingDevice& device)           { juce::ignoreUnused (device); }

        /** One device is done with: not written, checked, written, failed or left. */
        virtual void deviceDone (const UpdateOutcome::Device& result)       { juce::ignoreUnused (result); }

        /** Nothing (more) came within Options::waitSeconds; the run ends. */
        virtual void waitRanOut()                                           {}

        /** The run is over: nothing runs any more, every write thread has ended. */
        virtual void runEnded (const UpdateOutcome& outcome) = 0;
    };

    /** Over this host; the host and listener must outlive the run. */
    UpdateBatch (UpdateRunHost& host, const Options& options, Listener& listener);

    /** Over this session (through a SessionRunHost of its own); both must outlive the run. */
    UpdateBatch (UpdateSession& session, const Options& options, Listener& listener);

    ~UpdateBatch() override;

    /** Starts the run: judges the image, searches (watching device changes when it waits)
        and takes devices as the rules say.
    */
    void start();

    /** Starts the run with these devices, as a search had just found them (the window's
        Start Update, with the devices it shows), without waiting for one.
    */
    void startWith (const juce::Array<MatchingDevice>& devices);

    /** The answer to confirmationNeeded(): yes writes them, no ends the run (status 6); with
        askBeforeRewriting, no writes only the devices that need it.
    */
    void answer (bool yes);

    /** Starts no further device; the run ends once the devices being written are done. */
    void stop();

    Phase getPhase() const;
    bool hasEnded() const noexcept                  { return ended; }


    /** Every device the run has seen, one entry per plug, in the order they came. */
    const std::deque<DeviceLife>& getDevices() const noexcept      { return lives; }

    const UpdateOutcome& getOutcome() const noexcept    { return outcome; }
    const Options& getOptions() const noexcept      { return options; }

private:
    UpdateBatch (std::unique_ptr<UpdateRunHost> ownHost, UpdateRunHost* host, const Options& options, Listener& listener);

    bool waits() const noexcept                     { return options.wait || options.station; }
    bool admitImage();
    bool takesOne() const noexcept                  { return ! options.selection.takesSeveral(); }
    bool isWriting() const;
    bool isConfirming() const;
    DeviceLife* liveOf (const HidDeviceEntry& device);
    bool takenBefore (const DeviceLife& life) const;
    juce::Array<DeviceLife*> candidates();

    void devicesFound (const juce::Array<MatchingDevice>& devices, bool afterDeviceChange) override;
    void transferEnded (const MatchingDevice& device, HID_Write_Thread::Failure failure, bool writingBegan) override;

    void consider();
    void decide();
    void takeFirst (const juce::Array<DeviceLife*>& fresh);
    void take (const juce::Array<DeviceLife*>& lives);
    void startOne (DeviceLife& life);
    void settle (DeviceLife& life, UpdateOutcome::Result result);
    void retake (DeviceLife& life, const MatchingDevice& device);
    void rebuildOutcome();
    UpdateOutcome::Device outcomeOf (const DeviceLife& life) const;
    void idle();
    void restartWait();
    void waitTimerFired();
    juce::Array<DeviceSelection::Value> valuesNotTaken() const;
    void finish();

    std::unique_ptr<UpdateRunHost> ownHost;
    UpdateRunHost& host;
    const Options options;
    Listener& listener;
    RunClock& clock;
    UpdateOutcome outcome;

    std::deque<DeviceLife> lives;      // references stay valid as devices are added
    RunTimer settleTimer, waitTimer;
    double lastArrivalMs = 0.0, waitDueMs = 0.0;
    bool started = false, searched = false, stopping = false, confirmed = false, ended = false;
    bool takenAny = false, arrivedAny = false, saidWaiting = false, valuesSaid = false;
    bool deciding = false, decideAgain = false;
    bool waitEndHeld = false;          // the wait ran out while a search was under way: its report decides
    double checkWritesUntilMs = 0.0;   // a check: writing the devices it checked would last at least until then
    bool transferStarted = false;      // a transfer was started: its rows may still be on their way to the records

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateBatch)
};
