#include "firmware/DeviceTransfer.h"

#include "devices/DeviceFilter.h"
#include "firmware/TransferFailures.h"
#include "history/SiteRecordSender.h"

DeviceTransfer::DeviceTransfer (FirmwareFile& imageToWrite, EventHandler h)
    : image (imageToWrite),
      handler (std::move (h)),
      writer (&imageToWrite)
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

    // Listeners are called newest first: this hears each event before anyone else who
    // listens to the thread (tests and benchmarks do).
    writer.removeListener (this);
    writer.addListener (this);

    writer.setImageRead (std::move (reading));
    writer.setDevicePath (device.entry.path);
    writer.startUpdate();
}

void DeviceTransfer::hidWriteEvent (const juce::String& name, const void*, int)
{
    // The block just counted is the one this event is about.
    const auto blocksWritten = writer.getBlocksWritten();

    // Before the handler, so that the row is on disk before the first report goes out.
    if (history != nullptr)
        record (name, blocksWritten);

    handler (*this, name, blocksWritten);
}

void DeviceTransfer::record (const juce::String& name, uint32_t blocksWritten)
{
    using Events = HID_Write_Thread::Events;

    auto begin = [this]
    {
        const auto snapshot = writer.getSnapshot();
        const auto& header = image.getHeader();

        UpdateHistory::Entry e;
        e.frontEnd = frontEnd;
        e.programVersion = VYN_UPDATER_VERSION;
        e.deviceIds = usbIdText (device.entry.vendorId) + ":" + usbIdText (device.entry.productId);
        e.manufacturer = device.entry.manufacturer;
        e.product = device.entry.product;
        e.serial = device.entry.serialNumber;
        e.path = device.entry.path;
        e.versionBefore = device.version;
        e.imagePath = image.getPath();
        e.imageProduct = header.productName();
        e.imageVersion = header.versionText();
        e.imageSha256 = snapshot != nullptr ? snapshot->getSha256() : juce::String();
        e.payloadBytes = (juce::int64) header.payloadLength();
        e.blocks = (int) totalBlocks;

        // A record that cannot be written is not tried again in this transfer: each try may
        // wait for another process's lock.
        recordId = history->begin (e);

        if (recordId == 0)
            recordId = -1;
        else if (siteRecord != nullptr)
            siteRecord->rowsWritten (true);
    };

    if (name == Events::start)
    {
        recordId = 0;
        lastSavedTenth = 0;
    }
    else if (name == Events::flashWriting)
    {
        begin();
    }
    else if (name == Events::progress)
    {
        // At least every tenth of the transfer, so an interruption shows how far it got.
        const auto tenth = totalBlocks > 0 ? (int) ((uint64_t) blocksWritten * 10 / totalBlocks) : 0;

        if (recordId > 0 && tenth > lastSavedTenth)
        {
            lastSavedTenth = tenth;
            if (history->saveProgress (recordId, (int) blocksWritten) && siteRecord != nullptr)
                siteRecord->rowsWritten (false);
        }
    }
    else if (name == Events::fail || name == Events::finish)
    {
        // A transfer that ended before the device was opened is recorded too.
        if (recordId == 0)
            begin();

        if (recordId > 0
            && history->end (recordId, name == Events::finish ? juce::String ("success")
                                                              : juce::String (TransferFailures::of (writer.getLastFailure()).reason),
                             (int) blocksWritten)
            && siteRecord != nullptr)
            siteRecord->rowsWritten (false);

        recordId = 0;
    }
}
