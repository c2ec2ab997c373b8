#pragma once

#include "firmware/HID_Write_Thread.h"
#include "engine/MatchingDevice.h"
#include "history/UpdateHistory.h"

#include <functional>
#include <memory>

class SiteRecordSender;

//==============================================================================
/**
    One device's transfer: its own write thread, the device it writes, and its row in the
    update history. Several run at once, each on its own thread, all writing the bytes of
    one SharedImageRead; one transfer's failure touches no other.

    The owner starts it on the message thread and hears its events through the handler,
    on the write thread; it is started again for the next device once it has ended.
*/
class DeviceTransfer  : private HID_Write_Thread::Listener
{
public:
    /** Called on the write thread for every event (HID_Write_Thread::Events), after the
        event has been recorded, with the blocks written when it was sent. Copy what you need
        and hand it to the message thread.
    */
    using EventHandler = std::function<void (DeviceTransfer&, const juce::String& name, uint32_t blocksWritten)>;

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

    /** True from start() until the write thread has ended. */
    bool isRunning() const                          { return writer.isThreadRunning(); }

    /** The device of the last start(). */
    const MatchingDevice& getDevice() const noexcept     { return device; }

    /** The blocks the transfer sends. */
    uint32_t getTotalBlocks() const noexcept        { return totalBlocks; }

    HID_Write_Thread& getWriteThread() noexcept     { return writer; }

    /** The longest the row's progress lags behind the blocks written while blocks go out:
        it is saved at each tenth of the transfer and, between tenths, once the first block
        written this long after the last save has gone out. The saves are made on a thread
        of their own, so the device never waits for the disk.
    */
    static constexpr int progressSaveIntervalMs = 1000;

    //==============================================================================
    // The owner's bookkeeping, message thread only.

    /** The final event of the last start() has been handled on the message thread. */
    bool ended = true;

    /** The blocks written as last reported on the message thread. */
    uint32_t blocksReported = 0;

    /** How the last transfer ended, once ended. */
    HID_Write_Thread::Failure failure = HID_Write_Thread::Failure::none;

private:
    class ProgressSaver;

    void hidWriteEvent (const juce::String& name, const void* data, int size) override;
    void record (const juce::String& name, uint32_t blocksWritten);

    FirmwareFile& image;
    EventHandler handler;
    HID_Write_Thread writer;
    MatchingDevice device;
    uint32_t totalBlocks = 0;

    // The record: set before the thread starts; the row is the write thread's while it runs.
    UpdateHistory* history = nullptr;
    juce::String frontEnd;
    juce::int64 recordId = 0;   // 0: no row yet; -1: it could not be written
    int lastSavedTenth = 0;
    juce::uint32 lastSaveMs = 0;
    std::unique_ptr<ProgressSaver> saver;
    SiteRecordSender* siteRecord = nullptr;     // told of each row written, on the write thread

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceTransfer)
};
