#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <cstdint>

#include "firmware/FirmwareFile.h"

struct hid_device_;
class HidDeviceLock;

//==============================================================================
/** The 65-byte HID output report that carries firmware to the device, and the
    540-byte block that nine of them make up. The device uses no numbered reports,
    and no block number, length or checksum travels with the data.
*/
struct FirmwareReportLayout
{
    static constexpr int reportIdOffset    = 0;    // always 0x00
    static constexpr int commandOffset     = 1;    // always 0x01
    static constexpr int packetIndexOffset = 2;    // 0 to 8 within the block
    static constexpr int reservedOffset    = 3;    // bytes 3 and 4 stay 0x00
    static constexpr int dataOffset        = 5;
    static constexpr int dataSize          = 60;
    static constexpr int reportSize        = 65;
    static constexpr int packetsPerBlock   = 9;
    static constexpr int blockSize         = dataSize * packetsPerBlock;

    static constexpr uint8_t firmwareCommand = 0x01;

    static_assert (dataOffset + dataSize == reportSize, "a report is 5 header bytes and 60 data bytes");
    static_assert (reportSize == 65, "a firmware report is 65 bytes with its report ID");
    static_assert (blockSize == 540, "a block is nine reports of 60 bytes");
};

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

    Before the device is opened, the transfer checks the image: it must be valid, hold at
    least one whole block, its file must still be the one that was checked (not rewritten
    or replaced since) and hold every block but the last one's tail. Otherwise nothing is
    written. From before opening until after closing, the transfer holds the device's
    HidDeviceLock, so no other program writes to the device in between.

    A transfer that fails one of those checks, finds the device held by another program,
    cannot open the device, cannot write a report in 5 attempts, cannot read a block, or
    is asked to stop while writing, ends with "StepUpdateFail"; getLastFailure() says
    which. Whatever the outcome, the device is closed, the lock released and the system
    may sleep again before the final event.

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
        readFailed,     // the file could not be read, or ended before the last block
        writeFailed,    // a report could not be written in maxWriteAttempts attempts
        stopped         // a stop request came while flash was written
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

    /** Starts one transfer. Call on the message thread while no transfer runs, just after
        setDevicePath().
    */
    void startUpdate();

    /** Calls every listener, newest first, under the listener lock, on the calling thread. */
    void sendEvent (const juce::String& name, const void* data = nullptr, int size = 0);

    /** Why the last transfer failed: set before "StepUpdateFail" is sent, and to none before
        "StepUpdateFinish" is sent. Any thread may read it; it is meaningful once the final
        event has arrived (a listener may read it while handling that event).
    */
    Failure getLastFailure() const noexcept             { return lastFailure.load(); }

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

    /** How long a stop waits for the transfer to end. A stop request is seen between
        reports and a failed write is not tried again after one, so a transfer ends within
        one blocked write of the request; the thread is then never killed with the device
        open, its lock held and the system kept awake.
    */
    static constexpr int stopTimeoutMs = longestWriteBlockMs + 1000;

    /** How long a transfer waits for another program to let go of the device before it
        gives up with Failure::deviceBusy, and how often it looks meanwhile.
    */
    static constexpr int deviceBusyWaitMs = 1000;
    static constexpr int deviceBusyRetryMs = 50;

    /** @internal */
    void run() override;

private:
    Failure writeImage (hid_device_* device, const FirmwareHeader& header);
    bool acquireDeviceLock (HidDeviceLock& deviceLock);
    void emptyPendingInput (hid_device_* device);
    bool writeReport (hid_device_* device, const uint8_t* report);
    void sendProgress (float percent);
    void sendFailure (Failure reason);

    /** Waits this long on the thread's event; only a stop request ends it early. */
    void waitUnlessStopped (int64_t milliseconds);

    juce::String devicePath;
    FirmwareFile* const image;
    bool pauseAfterSecondBlock = false;
    juce::ListenerList<Listener, juce::Array<Listener*, juce::CriticalSection>> listeners;
    int startDelayMs = 10;
    std::atomic<Failure> lastFailure { Failure::none };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HID_Write_Thread)
};
