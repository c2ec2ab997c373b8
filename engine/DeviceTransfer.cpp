#include "engine/DeviceTransfer.h"

#include "devices/DeviceFilter.h"
#include "engine/TransferFailures.h"
#include "history/SiteRecordSender.h"

//==============================================================================
/** Saves a row's progress on a thread of its own: a save waits for the disk (the record
    syncs every commit), which the write thread must not do between two reports.
*/
class DeviceTransfer::ProgressSaver  : private juce::Thread
{
public:
    ProgressSaver()  : juce::Thread ("Progress saver") {}
    ~ProgressSaver() override   { finish(); }

    /** Saves go to this row from now on. Write thread, once the row has been written. */
    void begin (UpdateHistory& historyToWrite, juce::int64 rowId)
    {
        jassert (! isThreadRunning());
        history = &historyToWrite;
        recordId = rowId;
        pending = -1;
    }

    /** Has this count saved soon, without waiting; a count not yet saved when another comes
        is replaced by it. Write thread.
    */
    void save (int blocksWritten)
    {
        pending = blocksWritten;

        // Started with the first save rather than in begin(): the first report waits for
        // nothing but the row.
        if (! isThreadRunning())
            startThread();

        notify();
    }

    /** Saves what is pending and returns once that is on disk: the row is then the caller's
        alone. Write thread, or the owner once the write thread has ended.
    */
    void finish()
    {
        signalThreadShouldExit();
        notify();

        // A save ends within the record's busy timeout.
        waitForThreadToExit (-1);
    }

private:
    void run() override
    {
        for (;;)
        {
            // The stop request is looked at before the wait and the pending count after it,
            // so that a count handed over before finish() is always saved.
            const bool last = threadShouldExit();

            if (! last)
                wait (-1);

            if (const auto blocks = pending.exchange (-1); blocks >= 0)
                history->saveProgress (recordId, blocks);

            if (last)
                return;
        }
    }

    UpdateHistory* history = nullptr;
    juce::int64 recordId = 0;
    std::atomic<int> pending { -1 };
};

//==============================================================================
DeviceTransfer::DeviceTransfer (FirmwareFile& imageToWrite, EventHandler h)
    : image (imageToWrite),
      handler (std::move (h)),
      writer (&imageToWrite),
      saver (std::make_unique<ProgressSaver>())
{
    writer.addListener (this);
}

DeviceTransfer::~DeviceTransfer()
{
    // An event sent from now on reaches nobody; removing the listener also waits for a call
    // in progress to return.
    writer.removeListener (this);
    writer.stopThread (HID_Write_Thread::stopTimeoutMs);
}

void DeviceTransfer::start (const MatchingDevice& d, std::shared_ptr<SharedImageRead> reading,
                            UpdateHistory* historyToKeep, const juce::String& frontEndName)
{
    jassert (! isRunning());

    device = d;
    totalBlocks = image.getHeader().blockCount();
    history = historyToKeep;
    frontEnd = frontEndName;
    ended = false;
    blocksReported = 0;
    failure = HID_Write_Thread::Failure::none;

    writer.setImageRead (std::move (reading));
    writer.setDevicePath (device.entry.path);
    writer.startUpdate();
}

void DeviceTransfer::hidWriteEvent (const juce::String& name, const void* data, int size)
{
    // The counters are read while the thread waits for this call: the block just counted
    // is the one this event is about, and a failure's reason is the one of this transfer.
    const auto event = TransferEvent::fromWriteThread (name, data, size, writer.getBlocksWritten(), totalBlocks,
                                                       writer.getLastFailure());

    if (! event.has_value())
        return;

    // Before the handler, so that the row is on disk before the first report goes out.
    if (history != nullptr)
        record (*event);

    handler (*this, *event);
}

void DeviceTransfer::eventReported (const TransferEvent& event)
{
    if (event.kind == TransferEvent::Kind::progress || event.isFinal())
        blocksReported = event.blocksWritten;

    if (event.isFinal())
    {
        ended = true;
        failure = event.failure;
    }
}

void DeviceTransfer::record (const TransferEvent& event)
{
    using Kind = TransferEvent::Kind;
    const auto blocksWritten = event.blocksWritten;

    auto begin = [this]
    {
        const auto snapshot = writer.getSnapshot();
        const auto& header = image.getHeader();

        UpdateHistory::Entry e;
        e.frontEnd = frontEnd;
        e.programVersion = VYN_UPDATER_VERSION;
        e.deviceIds = usbIdPairText (device.entry.vendorId, device.entry.productId);
        e.manufacturer = device.entry.manufacturer;
        e.product = device.entry.product;
        e.serial = device.entry.serialNumber;
        e.path = device.entry.path;
        e.versionBefore = device.version;
        e.imagePath = imageName.isNotEmpty() ? imageName : image.getPath();
        e.imageProduct = header.productName();
        e.imageVersion = header.versionText();
        e.imageSha256 = snapshot != nullptr ? snapshot->getSha256() : juce::String();
        e.signerKeyId = signerKeyId;
        e.payloadBytes = (juce::int64) header.payloadLength();
        e.blocks = (int) totalBlocks;

        // A record that cannot be written is not tried again in this transfer: each try may
        // wait for another process's lock.
        recordId = history->begin (e);
        lastSaveMs = juce::Time::getMillisecondCounter();

        if (recordId == 0)
            recordId = -1;
        else
        {
            saver->begin (*history, recordId);

            if (siteRecord != nullptr)
                siteRecord->rowsWritten (true);
        }
    };

    if (event.kind == Kind::started)
    {
        recordId = 0;
        lastSavedTenth = 0;
    }
    else if (event.kind == Kind::flashWriting)
    {
        begin();
    }
    else if (event.kind == Kind::progress)
    {
        // At each tenth of the transfer and at least once a second, so that an interruption
        // shows how far it got, even on a slow device or a large image.
        const auto tenth = totalBlocks > 0 ? (int) ((uint64_t) blocksWritten * 10 / totalBlocks) : 0;
        const auto now = juce::Time::getMillisecondCounter();

        if (recordId > 0 && (tenth > lastSavedTenth || now - lastSaveMs >= (juce::uint32) progressSaveIntervalMs))
        {
            lastSavedTenth = tenth;
            lastSaveMs = now;
            saver->save ((int) blocksWritten);

            if (siteRecord != nullptr)
                siteRecord->rowsWritten (false);
        }
    }
    else if (event.isFinal())
    {
        // A transfer that ended before the device was opened is recorded too.
        if (recordId == 0)
            begin();

        // The last progress saved before the row is completed, never after.
        saver->finish();

        if (recordId > 0
            && history->end (recordId, event.kind == Kind::finished ? juce::String (writer.wasFinishWaitCut() ? UpdateHistory::finishWaitCut
                                                                                                              : "success")
                                                                    : juce::String (TransferFailures::of (event.failure).reason),
                             (int) blocksWritten)
            && siteRecord != nullptr)
            siteRecord->rowsWritten (false);

        recordId = 0;
    }
}
