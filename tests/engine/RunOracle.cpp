/*
 * Predicts how a run that updates plugged-in devices should end, by playing a scripted world
 * forward on a simulated clock of whole milliseconds, with no thread or device involved. Each
 * moment takes in reports first, then finished writes, the stop signal, the answer to a question
 * and a wait running out, and last the devices whose settle time is over; this order decides ties.
 * All steps share one list of plugs and a set of flags: reports add plugs, a decision takes them,
 * and a write or an answer finishes them. Once the run has ended or the horizon is reached, the
 * finished plugs are turned into sorted outcomes and one exit status.
 */
#include "RunOracle.h"

#include <algorithm>
#include <set>

namespace testing_helpers
{
    using Result = UpdateOutcome::Result;
    using Failure = HID_Write_Thread::Failure;

    std::string PlugOutcome::text() const
    {
        // The enum value is the index into this table, so the texts must stay in the order of the
        // Result values. A failure adds its number: serial "A1" that failed with failure number 2
        // gives "A1:failed:2".
        static const char* const results[] = { "updated", "checked", "notWritten", "stopped", "failed", "left" };
        return serial + ":" + results[(int) result] + (result == Result::failed ? ":" + std::to_string ((int) failure) : std::string());
    }

    namespace
    {
        constexpr int settleMs = 1000;      // the documented settle time
        constexpr double checkedWriteMs = WorldTiming::shortestWriteMs;    // a check stands for a write at least this long

        // One stay of a device on the bus, identified by device index and plug number; plugging it
        // in again makes a new entry. It goes from untaken to taken, then perhaps through
        // confirming and writing, to done. A plug that is taken but neither done nor writing is
        // waiting for an answer.
        struct Plug
        {
            int device = 0, plug = 0;
            double arrival = 0.0;
            bool taken = false, done = false, writing = false, confirming = false, retake = false, visible = true;
            bool needed = true;     // its verdict when it was taken: it needs writing
            bool reportedWhileWriting = false;
            Result result = Result::updated;
            Failure failure = Failure::none;
            ScriptedWorld::Write write;
        };

        // The verdict lets the lowest non-zero status win, so these numbers are also a ranking:
        // any other failure (1) outweighs missing permission (5).
        int statusOf (Failure f)
        {
            return f == Failure::noPermission ? 5 : 1;
        }

        /** Whether the device is written under its version and the record (no --force here). */
        bool needsWriting (const std::string& version, bool interrupted, const std::string& imageVersion)
        {
            // An interrupted write outranks the version, so such a device is written even if it
            // reports the image's own version.
            if (interrupted)
                return true;

            // The schedules use the image's version, an older one, a newer one ("1.10.0", which
            // a text comparison would put below "1.2.0") and none.
            return version != imageVersion && version != "1.10.0";
        }

        class Oracle
        {
        public:
            Oracle (ScriptedWorld w, const RunPlan& p, const std::string& v)
                : world (std::move (w)), plan (p), imageVersion (v),
                  interrupted (world.getDevices().size())
            {
                // The record of interrupted writes starts from the script and is kept up to date
                // by endWrites, so a later plug of the same device is judged by what happened in
                // this run.
                for (size_t i = 0; i < world.getDevices().size(); ++i)
                    interrupted[i] = world.getDevices()[i].interrupted;

                for (auto t : world.reportTimes())
                    reports.insert (t);
            }

            OracleVerdict run (double horizonMs)
            {
                // Without any of these modes, change reports are ignored and the run knows only
                // the devices seen at time 0.
                const bool watches = plan.wait || plan.station || plan.window;
                stationDeadline = plan.station && plan.waitSeconds > 0 ? plan.waitSeconds * 1000.0 : -1.0;

                // Whole numbers of this size are exact in a double, so the moments below can be
                // compared with ==. A scripted report time with a fraction would never be matched.
                for (double t = 0.0; t <= horizonMs && ! ended; t += 1.0)
                {
                    now = t;
                    const bool changeReport = watches && reports.count (t) > 0;
                    const bool report = t == 0.0 || changeReport || searches.count (t) > 0;

                    // A search's report is decided on as it comes, before anything else of
                    // this moment (reports are the first things a moment brings).
                    if (report)
                        reportCame (changeReport);

                    // A transfer that ends leaves room, decided on at once; at a station its own
                    // search reports after that.
                    const auto searchesBefore = searches.size();
                    endWrites();

                    // A search added by endWrites carries the current time, but the report check
                    // for this moment has already been made and the next turn looks for t + 1. It
                    // therefore has to be served here, after the room left by the write has been
                    // given away.
                    if (searches.size() != searchesBefore && ! ended)
                    {
                        decideAll();

                        if (! ended)
                            reportCame (false);
                    }

                    if (t == (double) plan.signalMs)
                        stop();

                    if (answerAt == t)
                        answer();

                    // A wait that runs out now is looked at before the settle times of this
                    // moment: devices still settling keep it from ending.
                    if (! ended && deadlineReached())
                        waitRunsOut();

                    // Settle times run out without any event, so a decision is due in every
                    // millisecond, even when nothing else happened.
                    decideAll();
                }

                return verdict();
            }

        private:
            bool selected (int device) const
            {
                if (plan.serials.empty())
                    return true;

                return std::find (plan.serials.begin(), plan.serials.end(), world.getDevices()[(size_t) device].serial) != plan.serials.end();
            }

            // The pointer leads into the plugs vector and is valid only until takeReport adds
            // another plug.
            Plug* plugOf (int device, int plug)
            {
                for (auto& p : plugs)
                    if (p.device == device && p.plug == plug)
                        return &p;

                return nullptr;
            }

            // Brings the plugs in line with what is visible now: first those that went, then those
            // that came. A device seen under a new plug number loses its old entry in the first
            // loop and gets a new one in the second.
            void takeReport (bool afterDeviceChange)
            {
                bool arrived = false;

                for (auto& p : plugs)
                {
                    if (! p.visible || world.visiblePlugAt (p.device, now) == p.plug)
                        continue;

                    // Nothing sets this back to true, so a plug that has gone is not taken or
                    // retaken later.
                    p.visible = false;

                    // This catches plugs waiting for an answer. One being written keeps its state,
                    // as endWrites will give it the result of the write.
                    if (p.taken && ! p.done && ! p.writing)
                        finishPlug (p, Result::left);
                }

                for (int i = 0; i < (int) world.getDevices().size(); ++i)
                {
                    const auto plug = world.visiblePlugAt (i, now);

                    if (plug < 0 || ! selected (i))
                        continue;

                    if (auto* p = plugOf (i, plug))
                    {
                        if (afterDeviceChange && p->writing)
                            p->reportedWhileWriting = true;

                        // Only a device change gives a plug that lacked permission another chance.
                        // The search a station makes after its own writes does not, or it would
                        // try the same device again and again.
                        if (p->retake && afterDeviceChange && ! stopping && p->visible)
                        {
                            p->retake = false;
                            p->taken = p->done = false;
                            // Dating the arrival back by the settle time makes the plug ready at
                            // once: at 5000 it counts as having arrived at 4000.
                            p->arrival = now - settleMs;
                        }

                        continue;
                    }

                    Plug p;
                    p.device = i;
                    p.plug = plug;
                    p.arrival = now;
                    plugs.push_back (p);
                    arrived = true;
                }

                if (arrived)
                {
                    // The settle time of a waiting run counts from the newest arrival. A new
                    // device also cancels an end that was held back for this report.
                    lastArrival = now;
                    arrivedAny = true;
                    held = false;

                    if (plan.station && plan.waitSeconds > 0)
                        restartStationWait();
                }

                reported = true;
                lastReportMs = now;
            }

            void endWrites()
            {
                for (auto& p : plugs)
                {
                    if (! p.writing || p.write.endMs != now)
                        continue;

                    p.writing = false;

                    // The write itself makes the device drop off the bus. The run learns of that
                    // only through a report, which is scheduled here with the usual delay.
                    if (p.write.unplugs)
                    {
                        world.unplugByWrite (p.device, now);
                        reports.insert (now + WorldTiming::reportDelayMs);
                    }

                    // A write that never began leaves the record alone; one that began sets it on
                    // failure and clears it on success.
                    if (p.write.began)
                        interrupted[(size_t) p.device] = p.write.failure != Failure::none;

                    p.failure = p.write.failure;
                    p.retake = p.failure == Failure::noPermission && (plan.wait || plan.station);
                    finishPlug (p, p.failure == Failure::none ? Result::updated : Result::failed);

                    // Reported again while it was starting: taken again at once.
                    if (p.retake && p.reportedWhileWriting && p.visible && ! stopping)
                    {
                        p.retake = p.reportedWhileWriting = false;
                        p.taken = p.done = false;
                        p.arrival = now - settleMs;
                    }

                    // When several writes end in the same millisecond, the condition holds only
                    // for the last of them, as the others still see a plug writing. The wait and
                    // the search thus start once, when the station has become idle.
                    if (plan.station && ! stopping && ! anyWriting())
                    {
                        if (plan.waitSeconds > 0)
                            restartStationWait();

                        searches.insert (now);
                    }
                }
            }

            // A wait that starts again has not run out.
            void restartStationWait()
            {
                stationDeadline = now + plan.waitSeconds * 1000.0;
                held = false;
            }

            // Sets neither the failure nor the writing flag, so callers have to settle those
            // themselves.
            void finishPlug (Plug& p, Result r)
            {
                p.done = true;
                p.confirming = false;
                p.result = r;
            }

            bool anyWriting() const
            {
                return std::any_of (plugs.begin(), plugs.end(), [] (const Plug& p) { return p.writing; });
            }

            bool anyConfirming() const
            {
                return std::any_of (plugs.begin(), plugs.end(), [] (const Plug& p) { return p.confirming; });
            }

            std::vector<Plug*> untaken()
            {
                std::vector<Plug*> result;

                for (auto& p : plugs)
                {
                    if (! p.visible || p.taken)
                        continue;

                    // Any run but a station takes a device once.
                    bool before = false;

                    // An earlier plug of the same device blocks this one. The plug itself is left
                    // out of the comparison, and a retake reuses its own entry, so a retake still
                    // gets through.
                    for (const auto& q : plugs)
                        before = before || (&q != &p && q.taken && q.device == p.device);

                    if (plan.station || ! before)
                        result.push_back (&p);
                }

                return result;
            }

            // Writes under way are not cut short. Open questions end as stopped, and if something
            // is still being written, decide ends the run after the last write.
            void stop()
            {
                if (ended)
                    return;

                stopping = true;
                stopped = true;

                for (auto& p : plugs)
                    if (p.confirming)
                        finishPlug (p, Result::stopped);

                if (! anyWriting())
                    end();
            }

            void answer()
            {
                answerAt = -1.0;

                // The devices asked about may have been unplugged or stopped in the meantime,
                // which leaves nothing to answer.
                if (! anyConfirming() || ended)
                    return;

                // In the window, a "no" refuses only the devices that do not need writing, so the
                // run goes on with the others.
                if (plan.answer == RunPlan::Answer::no && plan.window)
                {
                    // Only the devices that need it.
                    for (auto& p : plugs)
                        if (p.confirming)
                        {
                            p.confirming = false;

                            if (p.needed)
                                startWrite (p);
                            else
                                finishPlug (p, Result::notWritten);
                        }

                    return;
                }

                // Elsewhere a "no" ends the whole run at once. No write can be under way, because
                // with this answer each take asks before it writes anything.
                if (plan.answer == RunPlan::Answer::no)
                {
                    declined = stopped = true;

                    for (auto& p : plugs)
                        if (p.confirming)
                            finishPlug (p, Result::stopped);

                    end();
                    return;
                }

                // Later devices are then written without another question, except in the window,
                // which goes by the devices of each take.
                confirmed = true;

                for (auto& p : plugs)
                    if (p.confirming)
                    {
                        p.confirming = false;
                        startWrite (p);
                    }
            }

            // Gives each plug its verdict and then finishes it, asks about it or starts its write.
            // A plug finished here frees the turn, which is why decideAll may call decide again in
            // the same moment.
            void take (const std::vector<Plug*>& toTake)
            {
                takenAny = true;
                std::vector<Plug*> toWrite;

                for (auto* p : toTake)
                {
                    p->taken = true;
                    const auto& d = world.getDevices()[(size_t) p->device];
                    // The version is the one known from the last report, not the one the device
                    // would give at this moment.
                    const auto version = world.versionAt (p->device, lastReportOf (*p)).toStdString();

                    p->needed = needsWriting (version, interrupted[(size_t) p->device], imageVersion);

                    if (! p->needed)
                    {
                        // The window keeps a device that needs no writing among the candidates,
                        // since it is the reason to ask; any other run finishes it without
                        // writing.
                        if (plan.window)
                            toWrite.push_back (p);
                        else
                            finishPlug (*p, Result::notWritten);
                    }
                    else if (plan.check)
                    {
                        // A check only tries whether the device could be opened: no plug present
                        // now gives cannotOpen, a plug without access gives noPermission. It
                        // finishes at once and never enters the writing state.
                        p->failure = world.plugAt (p->device, now) < 0 ? Failure::cannotOpen
                                   : world.mayOpenAt (p->device, now) ? Failure::none : Failure::noPermission;

                        // As long as the run would be writing it, devices that come join the check.
                        if (p->failure == Failure::none)
                            checkWritesUntil = std::max (checkWritesUntil, now + checkedWriteMs);

                        finishPlug (*p, p->failure == Failure::none ? Result::checked : Result::failed);
                    }
                    else
                        toWrite.push_back (p);

                    juce::ignoreUnused (d);
                }

                // The window asks only when a device is up to date or newer.
                const bool asks = plan.window ? std::any_of (toWrite.begin(), toWrite.end(), [] (const Plug* p) { return ! p->needed; })
                                              : plan.answer != RunPlan::Answer::notAsked && ! confirmed;

                // One question covers the whole batch, including the devices that need writing, so
                // they all wait for the answer.
                if (! toWrite.empty() && asks)
                {
                    for (auto* p : toWrite)
                        p->confirming = true;

                    // Without an answer, answerAt stays at -1 and the question remains open until
                    // the devices leave, the run is stopped or the horizon is reached.
                    if (plan.answer != RunPlan::Answer::never)
                        answerAt = now + plan.answerAfterMs;

                    return;
                }

                for (auto* p : toWrite)
                    startWrite (*p);
            }

            double lastReportOf (const Plug&) const
            {
                // The version a device gave is the one of the search that reported it last.
                return lastReportMs;
            }

            void startWrite (Plug& p)
            {
                if (stopping)
                {
                    finishPlug (p, Result::stopped);
                    return;
                }

                // The world tells the whole course of the write in advance; the result stays in
                // the plug and takes effect only when endWrites reaches its end.
                p.write = world.writeOf (p.device, now);
                p.writing = true;
                p.reportedWhileWriting = false;

                // An end at this very moment is taken in on the next millisecond's turn.
                if (p.write.endMs <= now)
                    p.write.endMs = now;
            }

            // Makes one decision for the current moment, by separate rules for a plain run, a
            // station and a waiting run. Nothing is decided before the first report or while a
            // question is open.
            void decide()
            {
                if (! reported || anyConfirming())
                    return;

                if (stopping)
                {
                    if (! anyWriting())
                        end();

                    return;
                }

                auto fresh = untaken();

                if (! plan.wait && ! plan.station)
                {
                    if (! takenAny)
                    {
                        if (fresh.empty())
                            return end();

                        // With more than one candidate and no leave to take several, the run ends
                        // without touching any, which the verdict turns into status 4.
                        if (! plan.takesSeveral() && fresh.size() > 1)
                        {
                            several = true;
                            return end();
                        }

                        take (fresh);
                    }

                    if (! anyWriting() && ! anyConfirming())
                        end();

                    return;
                }

                if (plan.station)
                {
                    std::vector<Plug*> ready;

                    // At a station each device settles on its own: one that arrived at 3000 is
                    // ready at 4000, whatever else is plugged in meanwhile.
                    for (auto* p : fresh)
                        if (p->arrival + settleMs <= now)
                            ready.push_back (p);

                    // One device at a time: nothing is taken during a write, and otherwise only
                    // the first in the list. The rest stay untaken and get their turn later.
                    if (! plan.takesSeveral())
                    {
                        if (anyWriting())
                            ready.clear();
                        else if (ready.size() > 1)
                            ready.resize (1);
                    }

                    if (! ready.empty())
                        take (ready);

                    // The wait may have run out while a device was still settling or being asked
                    // about. If that device was then finished without a write, endWrites starts no
                    // new wait, so it is started here.
                    if (! anyWriting() && ! anyConfirming() && untaken().empty() && stationDeadline < 0.0 && ! held && plan.waitSeconds > 0)
                        restartStationWait();

                    return;
                }

                const auto quiet = now - lastArrival;
                const bool searching = world.isChangePendingAt (now);

                if (! takenAny)
                {
                    // A waiting run lets all devices settle together: arrivals at 2000 and 2600
                    // are both taken at 3600. A change not yet reported holds the take back too.
                    if (fresh.empty() || quiet < settleMs || searching)
                        return;

                    if (! plan.takesSeveral() && fresh.size() > 1)
                    {
                        several = true;
                        return end();
                    }

                    take (fresh);
                    // The list has to be made anew, or the devices just taken would be taken a
                    // second time below.
                    fresh = untaken();
                }

                const bool checkOpen = plan.check && (quiet < settleMs || searching || now < checkWritesUntil);

                // Once the run has begun, newcomers join without a settle time, as long as a write
                // or a check is still going on.
                if (plan.takesSeveral() && ! fresh.empty() && (anyWriting() || checkOpen))
                    take (fresh);

                if (checkOpen && ! anyConfirming())
                    return;

                if (! anyWriting() && ! anyConfirming())
                    end();
            }

            // The order matters: taking in the report clears the held end if a device arrived, so
            // the wait runs out here only when the report brought nothing new.
            void reportCame (bool afterDeviceChange)
            {
                takeReport (afterDeviceChange);
                decideAll();

                // An end held for a search is decided by its report, once that is taken in.
                if (! ended && held)
                    waitRunsOut();
            }

            /** Everything that can be decided at this moment: a device that is not written
                leaves the turn to the next.
            */
            void decideAll()
            {
                // Goes on while a turn takes something. If a station taking one device at a time
                // finds an up-to-date one first, that is finished at once and the next turn takes
                // the following one. The limit of 20 turns bounds the loop.
                for (int turn = 0; turn < 20 && ! ended; ++turn)
                {
                    const auto before = std::count_if (plugs.begin(), plugs.end(), [] (const Plug& p) { return p.taken; });
                    decide();

                    if (std::count_if (plugs.begin(), plugs.end(), [] (const Plug& p) { return p.taken; }) == before)
                        break;
                }
            }

            bool deadlineReached() const
            {
                if (plan.waitSeconds <= 0)
                    return false;

                // A station's deadline moves and is -1 while none is running. A waiting run has
                // one fixed moment counted from the start: 5 s are reached at 5000 and at no other
                // time.
                return plan.station ? stationDeadline >= 0.0 && now >= stationDeadline
                                    : now == plan.waitSeconds * 1000.0;
            }

            void waitRunsOut()
            {
                const bool searching = world.isChangePendingAt (now);

                if (plan.station)
                {
                    // Cleared before any return, so that the same deadline does not fire again in
                    // the next millisecond.
                    stationDeadline = -1.0;

                    if (searching)
                    {
                        held = true;
                        return;
                    }

                    held = false;

                    // A busy station lets the wait pass without ending; a new one begins when the
                    // work is done.
                    if (anyWriting() || anyConfirming() || ! untaken().empty())
                        return;

                    ranOut = true;
                    end();
                    return;
                }

                if (searching)
                {
                    held = true;
                    return;
                }

                held = false;

                // Once a device has come, a waiting run no longer ends by its timeout; decide ends
                // it when the work is finished.
                if (takenAny || arrivedAny || anyConfirming())
                    return;

                ranOut = true;
                end();
            }

            void end()
            {
                ended = true;
                endMs = now;
            }

            OracleVerdict verdict() const
            {
                OracleVerdict v;
                v.ends = ended;
                v.endMs = endMs;

                // Plugs never taken, or still being written at the horizon, do not appear. A
                // station may list the same serial more than once, one entry for each plug.
                for (const auto& p : plugs)
                    if (p.taken && p.done)
                        v.devices.push_back ({ world.getDevices()[(size_t) p.device].serial, p.result, p.failure });

                std::sort (v.devices.begin(), v.devices.end());

                // Selector values that no device taken answered.
                bool valueMissing = false;

                // With a single selector value this needs no check, as a missing device then
                // leaves nothing dealt with and gives 4 anyway.
                if (plan.serials.size() > 1 && ! several)
                    for (const auto& s : plan.serials)
                        valueMissing = valueMissing || std::none_of (plugs.begin(), plugs.end(), [&] (const Plug& p)
                                                                     { return p.taken && world.getDevices()[(size_t) p.device].serial == s; });

                v.exitStatus = [&]
                {
                    if (declined)
                        return 6;

                    const auto dealtWith = std::count_if (v.devices.begin(), v.devices.end(),
                                                          [] (const PlugOutcome& o) { return o.result != Result::left; });

                    // Devices that left do not count as dealt with. If nothing else remains, a
                    // stopped run gives 6 and any other 4.
                    if (dealtWith == 0)
                        return stopped && ! several ? 6 : 4;

                    int worst = valueMissing ? 4 : 0;

                    for (const auto& o : v.devices)
                    {
                        const int s = o.result == Result::failed ? statusOf (o.failure) : o.result == Result::stopped ? 6 : 0;

                        // The lowest non-zero status wins: a missing value (4) and a write error
                        // (1) give 1, while a missing value and missing permission (5) give 4.
                        if (s != 0 && (worst == 0 || s < worst))
                            worst = s;
                    }

                    if (worst != 0)
                        return worst;

                    const bool anyDone = std::any_of (v.devices.begin(), v.devices.end(), [] (const PlugOutcome& o)
                                                      { return o.result == Result::updated || o.result == Result::checked; });
                    // Status 7 means that nothing went wrong but every device counted was left
                    // unwritten.
                    return anyDone ? 0 : 7;
                }();

                return v;
            }

            // Has to be declared before interrupted, whose size is taken from it in the
            // constructor. It is not const because a write can unplug a device.
            ScriptedWorld world;
            const RunPlan plan;
            const std::string imageVersion;
            std::vector<bool> interrupted;
            std::set<double> reports, searches;
            // Entries are never removed, since the verdict needs the finished ones too.
            std::vector<Plug> plugs;
            double now = 0.0, lastReportMs = 0.0, lastArrival = 0.0, answerAt = -1.0, stationDeadline = -1.0, endMs = 0.0;
            double checkWritesUntil = 0.0;
            bool reported = false, takenAny = false, arrivedAny = false, stopping = false, stopped = false;
            bool declined = false, confirmed = false, several = false, ended = false, ranOut = false, held = false;
        };
    }

    OracleVerdict predictRun (ScriptedWorld world, const RunPlan& plan, const std::string& imageVersion, double horizonMs)
    {
        // The prediction works on its own world, because writes change the plugs in it.
        return Oracle (std::move (world), plan, imageVersion).run (horizonMs);
    }
}
