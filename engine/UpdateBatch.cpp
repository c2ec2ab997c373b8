#include "engine/UpdateBatch.h"

namespace
{
    double nowMs()      { return juce::Time::getMillisecondCounterHiRes(); }

    juce::StringArray identitiesOf (const UpdateSession::DeviceList& devices)
    {
        juce::StringArray ids;

        for (const auto& d : devices)
            ids.add (d.entry.identity());

        return ids;
    }
}

//==============================================================================
UpdateBatch::UpdateBatch (UpdateSession& s, const Options& o, Listener& l)
    : session (s), options (o), listener (l)
{
    settleTimer.onTimer = [this] { consider(); };
    waitTimer.onTimer = [this] { waitTimerFired(); };
    session.addListener (this);
}

UpdateBatch::~UpdateBatch()
{
    session.removeListener (this);
}

void UpdateBatch::start()
{
    jassert (! started);
    started = true;

    if (options.selection.hasValues())
        session.setDeviceSelector ([selection = options.selection] (const HidDeviceEntry& d) { return selection.matches (d); });

    // Before the first search, so that no device can arrive unnoticed in between; devices
    // that come while others are written are searched for then too.
    if (waits())
    {
        session.setSearchWhileWriting (true);
        session.watchDeviceChanges();
    }

    if (waits() && options.waitSeconds > 0)
        waitTimer.startTimer (options.waitSeconds * 1000);

    session.refreshDevicesSoon();
}

void UpdateBatch::startWith (const UpdateSession::DeviceList& devices)
{
    jassert (! started);
    started = true;
    searched = true;
    latest = devices;
    present = identitiesOf (devices);
    consider();
}

//==============================================================================
void UpdateBatch::matchingDevicesChanged (const UpdateSession::DeviceList& devices)
{
    if (! started || ended)
        return;

    const auto now = identitiesOf (devices);
    bool arrived = false;

    for (const auto& id : now)
        arrived = arrived || ! present.contains (id);

    latest = devices;
    present = now;
    searched = true;

    if (arrived)
    {
        lastArrivalMs = nowMs();
        arrivedAny = true;

        // A station's wait for quiet starts again with each device that comes.
        if (options.station && options.waitSeconds > 0)
            waitTimer.startTimer (options.waitSeconds * 1000);
    }

    // A station writes a device again once it has been removed and comes back.
    if (options.station)
        for (int i = handled.size(); --i >= 0;)
            if (! present.contains (handled[i]))
                handled.remove (i);

    consider();
}

void UpdateBatch::consider()
{
    if (! searched || ended || confirming)
        return;

    if (stopping)
    {
        if (running.isEmpty())
            finish();

        return;
    }

    UpdateSession::DeviceList fresh;

    for (const auto& d : latest)
        if (! handled.contains (d.entry.identity()) && ! session.isBeingWritten (d.entry))
            fresh.add (d);

    if (fresh.isEmpty())
    {
        if (! running.isEmpty())
            return;

        if (! waits())
        {
            finish();
            return;
        }

        idle();
        return;
    }

    // While nothing is written, a waiting run lets the bus settle after the last arrival;
    // a batch being written takes newcomers at once.
    if (waits() && running.isEmpty())
    {
        const auto quietFor = nowMs() - lastArrivalMs;

        if (quietFor < settleMs)
        {
            settleTimer.startTimer (juce::jmax (1, (int) std::ceil (settleMs - quietFor)));
            return;
        }
    }

    // One device was asked for: a batch of one.
    if (! options.selection.takesSeveral())
    {
        if (! options.station)
        {
            if (takenAny)
                return;

            if (fresh.size() > 1)
            {
                for (const auto& d : fresh)
                    outcome.severalDevices.add (d);

                finish();
                return;
            }
        }

        if (! running.isEmpty())
            return;

        fresh.removeRange (1, fresh.size());
    }

    take (fresh);
}

void UpdateBatch::take (UpdateSession::DeviceList fresh)
{
    saidWaiting = false;

    // The wait for a first device is over.
    if (! options.station)
        waitTimer.stopTimer();

    // Said before anything is written: the values of several that found nothing here.
    if (! options.station && ! valuesSaid && options.selection.values().size() > 1)
    {
        juce::Array<HidDeviceEntry> attached;

        for (const auto& d : latest)
            attached.add (d.entry);

        outcome.valuesFoundNothing = options.selection.valuesMatchingNone (attached);
        valuesSaid = true;

        if (! outcome.valuesFoundNothing.isEmpty())
            listener.valuesFoundNothing (outcome.valuesFoundNothing);
    }

    const auto admission = session.admit (options.rules, fresh);
    UpdateSession::DeviceList toWrite;
    juce::Array<UpdateAdmission::DeviceVerdict> verdicts;

    for (int i = 0; i < fresh.size(); ++i)
    {
        const auto& d = fresh.getReference (i);
        const auto verdict = admission.devices[i];
        handled.addIfNotAlreadyThere (d.entry.identity());
        takenAny = true;
        noteValuesSeen (d.entry);
        listener.deviceTaken (d, verdict, session.findInterruptedUpdate (d.entry));

        if (! UpdateAdmission::writes (verdict, options.rules))
        {
            UpdateOutcome::Device result;
            result.device = d;
            result.verdict = verdict;
            result.result = UpdateOutcome::Result::notWritten;
            result.versionAfter = d.version;
            addResult (result);
            continue;
        }

        if (options.check)
        {
            UpdateOutcome::Device result;
            result.device = d;
            result.verdict = verdict;
            result.failure = session.checkUpdate (d.entry);
            result.result = result.failure == HID_Write_Thread::Failure::none ? UpdateOutcome::Result::checked
                                                                              : UpdateOutcome::Result::failed;
            result.versionAfter = d.version;
            addResult (result);
            continue;
        }

        toWrite.add (d);
        verdicts.add (verdict);
    }

    if (! toWrite.isEmpty() && options.confirm && ! confirmed)
    {
        confirming = true;
        pending = toWrite;
        pendingVerdicts = verdicts;
        listener.confirmationNeeded (pending);
        return;
    }

    startAll (toWrite, verdicts);
    afterTaking();
}

void UpdateBatch::answer (bool yes)
{
    if (! confirming || ended)
        return;

    confirming = false;
    confirmed = yes;

    if (! yes)
    {
        outcome.stopped = true;
        outcome.declined = true;
        finish();
        return;
    }

    const auto toWrite = pending;
    const auto verdicts = pendingVerdicts;
    pending.clearQuick();
    pendingVerdicts.clearQuick();

    if (stopping)
    {
        consider();
        return;
    }

    startAll (toWrite, verdicts);
    afterTaking();
}

void UpdateBatch::startAll (const UpdateSession::DeviceList& devices, const juce::Array<UpdateAdmission::DeviceVerdict>& verdicts)
{
    for (int i = 0; i < devices.size(); ++i)
    {
        if (stopping || ! listener.mayStartWriting())
        {
            stopping = true;
            return;
        }

        const auto& d = devices.getReference (i);

        if (session.startUpdate (d.entry))
        {
            startedAny = true;
            running.add ({ d, verdicts[i], nowMs() });
            continue;
        }

        // The engine's own reason, never a failure no transfer met.
        UpdateOutcome::Device result;
        result.device = d;
        result.verdict = verdicts[i];
        result.result = UpdateOutcome::Result::failed;
        result.failure = session.refusalToStart (d.entry);
        result.versionAfter = d.version;
        addResult (result);
    }
}

void UpdateBatch::afterTaking()
{
    if (ended || ! running.isEmpty())
        return;

    if (stopping || ! waits() || (! options.station && takenAny))
    {
        finish();
        return;
    }

    // At a station the devices still attached may include one that waits its turn.
    consider();
}

void UpdateBatch::idle()
{
    if (! saidWaiting)
    {
        saidWaiting = true;
        listener.waitingForDevices (takenAny);
    }

    // A station ends after waitSeconds in which nothing was written and nothing came.
    if (options.station && options.waitSeconds > 0 && ! waitTimer.isTimerRunning())
        waitTimer.startTimer (options.waitSeconds * 1000);
}

void UpdateBatch::waitTimerFired()
{
    if (ended)
        return;

    if (options.station)
    {
        // A device being written, or one settling, keeps the station going; the wait starts
        // again once it is done.
        if (! running.isEmpty() || confirming || settleTimer.isTimerRunning())
            return;
    }
    else if (takenAny || arrivedAny || confirming)
    {
        return;
    }
    else if (session.isAskingDeviceVersion())
    {
        // A device that came in time is still being asked for its version.
        waitTimer.startTimer (100);
        return;
    }

    listener.waitRanOut();
    finish();
}

void UpdateBatch::stop()
{
    if (ended)
        return;

    stopping = true;
    outcome.stopped = true;

    if (confirming)
    {
        confirming = false;
        finish();
        return;
    }

    if (running.isEmpty())
        finish();
}

//==============================================================================
void UpdateBatch::transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure)
{
    for (int i = 0; i < running.size(); ++i)
    {
        const auto& r = running.getReference (i);

        if (r.device.entry.path != device.entry.path)
            continue;

        UpdateOutcome::Device result;
        result.device = r.device;
        result.verdict = r.verdict;
        result.failure = failure;
        result.result = failure == HID_Write_Thread::Failure::none ? UpdateOutcome::Result::updated
                                                                   : UpdateOutcome::Result::failed;
        result.versionAfter = failure == HID_Write_Thread::Failure::none ? session.getImage().getHeader().versionText()
                                                                         : r.device.version;
        result.seconds = (nowMs() - r.startMs) / 1000.0;
        running.remove (i);
        addResult (result);
        return;
    }
}

void UpdateBatch::allTransfersEnded()
{
    if (ended || ! running.isEmpty())
        return;

    if (stopping || ! options.station)
    {
        finish();
        return;
    }

    // A station goes on with the devices attached now and those still to come.
    saidWaiting = false;

    if (options.waitSeconds > 0)
        waitTimer.startTimer (options.waitSeconds * 1000);

    session.refreshDevices();
}

//==============================================================================
void UpdateBatch::addResult (const UpdateOutcome::Device& result)
{
    outcome.devices.add (result);
    listener.deviceDone (result);
}

void UpdateBatch::noteValuesSeen (const HidDeviceEntry& device)
{
    for (const auto& v : options.selection.values())
        if (DeviceSelection::textOf (device, v.kind) == v.text)
            valuesSeen.addIfNotAlreadyThere (v);
}

void UpdateBatch::finish()
{
    if (ended)
        return;

    ended = true;
    confirming = false;
    settleTimer.stopTimer();
    waitTimer.stopTimer();

    // At a station a value may find its device at any time: what never came is said at the end.
    if (options.station && options.selection.values().size() > 1)
    {
        for (const auto& v : options.selection.values())
            if (! valuesSeen.contains (v))
                outcome.valuesFoundNothing.add (v);

        if (! outcome.valuesFoundNothing.isEmpty())
            listener.valuesFoundNothing (outcome.valuesFoundNothing);
    }

    listener.runEnded (outcome);
}
