/*
 * Plays an update run on virtual time, without waiting. The clock keeps a queue ordered by due
 * time, then by order of entry, and jumps from one entry to the next. The world tells for a given
 * time which devices are plugged in or visible, and how a write begun then would end. The host
 * joins the two: beginRun() queues a report for each change still to come, and start() settles a
 * write's outcome at once but applies it, and tells the listener, from the queue.
 */
#include "ScriptedRun.h"

#include <limits>

namespace testing_helpers
{
    namespace
    {
        constexpr double never = std::numeric_limits<double>::infinity();
    }

    //==============================================================================
    void VirtualClock::at (double timeMs, std::function<void()> action)
    {
        // A time already past is moved up to now, so the clock can't run backwards: at (20) called
        // at 50 runs at 50, after what is already queued for 50.
        Due due;
        due.action = std::move (action);
        queue.emplace (std::make_pair (juce::jmax (now, timeMs), sequence++), std::move (due));
    }

    void VirtualClock::schedule (RunTimer& timer, int delayMs)
    {
        // A timer has at most one entry, so scheduling it again replaces the earlier due time.
        cancel (timer);
        Due due;
        due.timer = &timer;
        queue.emplace (std::make_pair (now + juce::jmax (0, delayMs), sequence++), std::move (due));
    }

    void VirtualClock::cancel (RunTimer& timer)
    {
        for (auto i = queue.begin(); i != queue.end();)
            i = i->second.timer == &timer ? queue.erase (i) : std::next (i);
    }

    bool VirtualClock::runNext (double limitMs)
    {
        if (queue.empty() || queue.begin()->first.first > limitMs)
            return false;

        auto next = queue.begin();
        now = next->first.first;
        // The entry leaves the queue before it runs, because its action may schedule or cancel
        // timers and so change the queue under the iterator.
        auto due = std::move (next->second);
        queue.erase (next);

        if (due.timer != nullptr)
            RunClock::fire (*due.timer);
        else
            due.action();

        return true;
    }

    void VirtualClock::advanceTo (double limitMs)
    {
        // Entries added by the actions run in this same loop when they fall within the limit. With
        // the last one at 80 and a limit of 100, the clock ends at 100.
        while (runNext (limitMs)) {}
        now = juce::jmax (now, limitMs);
    }

    //==============================================================================
    ScriptedWorld::ScriptedWorld (std::vector<ScriptedDevice> d)
        : devices (std::move (d)), forcedUnplugMs (devices.size() * 2, never)
    {
    }

    int ScriptedWorld::indexOf (const juce::String& serial) const
    {
        for (size_t i = 0; i < devices.size(); ++i)
            if (serial == juce::String (devices[i].serial))
                return (int) i;

        return -1;
    }

    namespace
    {
        // A stay includes its start but not its end: from 100 to 200, the device is there at 100
        // and gone at 200.
        struct PlugSpan
        {
            double from, to;
        };

        // Plug 0 is the first stay and plug 1 the return; forced holds two ends per device, at
        // device * 2 + plug. The first stay ends at the scheduled or the forced time, whichever is
        // earlier (500 and 300 give 300); the second ends only by force.
        PlugSpan spanOf (const ScriptedDevice& d, int plug, const std::vector<double>& forced, int device)
        {
            const auto scheduledEnd = [] (int ms) { return ms < 0 ? never : (double) ms; };

            if (plug == 0)
                return { (double) d.plugMs, juce::jmin (scheduledEnd (d.unplugMs), forced[(size_t) device * 2]) };

            if (d.replugMs < 0)
                return { never, never };

            return { (double) d.replugMs, forced[(size_t) device * 2 + 1] };
        }

        // The wait for an answer is cut at noAnswerMs: a silent device still becomes visible then,
        // with an empty version.
        double answerDelayOf (const ScriptedDevice& d)
        {
            return WorldTiming::reportDelayMs + (double) juce::jmin (d.answerMs, WorldTiming::noAnswerMs);
        }
    }

    int ScriptedWorld::plugAt (int device, double t) const
    {
        for (int plug = 0; plug < 2; ++plug)
        {
            const auto span = spanOf (devices[(size_t) device], plug, forcedUnplugMs, device);

            if (span.from <= t && t < span.to)
                return plug;
        }

        return -1;
    }

    // What a search shows, which lags behind plugAt(). If the report delay were 100 and the answer
    // took 20, a stay from 1000 to 2000 would be visible from 1120 until 2100. A stay no longer
    // than the answer time is never visible.
    int ScriptedWorld::visiblePlugAt (int device, double t) const
    {
        const auto& d = devices[(size_t) device];

        for (int plug = 0; plug < 2; ++plug)
        {
            const auto span = spanOf (d, plug, forcedUnplugMs, device);

            if (span.from + answerDelayOf (d) <= t && t < span.to + WorldTiming::reportDelayMs)
                return plug;
        }

        return -1;
    }

    // A change at time zero or later stops being pending exactly at the time reportTimes() lists
    // for it, so the report run then doesn't count its own change as pending.
    bool ScriptedWorld::isChangePendingAt (double t) const
    {
        for (size_t i = 0; i < devices.size(); ++i)
        {
            const auto& d = devices[i];

            for (int plug = 0; plug < 2; ++plug)
            {
                const auto span = spanOf (d, plug, forcedUnplugMs, (int) i);

                if ((span.from <= t && t < span.from + answerDelayOf (d))
                     || (span.to <= t && t < span.to + WorldTiming::reportDelayMs))
                    return true;
            }

            if (d.accessMs <= t && t < d.accessMs + WorldTiming::reportDelayMs)
                return true;
        }

        return false;
    }

    std::vector<double> ScriptedWorld::reportTimes() const
    {
        std::vector<double> times;

        for (size_t i = 0; i < devices.size(); ++i)
        {
            const auto& d = devices[i];

            for (int plug = 0; plug < 2; ++plug)
            {
                const auto span = spanOf (d, plug, forcedUnplugMs, (int) i);

                if (span.from >= 0.0 && span.from != never)
                    times.push_back (span.from + answerDelayOf (d));

                if (span.to >= 0.0 && span.to != never)
                    times.push_back (span.to + WorldTiming::reportDelayMs);
            }

            if (d.accessMs >= 0)
                times.push_back (d.accessMs + WorldTiming::reportDelayMs);
        }

        return times;
    }

    juce::String ScriptedWorld::versionAt (int device, double t) const
    {
        const auto& d = devices[(size_t) device];

        if (d.answerMs >= WorldTiming::noAnswerMs || ! mayOpenAt (device, t))
            return {};

        return d.version;
    }

    MatchingDevice ScriptedWorld::matchingDevice (int device, double t) const
    {
        MatchingDevice m;
        m.entry.vendorId = 0x9527;
        m.entry.productId = 0xc157;
        m.entry.serialNumber = devices[(size_t) device].serial;
        m.entry.path = pathOf (device);
        m.version = versionAt (device, t);
        m.versionAsked = true;
        m.opened = mayOpenAt (device, t);
        return m;
    }

    ScriptedWorld::Write ScriptedWorld::writeOf (int device, double startMs) const
    {
        using Failure = HID_Write_Thread::Failure;
        const auto& d = devices[(size_t) device];
        Write w;

        // A device that cannot be opened fails at once, untouched.
        if (plugAt (device, startMs) < 0 || ! mayOpenAt (device, startMs))
        {
            w.endMs = startMs + 3;
            w.failure = plugAt (device, startMs) < 0 ? Failure::cannotOpen : Failure::noPermission;
            return w;
        }

        w.began = true;
        // Fates other than written strike halfway: a write of 1000 ms begun at 200 ends at 1200
        // when written, at 700 otherwise.
        const auto failAt = d.fate == WriteFate::written ? startMs + d.writeMs : startMs + d.writeMs / 2;
        const auto plug = plugAt (device, startMs);
        const auto plugEnd = spanOf (d, plug, forcedUnplugMs, device).to;

        // Unplugged during the write by the schedule.
        if (plugEnd < failAt || (plugEnd == failAt && d.fate == WriteFate::written))
        {
            // When both times are equal, a write that would have succeeded counts as unplugged,
            // while one with another fate keeps its own outcome.
            w.endMs = plugEnd;
            w.failure = Failure::unplugged;
            return w;
        }

        w.endMs = failAt;
        w.failure = d.fate == WriteFate::written ? Failure::none
                  : d.fate == WriteFate::fails   ? Failure::writeFailed
                                                 : Failure::unplugged;
        w.unplugs = d.fate == WriteFate::unplugs;
        return w;
    }

    void ScriptedWorld::unplugByWrite (int device, double t)
    {
        const auto plug = plugAt (device, t);

        // This ends the current stay at t, so the device is already gone at t itself.
        if (plug >= 0)
            forcedUnplugMs[(size_t) device * 2 + (size_t) plug] = t;
    }

    //==============================================================================
    ScriptedRunHost::ScriptedRunHost (ScriptedWorld& w, VirtualClock& c, juce::String imageVersion)
        : flash (w.getDevices().size()), writes (w.getDevices().size()), world (w), clock (c),
          version (std::move (imageVersion)), recordInterrupted (w.getDevices().size()), writing (w.getDevices().size())
    {
        // The marks start from the script; later a write that ends well clears its device's mark
        // and one that breaks off sets it.
        for (size_t i = 0; i < w.getDevices().size(); ++i)
            recordInterrupted[i] = w.getDevices()[i].interrupted;
    }

    void ScriptedRunHost::beginRun (std::function<bool (const HidDeviceEntry&)> s, bool watchChanges)
    {
        selector = std::move (s);

        // A later call replaces the selector, but the reports are queued only once, or each change
        // would be reported twice.
        if (watchChanges && ! watching)
        {
            watching = true;

            // Past times are left out, since the clock would move them up to now.
            for (auto t : world.reportTimes())
                if (t >= clock.nowMs())
                    clock.at (t, [this] { report (true); });
        }
    }

    void ScriptedRunHost::searchSoon()
    {
        // Queued even though it is due now, so that the listener isn't called from inside the
        // caller's own call.
        clock.at (clock.nowMs(), [this] { report (false); });
    }

    bool ScriptedRunHost::isSearching() const
    {
        return watching && world.isChangePendingAt (clock.nowMs());
    }

    juce::Array<MatchingDevice> ScriptedRunHost::currentDevices() const
    {
        juce::Array<MatchingDevice> devices;

        for (int i = 0; i < (int) world.getDevices().size(); ++i)
        {
            if (world.visiblePlugAt (i, clock.nowMs()) < 0)
                continue;

            auto m = world.matchingDevice (i, clock.nowMs());

            if (selector == nullptr || selector (m.entry))
                devices.add (m);
        }

        return devices;
    }

    void ScriptedRunHost::report (bool afterDeviceChange)
    {
        if (listener != nullptr)
            listener->devicesFound (currentDevices(), afterDeviceChange);
    }

    UpdateHistory::Entry ScriptedRunHost::interruptedUpdateOf (const HidDeviceEntry& device)
    {
        UpdateHistory::Entry e;
        const auto i = world.indexOf (device.serialNumber);

        if (i >= 0 && recordInterrupted[(size_t) i])
        {
            e.id = 1;
            e.serial = device.serialNumber;
        }

        return e;
    }

    HID_Write_Thread::Failure ScriptedRunHost::check (const HidDeviceEntry& device)
    {
        const auto i = world.indexOf (device.serialNumber);

        // The real state counts here, not the visible one: a device just pulled out may still be
        // listed, yet can't be opened.
        if (i < 0 || world.plugAt (i, clock.nowMs()) < 0)
            return HID_Write_Thread::Failure::cannotOpen;

        return world.mayOpenAt (i, clock.nowMs()) ? HID_Write_Thread::Failure::none : HID_Write_Thread::Failure::noPermission;
    }

    HID_Write_Thread::Failure ScriptedRunHost::start (const MatchingDevice& device)
    {
        using Failure = HID_Write_Thread::Failure;
        const auto i = world.indexOf (device.entry.serialNumber);

        if (i < 0)
            return Failure::cannotOpen;

        if (writing[(size_t) i])
            return Failure::deviceBusy;

        writing[(size_t) i] = true;
        // The outcome is fixed here, but a device that can't be opened still makes start() return
        // none; its failure arrives through transferEnded().
        const auto write = world.writeOf (i, clock.nowMs());

        if (write.began)
            ++writes[(size_t) i];

        clock.at (write.endMs, [this, i, device, write]
        {
            if (write.unplugs)
            {
                world.unplugByWrite (i, clock.nowMs());

                // The reports queued by beginRun() don't cover this unplug, so it gets one of its
                // own.
                if (watching)
                    clock.at (clock.nowMs() + WorldTiming::reportDelayMs, [this] { report (true); });
            }

            if (write.began)
            {
                flash[(size_t) i] = write.failure == Failure::none ? "image" : "part";
                recordInterrupted[(size_t) i] = write.failure != Failure::none;
            }

            // Cleared before the listener hears of the end, so that its callback can start the
            // same device again without getting deviceBusy.
            writing[(size_t) i] = false;

            if (listener != nullptr)
                listener->transferEnded (device, write.failure, write.began);
        });

        return Failure::none;
    }
}
