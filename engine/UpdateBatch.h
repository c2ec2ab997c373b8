#pragma once

#include "engine/DeviceSelection.h"
#include "engine/UpdateOutcome.h"
#include "engine/UpdateSession.h"
#include "inhouse/OneShotTimer.h"

//==============================================================================
/**
    The update rules that decide which devices an update run writes, when, and whether,
    over an UpdateSession: both front ends run their updates through it and present what it
    reports.

    A run takes the devices the selection picks. Without waiting it takes those attached
    now. Waiting (vyn-dfu --wait), it waits for devices to be plugged in (giving up after
    waitSeconds when set), then keeps taking devices that arrive until the bus has been
    quiet for settleMs after the last arrival, so that all devices of a hub are in the
    batch; devices that arrive while the batch writes join it. A station (--repeat) goes on
    after each batch: it writes each device once per plug (a device is told apart by its
    serial number, else its path; one that was removed is written again when it comes
    back), starts nothing new after stop(), and ends after waitSeconds without a transfer or
    a new device, whether or not anything was written; it never waits for the bus to be
    empty. A selection that takes one device is a batch of one: several matching devices
    are an error, except at a station, which writes them one after another.

    Before a device is written its admission is asked (UpdateSession::admit): a device that
    already runs the image's version or a newer one is not written unless the rules force
    it; one whose last update was interrupted is. With check set nothing is written: each
    device is checked (UpdateSession::checkUpdate) instead. With confirm set, the listener
    is asked once before the first device is written.

    The outcome (UpdateOutcome) lists every device dealt with and gives the run's exit
    status by its one rule. Message thread only; every Listener call comes on it.
*/
class UpdateBatch  : private UpdateSession::Listener
{
public:
    /** How long the bus must have been quiet after the last device arrived before a batch
        waiting for devices starts writing: a hub brings its devices 50 to 200 ms apart.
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
        UpdateAdmission::Rules rules;
    };

    /** What the run reports. Every call comes on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** No device to take is attached, and the run waits for one (again, at a station,
            once others have been dealt with: afterDevices). Said once per wait.
        */
        virtual void waitingForDevices (bool afterDevices)                  { juce::ignoreUnused (afterDevices); }

        /** A device is taken into the batch with its verdict, before anything is done with
            it; interrupted is the record's row of its interrupted update (id 0: none).
        */
        virtual void deviceTaken (const MatchingDevice& device, UpdateAdmission::DeviceVerdict verdict,
                                  const UpdateHistory::Entry& interrupted)
        {
            juce::ignoreUnused (device, verdict, interrupted);
        }

        /** Selector values that pick no attached device the image is for, said before
            anything is written (at a station, when it ends).
        */
        virtual void valuesFoundNothing (const juce::Array<DeviceSelection::Value>& values)  { juce::ignoreUnused (values); }

        /** These devices are about to be written: answer() says whether they may be. */
        virtual void confirmationNeeded (const UpdateSession::DeviceList& devices)  { juce::ignoreUnused (devices); }

        /** Whether writing may start now; false ends the run once nothing is written any more
            (vyn-dfu: its output failed). Asked before each device is started.
        */
        virtual bool mayStartWriting()                                      { return true; }

        /** One device is done with: not written, checked, written, or failed. */
        virtual void deviceDone (const UpdateOutcome::Device& result)       { juce::ignoreUnused (result); }

        /** Nothing (more) came within Options::waitSeconds; the run ends. */
        virtual void waitRanOut()                                           {}

        /** The run is over: nothing runs any more. */
        virtual void runEnded (const UpdateOutcome& outcome) = 0;
    };

    /** The session and listener must outlive the run. */
    UpdateBatch (UpdateSession& session, const Options& options, Listener& listener);
    ~UpdateBatch() override;

    /** Starts the run: searches (watching device changes when it waits) and takes devices as
        the rules say. Message thread.
    */
    void start();

    /** Takes these devices now, without waiting (the window's Start Update, with the devices
        it shows). Message thread.
    */
    void startWith (const UpdateSession::DeviceList& devices);

    /** The answer to confirmationNeeded(): yes writes them, no ends the run (status 6). */
    void answer (bool yes);

    /** Starts no further device; the run ends once the devices being written are done. */
    void stop();

    bool isStopping() const noexcept                { return stopping; }
    bool hasEnded() const noexcept                  { return ended; }

    /** True once a device has been started (its transfer may still fail before writing). */
    bool hasStartedDevices() const noexcept         { return startedAny; }

    const UpdateOutcome& getOutcome() const noexcept    { return outcome; }
    const Options& getOptions() const noexcept      { return options; }

private:
    struct Running
    {
        MatchingDevice device;
        UpdateAdmission::DeviceVerdict verdict;
        double startMs = 0.0;
    };

    bool waits() const noexcept                     { return options.wait || options.station; }
    void consider();
    void take (UpdateSession::DeviceList fresh);
    void startAll (const UpdateSession::DeviceList& devices, const juce::Array<UpdateAdmission::DeviceVerdict>& verdicts);
    void afterTaking();
    void idle();
    void addResult (const UpdateOutcome::Device& result);
    void noteValuesSeen (const HidDeviceEntry& device);
    void finish();
    void waitTimerFired();

    void matchingDevicesChanged (const UpdateSession::DeviceList& devices) override;
    void transferStarted (const UpdateSession::Device&) override    {}
    void flashWritingStarted (const UpdateSession::Device&, uint32_t) override {}
    void transferProgress (const UpdateSession::Device&, uint32_t, uint32_t) override {}
    void transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure) override;
    void allTransfersEnded() override;

    UpdateSession& session;
    const Options options;
    Listener& listener;
    UpdateOutcome outcome;

    UpdateSession::DeviceList latest;           // the devices of the last search
    juce::StringArray present;                  // their identities
    juce::StringArray handled;                  // identities taken (a station forgets those removed)
    juce::Array<DeviceSelection::Value> valuesSeen;
    juce::Array<Running> running;
    UpdateSession::DeviceList pending;          // waiting for answer()
    juce::Array<UpdateAdmission::DeviceVerdict> pendingVerdicts;

    juce::OneShotTimer settleTimer, waitTimer;
    double lastArrivalMs = 0.0;
    bool started = false, searched = false, confirming = false, confirmed = false;
    bool stopping = false, ended = false, startedAny = false, takenAny = false, arrivedAny = false;
    bool saidWaiting = false, valuesSaid = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateBatch)
};
