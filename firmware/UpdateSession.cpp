#include "firmware/UpdateSession.h"

#include "devices/DeviceSearch.h"
#include "firmware/TransferFailures.h"
#include "inhouse/SystemSleep.h"

namespace
{
    juce::StringArray pathsOf (const juce::Array<HidDeviceEntry>& devices)
    {
        juce::StringArray paths;

        for (const auto& d : devices)
            paths.add (d.path);

        return paths;
    }

    juce::StringArray pathsOf (const UpdateSession::DeviceList& devices)
    {
        juce::StringArray paths;

        for (const auto& d : devices)
            paths.add (d.entry.path);

        return paths;
    }
}

//==============================================================================
UpdateSession::UpdateSession()
{
    // Made here, before any other thread can post, so those threads only ever copy it.
    weakThis = this;
    searchTimer.onTimer = [this] { searchTimerFired(); };
    refreshAfterTransferTimer.onTimer = [this] { refreshDevices(); };
    writer.addListener (this);
}

UpdateSession::~UpdateSession()
{
    // From here on no posted action may touch the session.
    masterReference.clear();
    searchTimer.stopTimer();
    refreshAfterTransferTimer.stopTimer();

    // An event the write thread sends from now on reaches nobody; removing the listener
    // also waits for a call in progress to return.
    writer.removeListener (this);

    delete usbManager;
    usbManager = nullptr;

    // The thread reads the image while it runs.
    writer.stopThread (HID_Write_Thread::stopTimeoutMs);
    juce::allowSystemSleep (true);
}

//==============================================================================
void UpdateSession::watchDeviceChanges()
{
    if (usbManager != nullptr)
        return;

    usbManager = juce::VynLibUSBManager::getInstance();

    if (usbManager == nullptr)
        return;

    // libusb reports hot-plug events of the served devices where the platform supports it.
    for (const auto& id : DeviceSearch::servedDevices)
        usbManager->addDeviceFilter (id.vendorId, id.productId);

    usbManager->addListener (this);
}

void UpdateSession::keepHistory (const juce::File& file, const juce::String& frontEndName)
{
    jassert (! isTransferRunning());
    history = file != juce::File() ? std::make_unique<UpdateHistory> (file) : nullptr;
    frontEnd = frontEndName;
    interruptedUpdatesKnown = false;
}

juce::Array<UpdateHistory::Entry> UpdateSession::interruptedUpdates()
{
    if (history == nullptr)
        return {};

    knownInterruptedUpdates = history->interruptedUpdates();
    interruptedUpdatesKnown = true;

    // The write thread records through it while a transfer runs.
    if (! isTransferRunning())
        history->close();

    return knownInterruptedUpdates;
}

UpdateHistory::Entry UpdateSession::findInterruptedUpdate (const HidDeviceEntry& device)
{
    UpdateHistory::Entry probe;
    probe.serial = device.serialNumber;
    probe.path = device.path;

    if (! interruptedUpdatesKnown)
        interruptedUpdates();

    for (const auto& e : knownInterruptedUpdates)
        if (e.deviceKey() == probe.deviceKey())
            return e;

    return {};
}

void UpdateSession::setDeviceSelector (std::function<bool (const HidDeviceEntry&)> selector)
{
    deviceSelector = std::move (selector);
}

bool UpdateSession::loadImage (const juce::String& path)
{
    // The write thread reads the image until it has its bytes; reloading it meanwhile
    // would hand it another file.
    if (isTransferRunning())
        return false;

    preparedImage.reset();
    return image.load (path);
}

std::shared_ptr<const FirmwareSnapshot> UpdateSession::readImage (FirmwareSnapshot::Problem& problem)
{
    // The write thread reads the image's stream while it runs.
    if (isTransferRunning())
    {
        problem = FirmwareSnapshot::Problem::refused;
        return {};
    }

    preparedImage = FirmwareSnapshot::read (image, problem);
    return preparedImage;
}

bool UpdateSession::reparseImage()
{
    if (isTransferRunning())
        return true;

    preparedImage.reset();
    return image.parse();
}

//==============================================================================
void UpdateSession::post (std::function<void (UpdateSession&)> action)
{
    // A message rather than a timer: one still queued when the loop ends is deleted with the
    // queue, and messages keep the order in which they were posted.
    juce::MessageManager::callAsync ([weak = weakThis, action = std::move (action)]
    {
        if (auto* session = weak.get())
            action (*session);
    });
}

void UpdateSession::usbDevicesChanged (int)
{
    // The hot-plug manager's thread or the message thread.
    post ([] (UpdateSession& s) { s.deviceChangeNoticed(); });
}

void UpdateSession::hidWriteEvent (const juce::String& name, const void*, int)
{
    // The write thread: the block just counted is the one this event is about.
    const auto blocksWritten = writer.getBlocksWritten();

    // Before returning, so that the row is on disk before the first report goes out.
    if (history != nullptr)
        recordWriteEvent (name, blocksWritten);

    post ([name, blocksWritten] (UpdateSession& s) { s.handleWriteEvent (name, blocksWritten); });
}

void UpdateSession::recordWriteEvent (const juce::String& name, uint32_t blocksWritten)
{
    using Events = HID_Write_Thread::Events;

    auto begin = [this]
    {
        const auto snapshot = writer.getSnapshot();
        const auto& header = image.getHeader();
        const auto& d = deviceBeingWritten;

        UpdateHistory::Entry e;
        e.frontEnd = frontEnd;
        e.programVersion = VYN_UPDATER_VERSION;
        e.deviceIds = usbIdText (d.entry.vendorId) + ":" + usbIdText (d.entry.productId);
        e.manufacturer = d.entry.manufacturer;
        e.product = d.entry.product;
        e.serial = d.entry.serialNumber;
        e.path = d.entry.path;
        e.versionBefore = d.version;
        e.imagePath = image.getPath();
        e.imageProduct = header.productName();
        e.imageVersion = header.versionText();
        e.imageSha256 = snapshot != nullptr ? snapshot->getSha256() : juce::String();
        e.payloadBytes = (juce::int64) header.payloadLength();
        e.blocks = (int) blocksToWrite;

        // A record that cannot be written is not tried again in this transfer: each try may
        // wait for another process's lock.
        recordId = history->begin (e);

        if (recordId == 0)
            recordId = -1;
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
        const auto tenth = blocksToWrite > 0 ? (int) ((uint64_t) blocksWritten * 10 / blocksToWrite) : 0;

        if (recordId > 0 && tenth > lastSavedTenth)
        {
            lastSavedTenth = tenth;
            history->saveProgress (recordId, (int) blocksWritten);
        }
    }
    else if (name == Events::fail || name == Events::finish)
    {
        // A transfer that ended before the device was opened is recorded too.
        if (recordId == 0)
            begin();

        if (recordId > 0)
            history->end (recordId, name == Events::finish ? juce::String ("success")
                                                           : juce::String (TransferFailures::of (writer.getLastFailure()).reason),
                          (int) blocksWritten);

        recordId = 0;
    }
}

void UpdateSession::handleWriteEvent (const juce::String& name, uint32_t blocksWritten)
{
    using Events = HID_Write_Thread::Events;

    if (name == Events::start)
    {
        listeners.call ([this] (Listener& l) { l.transferStarted (deviceBeingWritten); });
    }
    else if (name == Events::progress)
    {
        listeners.call ([this, blocksWritten] (Listener& l) { l.transferProgress (blocksWritten, blocksToWrite); });
    }
    else if (name == Events::flashWriting)
    {
        listeners.call ([this] (Listener& l) { l.flashWritingStarted (deviceBeingWritten, blocksToWrite); });
    }
    else if (name == Events::fail || name == Events::finish)
    {
        // The thread has set the reason before it sent its final event.
        const auto failure = name == Events::finish ? HID_Write_Thread::Failure::none : writer.getLastFailure();
        transferEnding = true;

        // Said first, so that the outcome's report can carry it. The write thread has made its
        // last entry before it sent this event, so the record can be let go of.
        if (history != nullptr)
        {
            if (const auto why = history->takeProblemToReport(); why.isNotEmpty())
                listeners.call ([why] (Listener& l) { l.recordNotKept (why); });

            history->close();
            interruptedUpdatesKnown = false;
        }

        listeners.call ([failure] (Listener& l) { l.transferEnded (failure); });
    }
}

//==============================================================================
void UpdateSession::refreshDevices()
{
    // The final event comes a moment before the thread ends, and nothing may search beside it.
    if (isTransferRunning() && transferEnding)
    {
        refreshAfterTransferTimer.startTimer (1);
        return;
    }

    searchDevices (false);
}

void UpdateSession::refreshDevicesSoon()
{
    post ([] (UpdateSession& s) { s.refreshDevices(); });
}

void UpdateSession::deviceChangeNoticed()
{
    if (isAskingDeviceVersion())
    {
        searchAgain = true;
        return;
    }

    const auto now = juce::Time::getMillisecondCounter();
    const bool startsSettling = ! searchTimer.isTimerRunning() || waitingForUnopenedDevice;

    if (startsSettling)
        firstUnsettledChange = now;

    lastChange = now;
    waitingForUnopenedDevice = false;

    // The timer's callback looks at the last change itself: restarting a running JUCE timer
    // does not reliably put it off.
    if (startsSettling)
        searchTimer.startTimer (deviceSettleMs);
}

void UpdateSession::searchTimerFired()
{
    const auto now = juce::Time::getMillisecondCounter();
    const auto quietFor = (int) (now - lastChange);

    // Changes that keep coming would put the search off for ever: the limit ends the wait.
    if (quietFor < deviceSettleMs && (int) (now - firstUnsettledChange) < deviceSettleLimitMs)
    {
        searchTimer.startTimer (deviceSettleMs - quietFor);
        return;
    }

    searchDevices (true);
}

juce::Array<HidDeviceEntry> UpdateSession::findDevices()
{
    // An image that never loaded, or whose last parse failed, has an all-zero header: the
    // default IDs with no name conditions.
    auto devices = DeviceSearch::findMatchingDevices (scanner, image.getHeader().deviceFilter());

    if (deviceSelector != nullptr)
        devices.removeIf ([this] (const HidDeviceEntry& d) { return ! deviceSelector (d); });

    return devices;
}

void UpdateSession::searchDevices (bool afterDeviceChange)
{
    // hidapi is not called here while the write thread uses it.
    if (isTransferRunning())
        return;

    if (isAskingDeviceVersion())
    {
        searchAgain = true;
        searchAgainOnlyForDeviceChanges = searchAgainOnlyForDeviceChanges && afterDeviceChange;
        return;
    }

    // This search sees every change so far.
    searchTimer.stopTimer();
    waitingForUnopenedDevice = false;

    // A device that came may be one whose update was interrupted meanwhile.
    if (afterDeviceChange)
        interruptedUpdatesKnown = false;

    const auto found = findDevices();

    devicesToAsk.clearQuick();

    for (const auto& entry : found)
        devicesToAsk.add ({ entry, {}, false, true });

    if (found.isEmpty())
        unopenedPaths.clear();

    // Devices older than format 2 do not understand the version question.
    if (found.isEmpty() || ! image.hasFormatVersion (2))
    {
        report (devicesToAsk);
        return;
    }

    askingAfterDeviceChange = afterDeviceChange;
    nextDeviceToAsk = 0;
    askNextDevice();
}

void UpdateSession::askNextDevice()
{
    if (nextDeviceToAsk >= devicesToAsk.size())
    {
        devicesAsked();
        return;
    }

    const auto path = devicesToAsk.getReference (nextDeviceToAsk).entry.path;

    runningQueryId = versionQuery.start (path, [weak = weakThis] (const DeviceVersionQuery::Result& result)
    {
        juce::MessageManager::callAsync ([weak, result]
        {
            if (auto* session = weak.get())
                session->versionQueryFinished (result);
        });
    });

    // Without a thread of its own the device is asked here, as it has to be answered.
    if (runningQueryId == 0)
    {
        DeviceVersionQuery::Result result;
        result.path = path;
        result.version = scanner.readDeviceVersion (path.toRawUTF8(), result.opened);
        versionQueryFinished (result);
    }
}

void UpdateSession::versionQueryFinished (const DeviceVersionQuery::Result& result)
{
    // A result that finishVersionQuery has taken in already.
    if (result.id != runningQueryId)
        return;

    runningQueryId = 0;

    if (searchAgain)
    {
        // Something changed while the device was asked: the answer may be about a device
        // that has gone or a file that is no longer chosen.
        const bool onlyForDeviceChanges = searchAgainOnlyForDeviceChanges;
        searchAgain = false;
        searchAgainOnlyForDeviceChanges = true;
        searchDevices (onlyForDeviceChanges);
        return;
    }

    if (isTransferRunning())
        return;

    // udev may not have granted access yet; it reports the node again once it has.
    if (! result.opened && askingAfterDeviceChange && ! unopenedPaths.contains (result.path))
    {
        unopenedPaths.add (result.path);
        waitingForUnopenedDevice = true;
        searchTimer.startTimer (unopenedDeviceWaitMs);
        return;
    }

    if (result.opened)
        unopenedPaths.removeString (result.path);

    auto& device = devicesToAsk.getReference (nextDeviceToAsk);
    device.version = result.version;
    device.versionAsked = true;
    device.opened = result.opened;

    ++nextDeviceToAsk;
    askNextDevice();
}

void UpdateSession::devicesAsked()
{
    // No answer may mean that a device has just gone; devices are shown only while they are there.
    for (const auto& device : devicesToAsk)
    {
        if (device.version.isEmpty())
        {
            if (pathsOf (findDevices()) != pathsOf (devicesToAsk))
            {
                searchDevices (askingAfterDeviceChange);
                return;
            }

            break;
        }
    }

    report (devicesToAsk);
}

void UpdateSession::finishVersionQuery()
{
    // As if the answer had come first: it is taken in (and the next device asked, or a
    // search made again) before going on; each of those answers is waited for too.
    while (isAskingDeviceVersion())
    {
        versionQuery.waitUntilFinished();
        versionQueryFinished (versionQuery.getLastResult());
    }
}

void UpdateSession::report (const DeviceList& devices)
{
    matchingDevices = devices;
    listeners.call ([this] (Listener& l) { l.matchingDevicesChanged (matchingDevices); });
}

//==============================================================================
bool UpdateSession::startUpdate()
{
    // The transfer must not open the device while it is being asked for its version.
    finishVersionQuery();

    // Before any search: hidapi must not be called here while the write thread uses it.
    if (! image.isValid() || isTransferRunning())
        return false;

    const auto devices = findDevices();

    if (devices.isEmpty())
        return false;

    return startUpdate (devices.getReference (0));
}

HID_Write_Thread::Failure UpdateSession::checkUpdate (const HidDeviceEntry& device)
{
    using Failure = HID_Write_Thread::Failure;
    finishVersionQuery();

    if (isTransferRunning())
        return Failure::deviceBusy;

    auto problem = FirmwareSnapshot::Problem::refused;

    if (readImage (problem) == nullptr)
        return HID_Write_Thread::failureFor (problem);

    return HID_Write_Thread::checkDevice (device.path);
}

bool UpdateSession::startUpdate (const HidDeviceEntry& device)
{
    finishVersionQuery();

    if (! image.isValid() || isTransferRunning())
        return false;

    searchTimer.stopTimer();
    deviceBeingWritten = {};
    deviceBeingWritten.entry = device;

    for (const auto& known : matchingDevices)
        if (known.entry.path == device.path)
            deviceBeingWritten = known;

    blocksToWrite = image.getHeader().blockCount();
    transferEnding = false;

    // Listeners are called newest first: the engine hears each event before anyone else
    // who listens to the thread.
    writer.removeListener (this);
    writer.addListener (this);

    writer.setSnapshot (preparedImage);
    writer.setDevicePath (device.path);
    writer.startUpdate();
    return true;
}
