#pragma once

#include "firmware/HID_Write_Thread.h"
#include "engine/MatchingDevice.h"
#include "engine/TransferEvent.h"
#include "history/UpdateHistory.h"

#include <functional>
#include <memory>

class SiteRecordSender;

//==============================================================================
/**
    One device's transfer: its own write thread, the device it writes, and its row in the
    update history. Several run at once, each on its own thread, all writing the bytes of
    one SharedImageRead; one transfer's failure touches no other.

    The owner starts it on the message thread and hears its events, typed (TransferEvent),
    through the handler on the write thread; it hands them to the message thread and gives
    them back to eventReported() there. It is started again for the next device once it has
    ended.
*/
class DeviceTransfer  : private HID_Write_Thread::Listener
{
public:
    /** Called on the write thread for every event of a transfer, after the event has been
        recorded. Copy the event and hand it to the message thread.
    */
    using EventHandler = std::function<void (DeviceTransfer&, const TransferEvent&)>;

    /** The image must outlive the transfer. */
    DeviceTransfer (FirmwareFile& image, EventHandler handler);

    /** Stops a running transfer (waiting up to HID_Write_Thread::stopTimeoutMs). */
    ~DeviceTransfer() override;

    /** Writes the image into this device, with the bytes of this reading, recording it in
        the history (none when null) as this front end. Message thread, while isRunning() is false.
    */
    void start (const MatchingDevice& device, std::shared_ptr<SharedImageRead> reading,
                UpdateHistory* history, const juce::String& frontEnd);

    /** Tells this sender of every row the transfer writes into the history, so that it
        ships it to the site record (none when null). Message thread, while isRunning() is false.
    */
    void setSiteRecord (SiteRecordSender* sender) noexcept      { siteRecord = sender; }

    /** The image's name as the record keeps it (the image's path when not given). Before start(). */
    void setImageName (const juce::String& name)                { imageName = name; }

    /** How long the next start() waits for access to a device it may not open yet
        (HID_Write_Thread::setAccessWait). Before start().
    */
    void setAccessWait (int milliseconds) noexcept              { writer.setAccessWait (milliseconds); }

    /** The key ID of the trusted key whose signature was checked against the bytes this
        transfer writes, for the record; empty when none was checked. Message thread, before start().
    */
    void setSignerKeyId (const juce::String& keyId)             { signerKeyId = keyId; }

    /** True from start() until the write thread has ended. */
    bool isRunning() const                          { return writer.isThreadRunning(); }

    /** The device of the last start(). */
    const MatchingDevice& getDevice() const noexcept     { return device; }

    /** The blocks the transfer sends. */
    uint32_t getTotalBlocks() const noexcept        { return totalBlocks; }

    /** Waits for the write thread to end, which it does right after its final event (up to
        HID_Write_Thread::stopTimeoutMs, against hanging). Message thread.
    */
    void waitForThreadToEnd()                       { writer.waitForThreadToExit (HID_Write_Thread::stopTimeoutMs); }

    /** Asks a running transfer to stop, without waiting for it. Any thread. */
    void signalStop()                               { writer.signalThreadShouldExit(); }

    /** Ends the finish wait of a running transfer once its blocks are written
        (HID_Write_Thread::cutFinishWait), without stopping its writing. Any thread.
    */
    void cutFinishWait()                            { writer.cutFinishWait(); }

    /** The bytes the last transfer read and wrote (HID_Write_Thread::getSnapshot()). */
    std::shared_ptr<const FirmwareSnapshot> getSnapshot() const     { return writer.getSnapshot(); }

    /** The longest the row's progress lags behind the blocks written while blocks go out:
        it is saved at each tenth of the transfer and, between tenths, once the first block
        written this long after the last save has gone out. The saves are made on a thread
        of their own, so the device never waits for the disk.
    */
    static constexpr int progressSaveIntervalMs = 1000;

    //==============================================================================
    /** The owner has reported this event of the transfer on the message thread: what
        hasEnded(), getBlocksReported() and getFailure() say follows it. Message thread.
    */
    void eventReported (const TransferEvent& event);

    /** The final event of the last start() has been reported on the message thread (true
        before the first start()). Its write thread may take a moment longer to end (isRunning()).
    */
    bool hasEnded() const noexcept                  { return ended; }

    /** The blocks written as last reported on the message thread. */
    uint32_t getBlocksReported() const noexcept     { return blocksReported; }

    /** How the last transfer ended, once hasEnded(): Failure::none when every block was written. */
    HID_Write_Thread::Failure getFailure() const noexcept  { return failure; }

private:
    class ProgressSaver;

    void hidWriteEvent (const juce::String& name, const void* data, int size) override;
    void record (const TransferEvent& event);

    FirmwareFile& image;
    EventHandler handler;
    HID_Write_Thread writer;
    MatchingDevice device;
    uint32_t totalBlocks = 0;

    // The record: set before the thread starts; the row is the write thread's while it runs.
    UpdateHistory* history = nullptr;
    juce::String frontEnd, imageName, signerKeyId;
    juce::int64 recordId = 0;   // 0: no row yet; -1: it could not be written
    int lastSavedTenth = 0;
    juce::uint32 lastSaveMs = 0;
    std::unique_ptr<ProgressSaver> saver;
    SiteRecordSender* siteRecord = nullptr;     // told of each row written, on the write thread

    // What the owner has reported on the message thread; message thread only.
    bool ended = true;
    uint32_t blocksReported = 0;
    HID_Write_Thread::Failure failure = HID_Write_Thread::Failure::none;

    // Tests and benchmarks reach the write thread of an engine's transfer through it.
    friend struct UpdateSessionTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceTransfer)
};
