#include "firmware/HID_Write_Thread.h"

#include "devices/HidApiLock.h"
#include "devices/HidDeviceLock.h"
#include "inhouse/SystemSleep.h"

#include <hidapi/hidapi.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace
{
    // Input reports are at most 64 bytes once hidapi has removed the report ID.
    constexpr size_t inputReportSize = 64;
}

//==============================================================================
HID_Write_Thread::HID_Write_Thread (FirmwareFile* imageToWrite)
    : juce::Thread ("HID_Write_Thread"),
      image (imageToWrite)
{
}

HID_Write_Thread::~HID_Write_Thread()
{
    stopThread (stopTimeoutMs);
    listeners.clear();
}

//==============================================================================
void HID_Write_Thread::addListener (Listener* listener)
{
    if (listener != nullptr)
        listeners.add (listener);
}

void HID_Write_Thread::removeListener (Listener* listener)
{
    if (listener != nullptr)
        listeners.remove (listener);
}

void HID_Write_Thread::setDevicePath (const juce::String& path)
{
    devicePath = path;
}

void HID_Write_Thread::startUpdate()
{
    jassert (image != nullptr);
    pauseAfterSecondBlock = image != nullptr
                             && image->getHeader().productName() == "Tarragon"
                             && image->getHeader().manufacturerName() == "VYN";

    // JUCE 7 has no numbered priorities any more. Its real-time threads need SCHED_RR
    // rights that a desktop user rarely has, so the highest ordinary priority is the
    // nearest to the real-time audio priority the transfer was designed for: reports
    // then go out back to back even when the window is busy.
    startThread (juce::Thread::Priority::highest);
}

void HID_Write_Thread::sendEvent (const juce::String& name, const void* data, int size)
{
    // ListenerList holds the array's lock for the whole call and walks from the newest
    // listener to the oldest.
    listeners.call ([&] (Listener& l) { l.hidWriteEvent (name, data, size); });
}

void HID_Write_Thread::sendProgress (float percent)
{
    sendEvent (Events::progress, &percent, (int) sizeof (percent));
}

std::shared_ptr<const FirmwareSnapshot> HID_Write_Thread::getSnapshot() const
{
    const juce::ScopedLock sl (snapshotLock);
    return snapshot;
}

void HID_Write_Thread::sendFailure (Failure reason)
{
    lastFailure = reason;
    sendEvent (Events::fail);
}

//==============================================================================
void HID_Write_Thread::run()
{
    if (threadShouldExit())
        return;

    wait (startDelayMs);

    blocksWritten = 0;
    finishWaitCut = false;
    finishWaitCutRequested = false;

    {
        const juce::ScopedLock sl (snapshotLock);
        snapshot.reset();
    }

    sendEvent (Events::start);
    sendProgress (0.0f);

    // The whole file is read and checked before the device is touched: a device must never
    // receive only the start of an image it cannot finish, nor the start of one file and
    // the end of another.
    auto problem = FirmwareSnapshot::Problem::refused;
    auto payload = imageRead != nullptr ? imageRead->get (problem)
                 : image != nullptr     ? FirmwareSnapshot::read (*image, problem)
                                        : nullptr;

    if (payload == nullptr)
    {
        sendFailure (failureFor (problem));
        return;
    }

    {
        const juce::ScopedLock sl (snapshotLock);
        snapshot = payload;
    }

    // Held from before the device is opened until after it is closed, so no other program
    // sends it reports in between ours.
    HidDeviceLock deviceLock (devicePath);

    if (! acquireDeviceLock (deviceLock))
    {
        sendFailure (threadShouldExit() ? Failure::stopped : Failure::deviceBusy);
        return;
    }

    auto openFailure = Failure::none;
    auto* device = openWhenAllowed (devicePath, accessWaitMs, openFailure,
                                    [this] (int ms) { wait (ms); return ! threadShouldExit(); });

    if (device == nullptr)
    {
        sendFailure (openFailure == Failure::noPermission && threadShouldExit() ? Failure::stopped : openFailure);
        return;
    }

    sendEvent (Events::flashWriting);

    auto failure = Failure::none;

    {
        // Other transfers may be keeping the system awake too: it sleeps again only once
        // the last of them has closed its device.
        const juce::ScopedSleepBlock noSleep;
        failure = writeImage (device, *payload);
        hid_close (device);
        deviceLock.release();
    }

    // A device that received nothing, or only part of the payload, has not been updated.
    if (failure != Failure::none)
    {
        sendFailure (failure);
        return;
    }

    // A negative wait in a damaged options block must not become an endless one, nor a huge
    // one hold the program for days. Every block is written by now: a stop request, or
    // cutFinishWait(), only ends the wait, and the transfer still finishes.
    const auto finishWaitSeconds = payload->getOptions().effectiveFinishWaitSeconds();

    if (finishWaitSeconds > 0 && ! waitUnlessStopped ((int64_t) finishWaitSeconds * 1000))
        finishWaitCut = true;

    lastFailure = Failure::none;
    sendEvent (Events::finish);
}

HID_Write_Thread::Failure HID_Write_Thread::writeImage (hid_device_* device, const FirmwareSnapshot& payload)
{
    using Layout = FirmwareReportLayout;

    // A remainder of less than a block is not sent.
    const uint32_t numBlocks = payload.getBlockCount();

    emptyPendingInput (device);

    std::array<uint8_t, Layout::blockSize> block {};
    std::array<uint8_t, Layout::reportSize> report {};
    report[Layout::commandOffset] = Layout::firmwareCommand;

    for (uint32_t blockIndex = 0; blockIndex < numBlocks; ++blockIndex)
    {
        payload.copyBlock (blockIndex, block.data());

        for (int packet = 0; packet < Layout::packetsPerBlock; ++packet)
        {
            // Stopping between reports keeps the device handle ours to close.
            if (threadShouldExit())
                return Failure::stopped;

            report[Layout::packetIndexOffset] = (uint8_t) packet;
            std::memcpy (report.data() + Layout::dataOffset,
                         block.data() + packet * Layout::dataSize,
                         (size_t) Layout::dataSize);

            bool blocked = false;

            if (! writeReport (device, report.data(), blocked))
                return threadShouldExit()         ? Failure::stopped
                     : ! isAttached (devicePath)  ? Failure::unplugged
                     : blocked                    ? Failure::stalled
                                                  : Failure::writeFailed;
        }

        // The Tarragon needs time after its second block before it takes more data.
        // A stop request ends the pause, and no further report is written then.
        if (blockIndex == 1 && pauseAfterSecondBlock)
            waitUnlessStopped (secondBlockPauseMs);

        blocksWritten = blockIndex + 1;
        sendProgress ((float) ((double) (blockIndex + 1) * 100.0 / (double) numBlocks));
    }

    return Failure::none;
}

HID_Write_Thread::Failure HID_Write_Thread::failureFor (FirmwareSnapshot::Problem problem) noexcept
{
    switch (problem)
    {
        case FirmwareSnapshot::Problem::none:        return Failure::none;
        case FirmwareSnapshot::Problem::tooLarge:    return Failure::imageTooLarge;
        case FirmwareSnapshot::Problem::unreadable:  return Failure::readFailed;
        case FirmwareSnapshot::Problem::incomplete:  return Failure::imageIncomplete;
        case FirmwareSnapshot::Problem::changed:     return Failure::imageChanged;
        case FirmwareSnapshot::Problem::missing:     return Failure::imageMissing;
        case FirmwareSnapshot::Problem::refused:
        default:                                     return Failure::imageRefused;
    }
}

hid_device_* HID_Write_Thread::openDevice (const juce::String& path, Failure& failure)
{
    // hidraw opens the node with open(2) and leaves its errno set when that fails.
    const std::lock_guard<std::mutex> g (hidApiGlobalLock());
    errno = 0;
    auto* device = hid_open_path (path.toRawUTF8());
    const auto openError = errno;

    failure = device != nullptr ? Failure::none
            : openError == EACCES || openError == EPERM ? Failure::noPermission
                                                        : Failure::cannotOpen;
    return device;
}

hid_device_* HID_Write_Thread::openWhenAllowed (const juce::String& path, int accessWaitMs, Failure& failure,
                                                const std::function<bool (int)>& shouldGoOn)
{
    auto* device = openDevice (path, failure);

    // Access that may still come is waited for, as long as the device stays.
    const auto giveUpAt = juce::Time::getMillisecondCounterHiRes() + accessWaitMs;

    while (device == nullptr && failure == Failure::noPermission && juce::Time::getMillisecondCounterHiRes() < giveUpAt
           && isAttached (path) && shouldGoOn (accessRetryMs))
        device = openDevice (path, failure);

    return device;
}

HID_Write_Thread::Failure HID_Write_Thread::checkDevice (const juce::String& path, int accessWaitMs)
{
    HidDeviceLock deviceLock (path);

    // As a transfer would: another program's version question is waited out, a transfer not.
    const auto giveUpAt = juce::Time::getMillisecondCounterHiRes() + deviceBusyWaitMs;

    while (deviceLock.tryAcquire() == HidDeviceLock::Result::busy)
    {
        if (juce::Time::getMillisecondCounterHiRes() >= giveUpAt)
            return Failure::deviceBusy;

        juce::Thread::sleep (deviceBusyRetryMs);
    }

    auto failure = Failure::none;

    if (auto* device = openWhenAllowed (path, accessWaitMs, failure, [] (int ms) { juce::Thread::sleep (ms); return true; }))
        hid_close (device);

    return failure;
}

bool HID_Write_Thread::acquireDeviceLock (HidDeviceLock& deviceLock)
{
    // Another program's version query holds the lock for a moment only; a transfer holds it
    // much longer. Waiting a little tells the two apart.
    const auto giveUpAt = juce::Time::getMillisecondCounterHiRes() + deviceBusyWaitMs;

    for (;;)
    {
        if (deviceLock.tryAcquire() != HidDeviceLock::Result::busy)
            return true;

        if (threadShouldExit() || juce::Time::getMillisecondCounterHiRes() >= giveUpAt)
            return false;

        wait (deviceBusyRetryMs);
    }
}

void HID_Write_Thread::emptyPendingInput (hid_device_* device)
{
    std::array<uint8_t, inputReportSize> discarded {};

    hid_set_nonblocking (device, 1);

    // A device that never stops sending must not keep a stop request waiting.
    while (! threadShouldExit() && hid_read (device, discarded.data(), discarded.size()) > 0)
    {
    }

    hid_set_nonblocking (device, 0);
}

bool HID_Write_Thread::writeReport (hid_device_* device, const uint8_t* report, bool& blocked)
{
    for (int attempt = 0; attempt < maxWriteAttempts; ++attempt)
    {
        // Each attempt at a device that stopped taking reports can block for the kernel's
        // whole USB timeout: after a stop request, one is enough.
        if (attempt > 0 && threadShouldExit())
            return false;

        const auto started = juce::Time::getMillisecondCounterHiRes();

        if (hid_write (device, report, (size_t) FirmwareReportLayout::reportSize) >= 0)
            return true;

        blocked = juce::Time::getMillisecondCounterHiRes() - started >= (double) stalledWriteMs;
    }

    return false;
}

bool HID_Write_Thread::isAttached (const juce::String& path)
{
    // A device that left the bus is no longer enumerated; one that stopped taking reports is.
    const std::lock_guard<std::mutex> g (hidApiGlobalLock());
    auto* devices = hid_enumerate (0, 0);
    bool found = false;

    for (auto* d = devices; d != nullptr && ! found; d = d->next)
        found = d->path != nullptr && path == juce::String (d->path);

    hid_free_enumeration (devices);
    return found;
}

bool HID_Write_Thread::waitUnlessStopped (int64_t milliseconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + (double) milliseconds;

    // A stray notify() must not cut the wait short; only a stop request or a cut does.
    while (! threadShouldExit() && ! finishWaitCutRequested)
    {
        const auto remaining = end - juce::Time::getMillisecondCounterHiRes();

        if (remaining <= 0.0)
            return true;

        wait ((int) juce::jmin (remaining + 1.0, 60000.0));
    }

    return false;
}

void HID_Write_Thread::cutFinishWait()
{
    finishWaitCutRequested = true;
    notify();
}
