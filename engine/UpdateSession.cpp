#include "engine/UpdateSession.h"

#include "devices/DeviceSearch.h"
#include "engine/TransferFailures.h"
#include "inhouse/SystemSleep.h"

#include <algorithm>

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
UpdateSession::UpdateSession (RunClock& c)
    : clock (c), searchTimer (c)
{
    // Made here, before any other thread can post, so those threads only ever copy it.
    weakThis = this;
    searchTimer.onTimer = [this] { searchTimerFired(); };
    idleTransfer();
}

UpdateSession::~UpdateSession()
{
    // From here on no posted action may touch the session.
    masterReference.clear();
    searchTimer.stopTimer();

    delete usbManager;
    usbManager = nullptr;

    // The threads read the image while they run. Each is asked to stop first, so that they
    // stop side by side rather than one after another.
    for (auto* t : transfers)
        t->signalStop();

    transfers.clear();
    juce::allowSystemSleep (true);
}

void UpdateSession::cutFinishWaits()
{
    for (auto* t : transfers)
        t->cutFinishWait();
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

void UpdateSession::keepSiteRecord (const juce::String& conninfo)
{
    jassert (! isTransferRunning());

    for (auto* t : transfers)
        t->setSiteRecord (nullptr);

    siteRecord.reset();

    if (history == nullptr || conninfo.isEmpty())
        return;

    siteRecord = std::make_unique<SiteRecordSender> (conninfo, history->getFile());
    siteRecord->start();
}

void UpdateSession::finishSiteRecord (int waitMs)
{
    if (siteRecord == nullptr)
        return;

    siteRecord->waitUntilIdle (waitMs);
    tellSiteRecordProblem();
}

bool UpdateSession::isSendingToSiteRecord() const
{
    return siteRecord != nullptr && ! siteRecord->isIdle();
}

void UpdateSession::tellSiteRecordProblem()
{
    if (siteRecord != nullptr)
        if (const auto why = siteRecord->takeProblemToReport(); why.isNotEmpty())
            listeners.call ([why] (Listener& l) { l.siteRecordNotKept (why); });
}

juce::Array<UpdateHistory::Entry> UpdateSession::interruptedUpdates()
{
    if (history == nullptr)
        return {};

    // Looking never changes the file: a damaged one is the writer's to keep aside.
    juce::String why;
    knownInterruptedUpdates = UpdateHistory::readInterruptedUpdates (history->getFile(), why);
    interruptedUpdatesKnown = true;

    if (why.isNotEmpty() && ! lookUpProblemSaid)
    {
        lookUpProblemSaid = true;
        listeners.call ([why] (Listener& l) { l.recordNote (why); });
    }

    return knownInterruptedUpdates;
}

UpdateHistory::Entry UpdateSession::findInterruptedUpdate (const HidDeviceEntry& device)
{
    if (! interruptedUpdatesKnown)
        interruptedUpdates();

    return UpdateHistory::interruptedUpdateOf (device, knownInterruptedUpdates);
}

void UpdateSession::setDeviceSelector (std::function<bool (const HidDeviceEntry&)> selector)
{
    deviceSelector = std::move (selector);
}

bool UpdateSession::loadImage (const juce::String& path, const juce::String& recordedName)
{
    // The write thread reads the image until it has its bytes; reloading it meanwhile
    // would hand it another file.
    if (isTransferRunning())
        return false;

    preparedImage.reset();
    imageName = recordedName.isNotEmpty() ? recordedName : path;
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

DeviceTransfer& UpdateSession::idleTransfer()
{
    // The first is kept for a single device (tests and benchmarks listen to it); a transfer
    // is reused once its end has been handled and its thread has ended.
    for (auto* t : transfers)
        if (t->hasEnded() && ! t->isRunning())
            return *t;

    return *transfers.add (new DeviceTransfer (image, [weak = weakThis] (DeviceTransfer& transfer, const TransferEvent& event)
    {
        // The write thread: the transfer lives as long as the session, which the message
        // thread checks for before it touches either.
        auto* t = &transfer;
        juce::MessageManager::callAsync ([weak, t, event]
        {
            if (auto* session = weak.get())
                session->handleWriteEvent (*t, event);
        });
    }));
}

void UpdateSession::handleWriteEvent (DeviceTransfer& transfer, const TransferEvent& event)
{
    using Kind = TransferEvent::Kind;
    const auto& device = transfer.getDevice();
    const auto total = event.totalBlocks;

    transfer.eventReported (event);

    if (event.kind == Kind::started)
    {
        listeners.call ([&] (Listener& l) { l.transferStarted (device); });
    }
    else if (event.kind == Kind::progress)
    {
        listeners.call ([&] (Listener& l) { l.transferProgress (device, event.blocksWritten, total); });
    }
    else if (event.kind == Kind::flashWriting)
    {
        listeners.call ([&] (Listener& l) { l.flashWritingStarted (device, total); });
    }
    else if (event.isFinal())
    {
        // Its thread ends right after this event: the transfer is reported over once nothing
        // of it runs any more.
        transfer.waitForThreadToEnd();
        const auto failure = event.failure;
        const bool othersRunning = ! allTransfersHaveEnded();

        // Said first, so that the outcome's report can carry it. This transfer has made its
        // last entry before it sent this event; the record is let go of once none records.
        if (history != nullptr)
        {
            if (const auto note = history->takeNoteToReport(); note.isNotEmpty())
                listeners.call ([note] (Listener& l) { l.recordNote (note); });

            if (const auto why = history->takeProblemToReport(); why.isNotEmpty())
                listeners.call ([why] (Listener& l) { l.recordNotKept (why); });

            if (! othersRunning)
                history->close();

            interruptedUpdatesKnown = false;
        }

        tellSiteRecordProblem();

        // A copy: a listener may start the next transfer, which can reuse this one.
        const auto endedDevice = device;
        listeners.call ([&] (Listener& l) { l.transferEnded (endedDevice, failure); });

        if (! othersRunning)
            listeners.call ([] (Listener& l) { l.allTransfersEnded(); });
    }
}

bool UpdateSession::isTransferRunning() const
{
    for (const auto* t : transfers)
        if (t->isRunning())
            return true;

    return false;
}

bool UpdateSession::searchesPaused() const
{
    return ! searchWhileWriting && isTransferRunning();
}

bool UpdateSession::isBeingWritten (const HidDeviceEntry& device) const
{
    for (const auto* t : transfers)
        if ((! t->hasEnded() || t->isRunning())
             && (t->getDevice().entry.identity() == device.identity() || t->getDevice().entry.path == device.path))
            return true;

    return false;
}

bool UpdateSession::allTransfersHaveEnded() const
{
    for (const auto* t : transfers)
        if (! t->hasEnded())
            return false;

    return true;
}

std::shared_ptr<const FirmwareSnapshot> UpdateSession::getLastSnapshot() const
{
    return batchOrder.isEmpty() ? nullptr : batchOrder.getLast()->getSnapshot();
}

UpdateSession::Progress UpdateSession::getBatchProgress() const
{
    Progress p;

    for (const auto* t : batchOrder)
    {
        p.blocksWritten += t->getBlocksReported();
        p.totalBlocks += t->getTotalBlocks();
        ++p.devices;
    }

    return p;
}

juce::Array<std::pair<UpdateSession::Device, HID_Write_Thread::Failure>> UpdateSession::getBatchOutcomes() const
{
    juce::Array<std::pair<Device, HID_Write_Thread::Failure>> outcomes;

    for (const auto& i : batchOrder)
        outcomes.add ({ i->getDevice(), i->hasEnded() ? i->getFailure() : HID_Write_Thread::Failure::none });

    return outcomes;
}

//==============================================================================
void UpdateSession::refreshDevices()
{
    // Nothing may search beside the transfers; once they have ended, their threads have too.
    if (searchesPaused())
        return;

    searchDevices (false);
}

void UpdateSession::refreshDevicesSoon()
{
    post ([] (UpdateSession& s) { s.refreshDevices(); });
}

void UpdateSession::deviceChangeNoticed()
{
    deviceChangeUnsearched = true;

    if (isAskingDeviceVersion())
    {
        searchAgain = true;
        return;
    }

    const auto now = clock.nowMs();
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
    const auto now = clock.nowMs();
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

    // In plug order: the devices reported before keep their places, and those that came
    // since follow them in the order of their nodes (the kernel numbers them as they come).
    const auto placeOf = [this] (const HidDeviceEntry& d)
    {
        for (int i = 0; i < matchingDevices.size(); ++i)
            if (matchingDevices.getReference (i).entry.identity() == d.identity())
                return i;

        return matchingDevices.size();
    };

    std::stable_sort (devices.begin(), devices.end(), [&] (const HidDeviceEntry& a, const HidDeviceEntry& b)
    {
        const auto placeA = placeOf (a), placeB = placeOf (b);
        return placeA != placeB ? placeA < placeB : a.path.compareNatural (b.path) < 0;
    });

    return devices;
}

void UpdateSession::searchDevices (bool afterDeviceChange)
{
    if (searchesPaused())
        return;

    if (isAskingDeviceVersion())
    {
        searchAgain = true;
        searchAgainOnlyForDeviceChanges = searchAgainOnlyForDeviceChanges && afterDeviceChange;
        return;
    }

    // This search sees every change so far.
    searchTimer.stopTimer();

    // A refresh asked for while a device change waited to be searched for is that search too.
    reportFollowsDeviceChange = afterDeviceChange || deviceChangeUnsearched;
    deviceChangeUnsearched = false;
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

    if (found.isEmpty() || ! asksVersionOf (found.getReference (0), &image))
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

    // A device being written is listed as it was when its transfer started, never asked: the
    // question would have to wait for the whole transfer.
    auto& next = devicesToAsk.getReference (nextDeviceToAsk);

    if (isBeingWritten (next.entry))
    {
        for (const auto* t : transfers)
            if (! t->hasEnded() && t->getDevice().entry.identity() == next.entry.identity())
                next = t->getDevice();

        ++nextDeviceToAsk;
        askNextDevice();
        return;
    }

    const auto path = next.entry.path;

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

    if (searchesPaused())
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
        if (device.version.isEmpty() && ! isBeingWritten (device.entry))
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
    std::map<juce::String, double> found;

    for (const auto& d : devices)
    {
        const auto key = d.entry.plugKey();
        const auto known = firstFound.find (key);
        found[key] = known != firstFound.end() ? known->second : clock.nowMs();
    }

    firstFound = std::move (found);
    matchingDevices = devices;
    listeners.call ([this] (Listener& l) { l.matchingDevicesChanged (matchingDevices); });
}

//==============================================================================
bool UpdateSession::startUpdate()
{
    // The transfer must not open the device while it is being asked for its version.
    finishVersionQuery();

    // hidapi's device list is not read while transfers write (they may be ending).
    if (! image.isValid() || isTransferRunning())
        return false;

    const auto devices = findDevices();

    if (devices.isEmpty())
        return false;

    return startUpdate (devices.getReference (0));
}

int UpdateSession::startUpdateOfAll()
{
    finishVersionQuery();

    if (! image.isValid() || isTransferRunning())
        return 0;

    int started = 0;

    for (const auto& device : findDevices())
        if (startUpdate (device))
            ++started;

    return started;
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

    return HID_Write_Thread::checkDevice (device.path, accessWaitFor (device));
}

int UpdateSession::accessWaitFor (const HidDeviceEntry& device) const
{
    // A device found a moment ago may still be waiting for udev to let this user open it.
    const auto found = firstFound.find (device.plugKey());
    return found == firstFound.end() ? 0 : juce::jmax (0, accessGraceMs - (int) (clock.nowMs() - found->second));
}

HID_Write_Thread::Failure UpdateSession::refusalToStart (const HidDeviceEntry& device) const
{
    if (! image.isValid())
        return HID_Write_Thread::Failure::imageRefused;

    if (isBeingWritten (device))
        return HID_Write_Thread::Failure::deviceBusy;

    // Once trusted keys were asked for, only the bytes whose signature was found good go out:
    // never a reading made since (or none), whatever came between the check and the start.
    if (signatureRequired && (preparedImage == nullptr || preparedImage != signedImage))
        return HID_Write_Thread::Failure::notSigned;

    return HID_Write_Thread::Failure::none;
}

bool UpdateSession::asksVersionOf (const HidDeviceEntry& device, const FirmwareFile* chosen)
{
    if (chosen == nullptr)
        return device.vendorId == DeviceFilter::updateModeDevice.vendorId
            && device.productId == DeviceFilter::updateModeDevice.productId;

    // Devices older than format 2 do not understand the version question; the search keeps
    // only devices the image is for, and another maker's device is asked nothing.
    return chosen->hasFormatVersion (2) && DeviceSearch::isMakersDevice (device);
}

UpdateSession::Admission UpdateSession::admit (const UpdateAdmission::Rules& rules, const DeviceList& devices)
{
    Admission result;
    const juce::File file (image.getPath());
    signatureRequired = rules.trustedKeys.isConfigured();

    if (image.isValid() && ! file.existsAsFile())
        result.image.verdict = UpdateAdmission::ImageVerdict::missing;
    else
        result.image = UpdateAdmission::judgeImage (image, file.getSize(), rules);

    // Read only for a checksum or a signature: the bytes checked are then the ones written.
    if (UpdateAdmission::readsImage (rules) && result.image.verdict == UpdateAdmission::ImageVerdict::writable)
    {
        auto problem = FirmwareSnapshot::Problem::refused;
        const auto reading = readImage (problem);
        result.image = UpdateAdmission::judgeReading (result.image, reading.get(), problem, rules);

        // The record names the signer of exactly these bytes, which the transfers then write.
        const bool signedByTrustedKey = result.image.verdict == UpdateAdmission::ImageVerdict::writable
                                        && result.image.signature.isValid();
        signedImage = signedByTrustedKey ? reading : nullptr;
        signerKeyId = signedByTrustedKey ? result.image.signature.keyId : juce::String();
    }
    else if (result.image.verdict == UpdateAdmission::ImageVerdict::writable && image.isValid() && ! image.isUnchangedOnDisk())
    {
        result.image.verdict = UpdateAdmission::ImageVerdict::changed;
    }

    const auto imageVersion = image.getHeader().versionText();

    for (const auto& d : devices)
        result.devices.add (UpdateAdmission::judgeDevice (d, imageVersion, findInterruptedUpdate (d.entry).id != 0, rules));

    return result;
}

bool UpdateSession::startUpdate (const HidDeviceEntry& device)
{
    finishVersionQuery();

    if (refusalToStart (device) != HID_Write_Thread::Failure::none)
        return false;

    // Transfers started while none runs begin a new batch, with a new reading of the file
    // (or the bytes a caller has read and checked). The ones started beside them share it.
    if (allTransfersHaveEnded())
    {
        batchOrder.clearQuick();
        imageRead = preparedImage != nullptr ? std::make_shared<SharedImageRead> (preparedImage)
                                             : std::make_shared<SharedImageRead> (image);
        batchSignerKeyId = preparedImage != nullptr && preparedImage == signedImage ? signerKeyId : juce::String();
    }

    if (! searchWhileWriting)
        searchTimer.stopTimer();

    Device d;
    d.entry = device;

    for (const auto& known : matchingDevices)
        if (known.entry.path == device.path)
            d = known;

    auto& transfer = idleTransfer();
    batchOrder.add (&transfer);
    transfer.setSiteRecord (siteRecord.get());
    transfer.setImageName (imageName);
    transfer.setSignerKeyId (batchSignerKeyId);

    transfer.setAccessWait (accessWaitFor (device));
    transfer.start (d, imageRead, history.get(), frontEnd);
    return true;
}
