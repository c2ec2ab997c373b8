#include "engine/UpdateBatch.h"

#include "engine/SessionRunHost.h"

#include <algorithm>

using Result = UpdateOutcome::Result;
using State = UpdateBatch::DeviceState;

namespace
{
    State stateOf (Result result) noexcept
    {
        switch (result)
        {
            case Result::updated:       return State::written;
            case Result::checked:       return State::checked;
            case Result::failed:        return State::failed;
            case Result::left:          return State::left;
            case Result::notWritten:
            case Result::stopped:
            default:                    return State::notWritten;
        }
    }
}

bool UpdateBatch::DeviceLife::isDone() const noexcept
{
    return state == State::written || state == State::checked || state == State::failed
        || state == State::notWritten || state == State::left;
}

//==============================================================================
UpdateBatch::UpdateBatch (UpdateRunHost& h, const Options& o, Listener& l)
    : UpdateBatch (nullptr, &h, o, l)
{
}

UpdateBatch::UpdateBatch (UpdateSession& session, const Options& o, Listener& l)
    : UpdateBatch (std::make_unique<SessionRunHost> (session), nullptr, o, l)
{
}

UpdateBatch::UpdateBatch (std::unique_ptr<UpdateRunHost> owned, UpdateRunHost* h, const Options& o, Listener& l)
    : ownHost (std::move (owned)), host (h != nullptr ? *h : *ownHost), options (o), listener (l),
      clock (host.getClock()), settleTimer (clock), waitTimer (clock)
{
    settleTimer.onTimer = [this] { consider(); };
    waitTimer.onTimer = [this] { waitTimerFired(); };
    host.setListener (this);
}

UpdateBatch::~UpdateBatch()
{
    host.setListener (nullptr);
}

//==============================================================================
void UpdateBatch::start()
{
    jassert (! started);
    started = true;

    if (! admitImage())
        return;

    std::function<bool (const HidDeviceEntry&)> selector;

    if (options.selection.hasValues())
        selector = [selection = options.selection] (const HidDeviceEntry& d) { return selection.matches (d); };

    // Before the first search, so that no device can arrive unnoticed in between.
    host.beginRun (selector, waits());

    if (waits() && options.waitSeconds > 0)
        restartWait();

    host.searchSoon();
}

void UpdateBatch::startWith (const juce::Array<MatchingDevice>& devices)
{
    jassert (! started && ! waits());
    started = true;

    if (admitImage())
        devicesFound (devices, false);
}

bool UpdateBatch::admitImage()
{
    // Refused before any device is looked at, with the failure a transfer would meet.
    const auto image = host.judgeImage (options.rules);
    outcome.imageVerdict = image.verdict;
    listener.imageJudged (image);

    if (image.verdict == UpdateAdmission::ImageVerdict::writable)
        return true;

    finish();
    return false;
}

//==============================================================================
UpdateBatch::Phase UpdateBatch::getPhase() const
{
    if (ended)              return Phase::ended;
    if (isConfirming())     return Phase::confirming;
    if (stopping)           return Phase::stopping;
    if (isWriting())        return Phase::writing;

    for (const auto& l : lives)
        if (l.present && l.state == State::seen)
            return Phase::settling;

    return Phase::waiting;
}

bool UpdateBatch::isWriting() const
{
    for (const auto& l : lives)
        if (l.state == State::writing)
            return true;

    return false;
}

bool UpdateBatch::isConfirming() const
{
    for (const auto& l : lives)
        if (l.state == State::confirming)
            return true;

    return false;
}

UpdateBatch::DeviceLife* UpdateBatch::liveOf (const HidDeviceEntry& device)
{
    const auto key = device.plugKey();

    for (auto i = lives.rbegin(); i != lives.rend(); ++i)
        if ((i->present || i->state == State::writing) && i->device.entry.plugKey() == key)
            return &*i;

    return nullptr;
}

bool UpdateBatch::takenBefore (const DeviceLife& life) const
{
    // A station writes a device once per plug; any other run once.
    if (options.station)
        return false;

    for (const auto& l : lives)
        if (&l != &life && l.taken && l.device.entry.identity() == life.device.entry.identity())
            return true;

    return false;
}

juce::Array<UpdateBatch::DeviceLife*> UpdateBatch::candidates()
{
    juce::Array<DeviceLife*> result;

    for (auto& l : lives)
        if (l.present && l.state == State::seen && ! takenBefore (l))
            result.add (&l);

    return result;
}

//==============================================================================
void UpdateBatch::devicesFound (const juce::Array<MatchingDevice>& devices, bool afterDeviceChange)
{
    if (! started || ended)
        return;

    searched = true;
    const auto now = clock.nowMs();
    juce::StringArray found;

    for (const auto& d : devices)
        found.add (d.entry.plugKey());

    // Devices gone: one not written yet has left; one being written stays so until its end.
    for (auto& l : lives)
    {
        if (! l.present || found.contains (l.device.entry.plugKey()))
            continue;

        l.present = false;

        if (l.state == State::seen)
            l.state = State::left;
        else if (l.state == State::judged || l.state == State::confirming)
            settle (l, Result::left);
    }

    bool arrived = false;

    for (const auto& d : devices)
    {
        if (auto* life = liveOf (d.entry))
        {
            life->present = true;

            // Its answer may have come late; a device being written is listed as it was started.
            if (life->state == State::seen)
                life->device = d;

            // udev reporting it again may mean that access has been granted since; reported
            // while its transfer still starts, it is taken again once that has failed.
            if (afterDeviceChange && life->state == State::writing)
                life->reportedWhileWriting = true;

            if (life->retakeWhenReported && afterDeviceChange && ! stopping)
                retake (*life, d);

            continue;
        }

        DeviceLife life;
        life.device = d;
        life.arrivedMs = now;
        lives.push_back (life);
        arrived = true;
    }

    if (arrived)
    {
        lastArrivalMs = now;
        arrivedAny = true;

        // A station's wait for quiet starts again with each device that comes.
        if (options.station && options.waitSeconds > 0)
            restartWait();
    }

    consider();

    if (waitEndHeld && ! host.isSearching())
        waitTimerFired();
}

void UpdateBatch::transferEnded (const MatchingDevice& device, HID_Write_Thread::Failure failure, bool writingBegan)
{
    for (auto& l : lives)
    {
        if (l.state != State::writing || l.device.entry.path != device.entry.path)
            continue;

        l.failure = failure;
        l.writingBegan = writingBegan || failure == HID_Write_Thread::Failure::none;
        l.endedMs = clock.nowMs();
        l.retakeWhenReported = failure == HID_Write_Thread::Failure::noPermission && waits();
        settle (l, failure == HID_Write_Thread::Failure::none ? Result::updated : Result::failed);

        if (l.retakeWhenReported && l.reportedWhileWriting && l.present && ! stopping)
            retake (l, l.device);

        break;
    }

    if (options.station && ! stopping && ! isWriting())
    {
        // The wait for quiet starts again once nothing is written; the devices attached now
        // are asked again, as they may have changed while the bus was busy.
        if (options.waitSeconds > 0)
            restartWait();

        host.searchSoon();
    }

    consider();
}

//==============================================================================
void UpdateBatch::consider()
{
    // A listener's call or a check may bring a search's report: it is looked at once the
    // current decision is made.
    if (deciding)
    {
        decideAgain = true;
        return;
    }

    deciding = true;

    do
    {
        decideAgain = false;
        decide();
    }
    while (decideAgain && ! ended);

    deciding = false;
}

void UpdateBatch::decide()
{
    if (! searched || ended || isConfirming())
        return;

    if (stopping)
    {
        if (! isWriting())
            finish();

        return;
    }

    const auto now = clock.nowMs();
    auto fresh = candidates();

    // Without waiting: the devices of the first search, then the end once they are done.
    if (! waits())
    {
        if (! takenAny)
        {
            if (fresh.isEmpty())
            {
                finish();
                return;
            }

            takeFirst (fresh);
        }

        if (! ended && ! isWriting() && ! isConfirming())
            finish();

        return;
    }

    if (options.station)
    {
        // Each device once it has settled, whatever else keeps coming.
        juce::Array<DeviceLife*> ready;
        double nextDueMs = -1.0;

        for (auto* l : fresh)
        {
            const auto due = l->arrivedMs + settleMs;

            if (due <= now)
                ready.add (l);
            else if (nextDueMs < 0.0 || due < nextDueMs)
                nextDueMs = due;
        }

        // With one device selected, one after another.
        if (takesOne())
        {
            if (isWriting())
                ready.clearQuick();
            else if (ready.size() > 1)
                ready.removeRange (1, ready.size());
        }

        if (nextDueMs >= 0.0)
            settleTimer.startTimer (juce::jmax (1, (int) std::ceil (nextDueMs - now)));

        if (! ready.isEmpty())
        {
            take (ready);

            // One not written leaves the turn to the next one that has settled.
            if (takesOne() && ! isWriting())
                decideAgain = true;
        }

        if (! isWriting() && ! isConfirming() && candidates().isEmpty())
            idle();

        return;
    }

    // Waiting for a batch: the bus settles after the last arrival, and a search under way
    // may still bring a device.
    const auto quietFor = now - lastArrivalMs;

    if (! takenAny)
    {
        if (fresh.isEmpty())
        {
            idle();
            return;
        }

        if (quietFor < settleMs)
        {
            settleTimer.startTimer (juce::jmax (1, (int) std::ceil (settleMs - quietFor)));
            return;
        }

        // Its report decides again.
        if (host.isSearching())
            return;

        takeFirst (fresh);

        if (ended)
            return;

        fresh = candidates();
    }

    // The batch is open while it is written; a check, which writes nothing, keeps it open
    // as long as writing the devices it checked would last at the least, and until the bus
    // has been quiet for the settle time. Devices that come meanwhile join it.
    const bool checkOpen = options.check && (quietFor < settleMs || host.isSearching() || now < checkWritesUntilMs);

    if (! takesOne() && ! fresh.isEmpty() && (isWriting() || checkOpen))
        take (fresh);

    if (checkOpen && ! isConfirming())
    {
        // The settle time's end, the end of the writes it stands for, or the search's report
        // decides again.
        auto dueMs = checkWritesUntilMs;

        if (quietFor < settleMs)
            dueMs = dueMs > now ? juce::jmin (dueMs, lastArrivalMs + settleMs) : lastArrivalMs + settleMs;

        if (dueMs > now)
            settleTimer.startTimer (juce::jmax (1, (int) std::ceil (dueMs - now)));

        return;
    }

    if (! isWriting() && ! isConfirming())
        finish();
}

void UpdateBatch::takeFirst (const juce::Array<DeviceLife*>& fresh)
{
    // Several devices where one was asked for: nothing is written.
    if (takesOne() && fresh.size() > 1)
    {
        for (auto* l : fresh)
            outcome.severalDevices.add (l->device);

        finish();
        return;
    }

    take (fresh);
}

void UpdateBatch::take (const juce::Array<DeviceLife*>& toTake)
{
    saidWaiting = false;
    takenAny = true;

    // The wait for a first device is over.
    if (! options.station)
        waitTimer.stopTimer();

    // Without waiting nothing can join later: the values that found nothing are said before
    // anything is written.
    if (! waits() && ! valuesSaid && options.selection.values().size() > 1)
    {
        juce::Array<HidDeviceEntry> attached;

        for (const auto& l : lives)
            if (l.present)
                attached.add (l.device.entry);

        outcome.valuesFoundNothing = options.selection.valuesMatchingNone (attached);
        valuesSaid = true;

        if (! outcome.valuesFoundNothing.isEmpty())
            listener.valuesFoundNothing (outcome.valuesFoundNothing);
    }

    const auto imageVersion = host.imageVersion();
    juce::Array<DeviceLife*> toWrite;

    for (auto* l : toTake)
    {
        const auto interrupted = host.interruptedUpdateOf (l->device.entry);
        l->verdict = UpdateAdmission::judgeDevice (l->device, imageVersion, interrupted.id != 0, options.rules);
        l->state = State::judged;
        l->taken = true;
        listener.deviceTaken (l->device, l->verdict, interrupted);

        if (! UpdateAdmission::writes (l->verdict, options.rules) && ! options.askBeforeRewriting)
        {
            settle (*l, Result::notWritten);
        }
        else if (options.check)
        {
            l->failure = host.check (l->device.entry);

            // The run would be writing it for a while yet: devices that come meanwhile join.
            if (l->failure == HID_Write_Thread::Failure::none)
                checkWritesUntilMs = juce::jmax (checkWritesUntilMs, clock.nowMs() + host.shortestWriteMs());

            settle (*l, l->failure == HID_Write_Thread::Failure::none ? Result::checked : Result::failed);
        }
        else
        {
            toWrite.add (l);
        }
    }

    const auto asksToRewrite = options.askBeforeRewriting
                            && std::any_of (toWrite.begin(), toWrite.end(),
                                            [this] (DeviceLife* l) { return ! UpdateAdmission::writes (l->verdict, options.rules); });

    if (! toWrite.isEmpty() && ((options.confirm && ! confirmed) || asksToRewrite))
    {
        juce::Array<MatchingDevice> asked;

        for (auto* l : toWrite)
        {
            l->state = State::confirming;
            asked.add (l->device);
        }

        listener.confirmationNeeded (asked);
        return;
    }

    for (auto* l : toWrite)
        if (UpdateAdmission::writes (l->verdict, options.rules))
            startOne (*l);
        else
            settle (*l, Result::notWritten);
}

void UpdateBatch::startOne (DeviceLife& life)
{
    if (stopping || ! listener.mayStartWriting())
    {
        stopping = true;
        settle (life, Result::stopped);
        return;
    }

    const auto failure = host.start (life.device);

    if (failure != HID_Write_Thread::Failure::none)
    {
        // The engine's own reason, never a failure no transfer met.
        life.failure = failure;
        settle (life, Result::failed);
        return;
    }

    life.reportedWhileWriting = false;
    life.state = State::writing;
    life.startedMs = clock.nowMs();
    transferStarted = true;
    listener.deviceStarted (life.device);
}

void UpdateBatch::answer (bool yes)
{
    if (ended || ! isConfirming())
        return;

    if (! yes && options.askBeforeRewriting)
    {
        // Only the devices that need it.
        for (auto& l : lives)
            if (l.state == State::confirming && ! UpdateAdmission::writes (l.verdict, options.rules))
                settle (l, Result::notWritten);
    }
    else if (! yes)
    {
        outcome.stopped = true;
        outcome.declined = true;

        for (auto& l : lives)
            if (l.state == State::confirming)
                settle (l, Result::stopped);

        finish();
        return;
    }

    confirmed = true;

    // The question is over before the first of them starts.
    juce::Array<DeviceLife*> answered;

    for (auto& l : lives)
    {
        if (l.state == State::confirming)
        {
            l.state = State::judged;
            answered.add (&l);
        }
    }

    for (auto* l : answered)
        startOne (*l);

    consider();
}

void UpdateBatch::stop()
{
    if (ended)
        return;

    stopping = true;
    outcome.stopped = true;

    // The devices that waited for the answer are not written.
    for (auto& l : lives)
        if (l.state == State::confirming || l.state == State::judged)
            settle (l, Result::stopped);

    if (! isWriting())
        finish();
}

//==============================================================================
void UpdateBatch::settle (DeviceLife& life, Result result)
{
    life.result = result;
    life.state = stateOf (result);
    rebuildOutcome();

    if (life.taken)
        listener.deviceDone (outcomeOf (life));
}

void UpdateBatch::retake (DeviceLife& life, const MatchingDevice& device)
{
    // Taken again at once, in place of the failure it had.
    life.retakeWhenReported = false;
    life.reportedWhileWriting = false;
    life.taken = false;
    life.device = device;
    life.state = State::seen;
    life.arrivedMs = clock.nowMs() - settleMs;
    rebuildOutcome();
}

UpdateOutcome::Device UpdateBatch::outcomeOf (const DeviceLife& life) const
{
    UpdateOutcome::Device d;
    d.device = life.device;
    d.verdict = life.verdict;
    d.result = life.result;
    d.failure = life.failure;
    d.writingBegan = life.writingBegan;
    d.seconds = life.startedMs > 0.0 && life.endedMs >= life.startedMs ? (life.endedMs - life.startedMs) / 1000.0 : 0.0;

    // A device that failed part way holds neither its old version nor the new one.
    d.versionAfter = life.result == Result::updated ? host.imageVersion()
                   : life.writingBegan ? juce::String()
                                       : life.device.version;
    return d;
}

void UpdateBatch::rebuildOutcome()
{
    // The outcome is a view of the devices' lives: every device taken and done with, in the
    // order the devices came.
    outcome.devices.clearQuick();

    for (const auto& l : lives)
        if (l.taken && l.isDone())
            outcome.devices.add (outcomeOf (l));
}

void UpdateBatch::idle()
{
    if (! saidWaiting)
    {
        saidWaiting = true;
        listener.waitingForDevices (takenAny);
    }

    // A station ends after waitSeconds in which nothing was written and nothing came; a wait
    // that ran out while a search was under way is decided by that search's report instead.
    if (options.station && options.waitSeconds > 0 && ! waitTimer.isTimerRunning() && ! waitEndHeld)
        restartWait();
}

void UpdateBatch::restartWait()
{
    // A wait that starts again has not run out.
    waitEndHeld = false;
    waitDueMs = clock.nowMs() + options.waitSeconds * 1000.0;
    waitTimer.startTimer (options.waitSeconds * 1000);
}

void UpdateBatch::waitTimerFired()
{
    if (ended)
        return;

    // A message loop's timer may run out a little early: the wait is the clock's.
    if (const auto early = waitDueMs - clock.nowMs(); early > 0.0)
    {
        waitTimer.startTimer ((int) std::ceil (early));
        return;
    }

    // A device that came in time may still be being asked for its version: the search's
    // report decides again.
    if (host.isSearching())
    {
        waitEndHeld = true;
        return;
    }

    waitEndHeld = false;

    if (options.station)
    {
        // A device being written, asked about or settling keeps the station going; the wait
        // starts again once it is done.
        if (isWriting() || isConfirming() || ! candidates().isEmpty())
            return;
    }
    else if (takenAny || arrivedAny || isConfirming())
    {
        return;
    }

    listener.waitRanOut();
    finish();
}

juce::Array<DeviceSelection::Value> UpdateBatch::valuesNotTaken() const
{
    juce::Array<DeviceSelection::Value> result;

    for (const auto& v : options.selection.values())
    {
        bool seen = false;

        for (const auto& l : lives)
            seen = seen || (l.taken && DeviceSelection::textOf (l.device.entry, v.kind) == v.text);

        if (! seen)
            result.add (v);
    }

    return result;
}

void UpdateBatch::finish()
{
    if (ended)
        return;

    ended = true;
    settleTimer.stopTimer();
    waitTimer.stopTimer();

    // What a value found is known at the end: a device that came later was found after all.
    if (options.selection.values().size() > 1 && outcome.imageVerdict == UpdateAdmission::ImageVerdict::writable
         && outcome.severalDevices.isEmpty())
    {
        const auto notFound = valuesNotTaken();

        if (! valuesSaid && ! notFound.isEmpty())
            listener.valuesFoundNothing (notFound);

        outcome.valuesFoundNothing = notFound;
    }

    // The outcome is final once what its transfers recorded has had its say (the site
    // record's problem); a run that started none recorded nothing to wait for.
    if (transferStarted)
        host.whenRecordsAreKept ([this] { listener.runEnded (outcome); });
    else
        listener.runEnded (outcome);
}
