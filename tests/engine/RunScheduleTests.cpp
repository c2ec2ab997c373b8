// The update rules in virtual time: generated schedules of up to nine devices (plugged,
// unplugged and plugged again; answering their version at once, late or never; on the
// image's version, an older or a newer one; access granted late; writes that fail or unplug
// the device; selector values; a stop at any moment; the question answered yes, no or never)
// run through UpdateBatch in every mode and checked against a small oracle written apart
// from it. The named rows are runs that went wrong on a line.

#include "engine/UpdateBatch.h"

#include "RunOracle.h"
#include "ScriptedRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

using namespace testing_helpers;

namespace
{
    using Result = UpdateOutcome::Result;
    using Failure = HID_Write_Thread::Failure;

    const juce::String imageVersion ("1.2.0");
    constexpr double horizonMs = 120000.0;

    //==============================================================================
    /** One run of UpdateBatch over a scripted world. */
    struct ScriptedRun  : public UpdateBatch::Listener
    {
        ScriptedRun (std::vector<ScriptedDevice> devices, const RunPlan& p)
            : world (std::move (devices)), plan (p), host (world, clock, imageVersion)
        {
        }

        UpdateBatch::Options options() const
        {
            UpdateBatch::Options o;
            o.selection.everyDevice = plan.all;

            for (const auto& s : plan.serials)
                o.selection.serials.add (s);

            o.wait = plan.wait;
            o.station = plan.station;
            o.check = plan.check;
            o.waitSeconds = plan.waitSeconds;
            o.confirm = plan.answer != RunPlan::Answer::notAsked && ! plan.window;
            o.askBeforeRewriting = plan.window;
            return o;
        }

        void run()
        {
            batch = std::make_unique<UpdateBatch> (host, options(), *this);

            if (plan.window)
            {
                // The window watches the devices itself and starts with those it shows.
                host.beginRun ({}, true);
                batch->startWith (host.currentDevices());
            }
            else
            {
                batch->start();
            }

            if (plan.signalMs >= 0)
                clock.at (plan.signalMs, [this] { batch->stop(); });

            while (! ended && clock.runNext (horizonMs)) {}
        }

        void confirmationNeeded (const juce::Array<MatchingDevice>&) override
        {
            ++questions;
            phaseWrong = phaseWrong || batch->getPhase() != UpdateBatch::Phase::confirming;

            if (plan.answer == RunPlan::Answer::yes || plan.answer == RunPlan::Answer::no)
                clock.at (clock.nowMs() + plan.answerAfterMs, [this] { batch->answer (plan.answer == RunPlan::Answer::yes); });
        }

        void deviceStarted (const MatchingDevice& device) override
        {
            phaseWrong = phaseWrong || batch->getPhase() != UpdateBatch::Phase::writing;
            starts.push_back ({ device.entry.serialNumber.toStdString(), clock.nowMs() });
        }

        void deviceDone (const UpdateOutcome::Device& d) override
        {
            if (d.result == Result::updated || d.result == Result::failed)
                doneAtMs.push_back (clock.nowMs());
        }

        void runEnded (const UpdateOutcome& o) override
        {
            phaseWrong = phaseWrong || batch->getPhase() != UpdateBatch::Phase::ended;
            ended = true;
            endMs = clock.nowMs();
            outcome = o;
        }

        std::vector<PlugOutcome> devices() const
        {
            std::vector<PlugOutcome> result;

            for (const auto& d : outcome.devices)
                result.push_back ({ d.device.entry.serialNumber.toStdString(), d.result, d.failure });

            std::sort (result.begin(), result.end());
            return result;
        }

        VirtualClock clock;
        ScriptedWorld world;
        RunPlan plan;
        ScriptedRunHost host;
        std::unique_ptr<UpdateBatch> batch;
        std::vector<std::pair<std::string, double>> starts;
        std::vector<double> doneAtMs;
        UpdateOutcome outcome;
        bool ended = false;
        double endMs = 0.0;
        int questions = 0;
        bool phaseWrong = false;     // the run's phase did not match what it reported
    };

    std::string textOf (const std::vector<PlugOutcome>& devices)
    {
        std::string text;

        for (const auto& d : devices)
            text += d.text() + " ";

        return text;
    }

    std::string describe (const std::vector<ScriptedDevice>& devices, const RunPlan& plan)
    {
        std::ostringstream s;
        s << "plan: window=" << plan.window << " all=" << plan.all << " serials=" << plan.serials.size() << " wait=" << plan.wait << " station=" << plan.station
          << " check=" << plan.check << " waitSeconds=" << plan.waitSeconds << " answer=" << (int) plan.answer
          << " signalMs=" << plan.signalMs << "\n";

        for (const auto& d : devices)
            s << "  " << d.serial << " plug " << d.plugMs << " unplug " << d.unplugMs << " replug " << d.replugMs
              << " version '" << d.version << "' answer " << d.answerMs << " access " << d.accessMs << " fate " << (int) d.fate
              << " write " << d.writeMs << (d.interrupted ? " interrupted" : "") << "\n";

        return s.str();
    }

    /** Runs the schedule and checks it against the oracle and the invariants; returns what failed. */
    std::string checkSchedule (const std::vector<ScriptedDevice>& devices, const RunPlan& plan)
    {
        ScriptedRun run (devices, plan);
        run.run();
        const auto expected = predictRun (ScriptedWorld (devices), plan, imageVersion.toStdString(), horizonMs);
        std::string problems;

        if (run.ended != expected.ends)
            problems += "ended " + std::to_string (run.ended) + " (at " + std::to_string (run.endMs) + "), oracle "
                      + std::to_string (expected.ends) + " (at " + std::to_string (expected.endMs) + "); ";

        if (run.ended && textOf (run.devices()) != textOf (expected.devices))
            problems += "devices [" + textOf (run.devices()) + "], oracle [" + textOf (expected.devices) + "]; ";

        if (run.ended && run.outcome.exitStatus() != expected.exitStatus)
            problems += "status " + std::to_string (run.outcome.exitStatus()) + ", oracle " + std::to_string (expected.exitStatus) + "; ";

        if (run.phaseWrong)
            problems += "the run's phase did not follow what it reported; ";

        // Nothing is reported updated that the device does not hold.
        for (const auto& d : run.outcome.devices)
            if (d.result == Result::updated && run.host.flash[(size_t) run.world.indexOf (d.device.entry.serialNumber)] != "image")
                problems += "updated but not written: " + d.device.entry.serialNumber.toStdString() + "; ";

        // Each device once per plug.
        for (size_t i = 0; i < devices.size(); ++i)
        {
            const auto plugs = devices[i].replugMs >= 0 ? 2 : 1;
            const auto listed = std::count_if (run.outcome.devices.begin(), run.outcome.devices.end(), [&] (const UpdateOutcome::Device& d)
                                               { return d.device.entry.serialNumber.toStdString() == devices[i].serial; });

            if (listed > plugs)
                problems += devices[i].serial + " listed " + std::to_string (listed) + " times; ";
        }

        return problems.empty() ? problems : problems + "\n" + describe (devices, plan);
    }

    //==============================================================================
    /** A schedule made from a seed. */
    struct Generated
    {
        std::vector<ScriptedDevice> devices;
        RunPlan plan;
    };

    Generated generate (juce::int64 seed)
    {
        juce::Random r (seed);
        const auto chance = [&r] (int percent) { return r.nextInt (100) < percent; };
        const auto grid = [&r] (int from, int to) { return from + 10 * r.nextInt ((to - from) / 10 + 1); };
        Generated g;

        const int count = chance (50) ? 1 + r.nextInt (3) : 1 + r.nextInt (9);

        for (int i = 0; i < count; ++i)
        {
            ScriptedDevice d;
            d.serial = "S" + std::to_string (i);
            d.plugMs = chance (40) ? -5000 : grid (0, 6000);

            if (chance (20))
            {
                d.unplugMs = juce::jmax (0, d.plugMs) + grid (200, 4000);

                if (chance (50))
                    d.replugMs = d.unplugMs + grid (100, 3000);
            }

            const auto v = r.nextInt (10);
            d.version = v < 5 ? "1.0.3" : v < 8 ? "1.2.0" : "1.10.0";
            const auto a = r.nextInt (10);
            d.answerMs = a < 7 ? 0 : a < 9 ? 300 : WorldTiming::noAnswerMs;

            if (chance (15))
                d.accessMs = juce::jmax (0, d.plugMs) + grid (100, 3000);

            const auto f = r.nextInt (10);
            d.fate = f < 8 ? WriteFate::written : f < 9 ? WriteFate::fails : WriteFate::unplugs;
            d.writeMs = WorldTiming::shortestWriteMs + 100 * r.nextInt (21);
            d.interrupted = chance (10);
            g.devices.push_back (d);
        }

        auto& p = g.plan;
        const auto mode = r.nextInt (3);
        p.all = mode == 1;

        if (mode == 2)
        {
            // Two or three values, one of them perhaps for a device that never comes.
            for (int i = 0, n = 2 + r.nextInt (2); i < n; ++i)
                p.serials.push_back ("S" + std::to_string (r.nextInt (count + 1)));

            std::sort (p.serials.begin(), p.serials.end());
            p.serials.erase (std::unique (p.serials.begin(), p.serials.end()), p.serials.end());
        }

        // The window's Start Update: the devices shown, one question for those up to date.
        if (chance (12))
        {
            p.window = p.all = true;
            p.serials.clear();
            p.answer = chance (50) ? RunPlan::Answer::yes : RunPlan::Answer::no;
            return g;
        }

        const auto waiting = r.nextInt (10);
        p.station = waiting < 3;
        p.wait = waiting >= 3 && waiting < 7;
        p.check = ! p.station && chance (15);
        p.waitSeconds = chance (50) ? 0 : 1 + r.nextInt (5);

        const auto answer = r.nextInt (20);
        p.answer = answer < 12 ? RunPlan::Answer::notAsked : answer < 17 ? RunPlan::Answer::yes
                 : answer < 19 ? RunPlan::Answer::no : RunPlan::Answer::never;

        if (chance (25) || p.answer == RunPlan::Answer::never || (p.station && p.waitSeconds == 0))
            p.signalMs = grid (0, 12000) + 5;

        return g;
    }

    //==============================================================================
    /** One named run: the devices, the options, what must come of it. */
    struct Row
    {
        const char* name;
        std::vector<ScriptedDevice> devices;
        RunPlan plan;
        std::string expected;       // the devices' outcomes (PlugOutcome::text, sorted, each followed by a space)
        int exitStatus;
    };

    ScriptedDevice device (std::string serial, int plugMs, std::string version = "1.0.3")
    {
        ScriptedDevice d;
        d.serial = std::move (serial);
        d.plugMs = plugMs;
        d.version = std::move (version);
        return d;
    }

    ScriptedDevice silent (ScriptedDevice d)                { d.answerMs = WorldTiming::noAnswerMs; return d; }
    ScriptedDevice accessAt (ScriptedDevice d, int ms)      { d.accessMs = ms; return d; }
    ScriptedDevice interrupted (ScriptedDevice d)           { d.interrupted = true; return d; }
    ScriptedDevice writing (ScriptedDevice d, int ms)       { d.writeMs = ms; return d; }

    RunPlan station (int waitSeconds, int signalMs = -1)
    {
        RunPlan p;
        p.all = p.station = true;
        p.waitSeconds = waitSeconds;
        p.signalMs = signalMs;
        return p;
    }

    const std::vector<Row>& rows()
    {
        static const std::vector<Row> table = []
        {
            std::vector<Row> t;

            // A device plugged in while the station's quiet time runs out, still being asked for
            // its version, is written.
            t.push_back ({ "aStationWaitsForADeviceBeingAskedBeforeItsQuietTimeEnds",
                           { silent (device ("M", -5000)), silent (device ("M-1", 4900)) }, station (3),
                           "M-1:updated M:updated ", 0 });

            // The first device of a station, plugged in just before its wait ends.
            t.push_back ({ "aStationsFirstDeviceComingAsTheWaitEndsIsWritten",
                           { silent (device ("L", 1700)) }, station (2), "L:updated ", 0 });

            // Stopped at the question: the device that needs writing is listed, not written.
            {
                RunPlan p;
                p.all = true;
                p.answer = RunPlan::Answer::never;
                p.signalMs = 1000;
                t.push_back ({ "aStopAtTheQuestionListsTheDevicesThatWaitedForIt",
                               { device ("SN", -5000, "1.2.0"), interrupted (device ("SN-1", -5000, "1.2.0")) }, p,
                               "SN-1:stopped SN:notWritten ", 6 });
            }

            // A selector value whose device comes later is found.
            {
                RunPlan p;
                p.serials = { "SN-A", "SN-A-1" };
                p.wait = true;
                t.push_back ({ "aValueWhoseDeviceJoinsLaterIsFound",
                               { writing (device ("SN-A", 0), 3007), device ("SN-A-1", 1500) }, p,
                               "SN-A-1:updated SN-A:updated ", 0 });
            }

            // A check with --wait takes what the run would: a device that comes while the first
            // would still be written joins it, though the bus was quiet for the settle time.
            for (const bool check : { true, false })
            {
                RunPlan p;
                p.all = p.wait = true;
                p.check = check;
                t.push_back ({ check ? "aCheckHoldsItsBatchAsLongAsItsWritesWouldLast" : "theRunThatCheckStandsFor",
                               { device ("C", 0), device ("C-1", 1800) }, p,
                               check ? "C-1:checked C:checked " : "C-1:updated C:updated ", 0 });
            }

            // Access granted after a station tried: taken again when udev reports the device.
            t.push_back ({ "aStationTakesADeviceAgainOnceAccessIsGranted",
                           { accessAt (device ("SN", 300), 2500), accessAt (device ("SN-1", 500), 2500) }, station (0, 9005),
                           "SN-1:updated SN:updated ", 0 });

            // A device that came while the question was asked, and left before the answer.
            {
                RunPlan p;
                p.all = p.wait = true;
                p.answer = RunPlan::Answer::yes;
                p.answerAfterMs = 3000;
                auto gone = device ("B", -5000);
                gone.unplugMs = 1500;
                t.push_back ({ "aDeviceUnpluggedDuringTheQuestionIsListedAsLeft",
                               { device ("A", -5000), gone }, p, "A:updated B:left ", 0 });
            }

            return t;
        }();

        return table;
    }
}

//==============================================================================
TEST (RunSchedules, NamedRunsEndAsTheyMustAndAsTheOracleSays)
{
    for (const auto& row : rows())
    {
        SCOPED_TRACE (row.name);
        ScriptedRun run (row.devices, row.plan);
        run.run();

        ASSERT_TRUE (run.ended);
        EXPECT_EQ (textOf (run.devices()), row.expected);
        EXPECT_EQ (run.outcome.exitStatus(), row.exitStatus);
        EXPECT_EQ (checkSchedule (row.devices, row.plan), "");
    }
}

TEST (RunSchedules, AStationStartsEachDeviceOnceItHasSettledWhileOthersKeepComing)
{
    // Nine devices 900 ms apart: the first is written one settle time after its report, long
    // before the last has come.
    std::vector<ScriptedDevice> devices;

    for (int i = 0; i < 9; ++i)
        devices.push_back (device ("D" + std::to_string (i), 900 * i));

    ScriptedRun run (devices, station (0, 20005));
    run.run();

    ASSERT_FALSE (run.starts.empty());
    EXPECT_EQ (run.starts.front().first, "D0");
    EXPECT_EQ (run.starts.front().second, WorldTiming::reportDelayMs + 1000.0);
    EXPECT_EQ (run.outcome.count (Result::updated), 9);
}

TEST (RunSchedules, AHubsDevicesArrivingApartAreWrittenInOneGo)
{
    // --all --wait: five devices 50 to 200 ms apart are taken together once the bus is quiet.
    std::vector<ScriptedDevice> devices;
    const int plugs[] = { 0, 50, 250, 300, 480 };

    for (int i = 0; i < 5; ++i)
        devices.push_back (device ("H" + std::to_string (i), plugs[i]));

    RunPlan p;
    p.all = p.wait = true;
    ScriptedRun run (devices, p);
    run.run();

    ASSERT_EQ (run.starts.size(), 5u);

    for (const auto& s : run.starts)
        EXPECT_EQ (s.second, 480.0 + WorldTiming::reportDelayMs + 1000.0);
}

TEST (RunSchedules, ADeviceThatFailedPartWayHasNoKnownVersionAfterwards)
{
    auto d = device ("F", -5000);
    d.fate = WriteFate::fails;
    RunPlan p;
    p.all = true;
    ScriptedRun run ({ d }, p);
    run.run();

    ASSERT_EQ (run.outcome.devices.size(), 1);
    EXPECT_EQ (run.outcome.devices[0].result, Result::failed);
    EXPECT_TRUE (run.outcome.devices[0].versionAfter.isEmpty());
    EXPECT_EQ (run.host.flash[0], "part");
}

TEST (RunSchedules, GeneratedSchedulesInEveryModeAgreeWithTheOracle)
{
    // Fixed seeds: the same schedules on every run. bench/run-schedules.sh runs many more.
    const auto fromEnvironment = [] (const char* name, juce::int64 fallback)
    {
        const auto* value = std::getenv (name);
        return value != nullptr ? juce::String (value).getLargeIntValue() : fallback;
    };

    const auto first = fromEnvironment ("UPDATER_SCHEDULE_FIRST_SEED", 1);
    const auto count = fromEnvironment ("UPDATER_SCHEDULE_SEEDS", 1500);

    for (auto seed = first; seed < first + count; ++seed)
    {
        const auto g = generate (seed);
        ASSERT_EQ (checkSchedule (g.devices, g.plan), "") << "seed " << seed;
    }
}
