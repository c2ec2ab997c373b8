/*
 * Lets an update run drive an UpdateSession: requests go down to the session, and its events come
 * back to the one listener set. The paths whose flash writing has begun are kept between those
 * events, so that the end of a transfer can tell whether it got that far. The session is held by
 * reference and must outlive this object.
 */
#include "engine/SessionRunHost.h"

#include "firmware/FirmwareReportLayout.h"

#include <utility>

SessionRunHost::SessionRunHost (UpdateSession& s)  : session (s)
{
    recordsTimer.onTimer = [this] { recordsChecked(); };
    session.addListener (this);
}

SessionRunHost::~SessionRunHost()
{
    session.removeListener (this);
}

void SessionRunHost::setListener (UpdateRunHost::Listener* newListener)
{
    listener = newListener;

    if (newListener == nullptr)
    {
        // Drops the waiting function too, so that a run that has let go is not called back.
        whenKept = nullptr;
        recordsTimer.stopTimer();
    }
}

void SessionRunHost::whenRecordsAreKept (std::function<void()> then)
{
    whenKept = std::move (then);
    // Set once per wait, so the repeated checks cannot push the limit back. The first check is
    // made at once: the function may run before this call returns.
    recordsGiveUpAtMs = session.getClock().nowMs() + UpdateSession::siteRecordWaitMs;
    recordsChecked();
}

void SessionRunHost::recordsChecked()
{
    // The sender works on a thread of its own and says nothing when it is done: looked at now
    // and then, for a few seconds at most.
    if (session.isSendingToSiteRecord() && session.getClock().nowMs() < recordsGiveUpAtMs)
    {
        recordsTimer.startTimer (recordsCheckMs);
        return;
    }

    session.finishSiteRecord (0);

    // Emptied before the call, so that the function may ask for another wait without losing it.
    if (auto then = std::exchange (whenKept, nullptr))
        then();
}

void SessionRunHost::beginRun (std::function<bool (const HidDeviceEntry&)> selector, bool watchChanges)
{
    if (selector != nullptr)
        session.setDeviceSelector (std::move (selector));

    // Devices that come while others are written are searched for then too.
    if (watchChanges)
    {
        session.setSearchWhileWriting (true);
        session.watchDeviceChanges();
    }
}

void SessionRunHost::searchSoon()
{
    session.refreshDevicesSoon();
}

bool SessionRunHost::isSearching() const
{
    return session.isAskingDeviceVersion() || session.isSearchDue();
}

UpdateAdmission::Image SessionRunHost::judgeImage (const UpdateAdmission::Rules& rules)
{
    return session.admit (rules, {}).image;
}

UpdateHistory::Entry SessionRunHost::interruptedUpdateOf (const HidDeviceEntry& device)
{
    return session.findInterruptedUpdate (device);
}

juce::String SessionRunHost::imageVersion() const
{
    return session.getImage().getHeader().versionText();
}

double SessionRunHost::shortestWriteMs() const
{
    // A full-speed HID endpoint takes one report a millisecond at the most; a device then
    // takes the image's finish wait.
    const auto& image = session.getImage();
    // The cast comes first, so the product is worked out in floating point and cannot wrap as an
    // integer; a finish wait of 2 seconds adds 2000 ms.
    return (double) image.getHeader().blockCount() * FirmwareReportLayout::packetsPerBlock * fastestReportMs
         + image.getOptions().effectiveFinishWaitSeconds() * 1000.0;
}

HID_Write_Thread::Failure SessionRunHost::check (const HidDeviceEntry& device)
{
    return session.checkUpdate (device);
}

HID_Write_Thread::Failure SessionRunHost::start (const MatchingDevice& device)
{
    // A mark left by an earlier transfer would make this one count as begun before its own flash
    // writing.
    writingPaths.removeString (device.entry.path);

    if (session.startUpdate (device.entry))
        return HID_Write_Thread::Failure::none;

    // The reason is asked for only after the start has failed. Returning none would read as a
    // started transfer, so cannotOpen stands in when no reason is given.
    const auto refusal = session.refusalToStart (device.entry);
    return refusal != HID_Write_Thread::Failure::none ? refusal : HID_Write_Thread::Failure::cannotOpen;
}

void SessionRunHost::matchingDevicesChanged (const UpdateSession::DeviceList& devices)
{
    if (listener != nullptr)
        listener->devicesFound (devices, session.lastSearchFollowedDeviceChange());
}

void SessionRunHost::flashWritingStarted (const UpdateSession::Device& device, uint32_t)
{
    writingPaths.addIfNotAlreadyThere (device.entry.path);
}

void SessionRunHost::transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure)
{
    // Read before the mark is removed; false when the transfer ended before its flash writing
    // began.
    const bool began = writingPaths.contains (device.entry.path);
    writingPaths.removeString (device.entry.path);

    if (listener != nullptr)
        listener->transferEnded (device, failure, began);
}
