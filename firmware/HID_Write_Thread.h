#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <cstdint>

#include "firmware/FirmwareFile.h"
#include "firmware/FirmwareReportLayout.h"
#include "firmware/FirmwareSnapshot.h"
#include "firmware/SharedImageRead.h"

struct hid_device_;
class HidDeviceLock;

//==============================================================================
/**
    Writes the payload of a loaded FirmwareFile into one device in its firmware-update
    mode, as 540-byte blocks of nine HID output reports, on its own thread.

    One transfer runs per startUpdate(); the same object is started again for the next.
    Listeners hear the steps as event names:
      "StepUpdateStart", "progress" (a 4-byte float, percent 0 to 100),
      "StepFlashWritting", then exactly one of "StepUpdateFail" or "StepUpdateFinish".
    ("StepUpdateWaitToFinish" belongs to the listeners' vocabulary; this transfer does
    not send it.)

    Before the device is opened, the transfer reads the image's whole file into memory once
    (FirmwareSnapshot) and checks it: the image must be valid, its file still the one that
    was checked (not rewritten or replaced since), its payload no larger than
    FirmwareSnapshot::maxPayloadBytes, hold at least one whole block, and the file hold every
    block but the last one's tail. Otherwise nothing is written. Everything sent comes from
    those bytes: nothing is read from the file while the device is written. From before
    opening until after closing, the transfer holds the device's HidDeviceLock, so no other
    program writes to the device in between.

    A transfer that fails one of those checks, finds the device held by another program,
    cannot open the device, cannot write a report in 5 attempts (telling a device that left
    the bus from one that stopped taking reports), or is asked to stop while writing, ends
    with "StepUpdateFail"; getLastFailure() says which to a listener while it handles that
    event. Whatever the outcome, the device is closed, the lock released and the system may
    sleep again before the final event.

    The owner must remove its listener and stop the thread before the image goes.
*/
class HID_Write_Thread  : public juce::Thread
{
public:
    //==============================================================================
    /** Receives the steps and progress of a transfer. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** Called on the write thread while the listener lock is held: copy what you need
            (data is valid only during the call) and hand it to the message thread yourself;
            never block on anything that waits for add/removeListener.
        */
        virtual void hidWriteEvent (const juce::String& name, const void* data, int size) = 0;
    };

    //==============================================================================
    /** The names of the events listeners receive: every sender and receiver uses these. */
    struct Events
    {
        static constexpr const char* start        = "StepUpdateStart";
        static constexpr const char* progress     = "progress";       // data: a 4-byte float, percent
        static constexpr const char* flashWriting = "StepFlashWritting";
        static constexpr const char* waitToFinish = "StepUpdateWaitToFinish";
        static constexpr const char* fail         = "StepUpdateFail";
        static constexpr const char* finish       = "StepUpdateFinish";
    };

    //==============================================================================
    /** Why the last transfer ended with "StepUpdateFail". */
    enum class Failure
    {
        none,           // no transfer has failed yet, or the last one finished
        cannotOpen,     // the device is gone or could not be opened for another reason
        noPermission,   // the user may not open the device (hidraw node without access)
        deviceBusy,     // another program is writing to the device
        imageRefused,   // the image is invalid or holds no whole block: nothing was sent
        readFailed,     // the file could not be read: nothing was sent
        writeFailed,    // the device, still attached, refused a report maxWriteAttempts times
        stopped,        // a stop request came while flash was written
        imageTooLarge,  // the payload is above FirmwareSnapshot::maxPayloadBytes: nothing was sent
        imageIncomplete,// the file ends before the payload's last block (cut since it was chosen): nothing was sent
        imageChanged,   // the file was rewritten or replaced since it was checked: nothing was sent
        imageMissing,   // the file is gone: nothing was sent
        unplugged,      // the device left the bus while it was written
        stalled,        // the device, still attached, stopped reading: its writes blocked until a timeout
        notSigned,          // trusted keys are configured and the image has no signature: nothing was sent
        signatureDamaged,   // its signature file is no signature the updater takes: nothing was sent
        unknownSigner,      // it was signed by a key that is not trusted: nothing was sent
        signatureMismatch,  // its signature is not of the image's bytes (changed since it was signed): nothing was sent
        commentAltered,     // its signature's trusted comment is not the one signed: nothing was sent

        numFailures     // not a failure: how many there are (a new one goes before it)
    };

    //==============================================================================
    /** The image is not owned and must outlive every transfer. The thread is not started. */
    explicit HID_Write_Thread (FirmwareFile* imageToWrite);

    /** Stops a running transfer (waiting up to stopTimeoutMs), then forgets every listener. */
    ~HID_Write_Thread() override;

    //==============================================================================
    /** Adds a listener; null or one already present is ignored. Any thread. */
    void addListener (Listener* listener);

    /** Removes a listener if present; once this returns, it is called no more. Any thread. */
    void removeListener (Listener* listener);

    /** The hidapi path of the device for the next transfer. Call while no transfer runs. */
    void setDevicePath (const juce::String& path);

    /** How long the next transfer goes on trying to open a device that it may not open yet:
        udev grants access to a node by its rules a moment after the node appears, so a device
        plugged in just now may be opened a little later. 0, the default, fails at once. The
        wait ends early when the device goes or a stop is asked for. Call while no transfer runs.
    */
    void setAccessWait (int milliseconds) noexcept              { accessWaitMs = juce::jmax (0, milliseconds); }

    /** Where the next transfers get the image's bytes: a reading shared with the transfers to
        other devices, so that the file is read once and every device receives the same bytes,
        or the bytes a caller has read and checked already. Null, the default, has each
        transfer read the image itself. Call while no transfer runs.
    */
    void setImageRead (std::shared_ptr<SharedImageRead> reading)       { imageRead = std::move (reading); }

    /** Starts one transfer. Call on the message thread while no transfer runs, just after
        setDevicePath().
    */
    void startUpdate();

    /** Calls every listener, newest first, under the listener lock, on the calling thread. */
    void sendEvent (const juce::String& name, const void* data = nullptr, int size = 0);

    /** Why the last transfer failed: set before "StepUpdateFail" is sent, and to none before
        "StepUpdateFinish" is sent. Any thread may read it, but a listener that hands the event
        to another thread reads it while it handles the event and hands the reason over with
        it: the next transfer sets it again.
    */
    Failure getLastFailure() const noexcept             { return lastFailure.load(); }

    /** The blocks written so far: each "progress" event is sent just after this counts the
        block, so a listener reading it during the event sees that block counted. Any thread.
    */
    uint32_t getBlocksWritten() const noexcept          { return blocksWritten.load(); }

    /** Ends the finish wait (FirmwareOptions::effectiveFinishWaitSeconds) of the running
        transfer, at once or as soon as it begins after the device is closed; nothing else of
        the transfer changes: it finishes with every block written. Any thread.
    */
    void cutFinishWait();

    /** True when the last transfer finished before its finish wait was over (a stop request
        or cutFinishWait()). Any thread; valid once "StepUpdateFinish" is sent.
    */
    bool wasFinishWaitCut() const noexcept              { return finishWaitCut.load(); }

    /** What a transfer to the device at this path would meet, without writing anything:
        deviceBusy when another program holds its lock past deviceBusyWaitMs, noPermission or
        cannotOpen when it cannot be opened (waiting for access as a transfer would, up to
        accessWaitMs: setAccessWait), otherwise none. Blocks the caller meanwhile.
    */
    static Failure checkDevice (const juce::String& path, int accessWaitMs = 0);

    /** The failure a transfer ends with when its image cannot be read for this reason. */
    static Failure failureFor (FirmwareSnapshot::Problem problem) noexcept;

    /** The bytes the last transfer wrote, once it has read them (before "StepFlashWritting");
        null before. Call once the final event has arrived or from a listener's call.
    */
    std::shared_ptr<const FirmwareSnapshot> getSnapshot() const;

    /** True when the image being sent is the VYN Tarragon, which pauses after its second block. */
    bool pausesAfterSecondBlock() const noexcept        { return pauseAfterSecondBlock; }

    //==============================================================================
    static constexpr int maxWriteAttempts = 5;
    static constexpr int secondBlockPauseMs = 5000;

    /** The longest one report write can block: a device that stops taking reports holds
        hidraw's write until the kernel's USB timeout for interrupt and control transfers
        (5 s) ends it with an error.
    */
    static constexpr int longestWriteBlockMs = 5000;

    /** A failed write that blocked at least this long waited for a device that no longer
        reads its reports (the kernel's timeout ended it); one the device refuses fails at
        once. This tells Failure::stalled from Failure::writeFailed.
    */
    static constexpr int stalledWriteMs = 1000;

    /** How long a stop waits for the transfer to end. A stop request is seen between
        reports and a failed write is not tried again after one, so a transfer ends within
        one blocked write of the request; the thread is then never killed with the device
        open, its lock held and the system kept awake.
    */
    static constexpr int stopTimeoutMs = longestWriteBlockMs + 1000;

    // A write the kernel's timeout ends must count as one that blocked.
    static_assert (stalledWriteMs < longestWriteBlockMs, "a stalled device is told by its blocked writes");

    /** How long a transfer waits for another program to let go of the device before it
        gives up with Failure::deviceBusy, and how often it looks meanwhile.
    */
    static constexpr int deviceBusyWaitMs = 1000;
    static constexpr int deviceBusyRetryMs = 50;

    /** How often a transfer tries again to open a device it may not open yet (setAccessWait). */
    static constexpr int accessRetryMs = 50;

    /** @internal */
    void run() override;

private:
    Failure writeImage (hid_device_* device, const FirmwareSnapshot& snapshot);
    bool acquireDeviceLock (HidDeviceLock& deviceLock);
    static hid_device_* openDevice (const juce::String& path, Failure& failure);

    /** openDevice(), trying again while access may still come (accessWaitMs), the device is
        attached and shouldGoOn() says yes.
    */
    static hid_device_* openWhenAllowed (const juce::String& path, int accessWaitMs, Failure& failure,
                                         const std::function<bool (int)>& shouldGoOn);
    void emptyPendingInput (hid_device_* device);
    /** Writes one report, trying again up to maxWriteAttempts times. On failure, blocked
        tells whether the last attempt failed only after stalledWriteMs or more.
    */
    bool writeReport (hid_device_* device, const uint8_t* report, bool& blocked);
    static bool isAttached (const juce::String& path);
    void sendProgress (float percent);
    void sendFailure (Failure reason);

    /** Waits this long on the thread's event; only a stop request or a cut ends it early.
        True when the whole time passed.
    */
    bool waitUnlessStopped (int64_t milliseconds);

    juce::String devicePath;
    int accessWaitMs = 0;
    FirmwareFile* const image;
    bool pauseAfterSecondBlock = false;
    juce::ListenerList<Listener, juce::Array<Listener*, juce::CriticalSection>> listeners;
    int startDelayMs = 10;
    std::atomic<Failure> lastFailure { Failure::none };
    std::atomic<uint32_t> blocksWritten { 0 };
    std::atomic<bool> finishWaitCutRequested { false }, finishWaitCut { false };
    std::shared_ptr<SharedImageRead> imageRead;
    mutable juce::CriticalSection snapshotLock;
    std::shared_ptr<const FirmwareSnapshot> snapshot;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HID_Write_Thread)
};
