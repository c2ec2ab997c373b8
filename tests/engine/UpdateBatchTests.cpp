// The update rules over the virtual HID bus, in-process: which devices a run writes, when
// (waiting, the bus settling, stations) and whether (versions, interrupted updates), and
// the one exit status, as tables of arrival patterns and options.

#include "engine/UpdateBatch.h"
#include "engine/UpdateSession.h"

#include "engine/ExitCode.h"

#include "FirmwareImageBuilder.h"
#include "RecordFiles.h"
#include "TestHelpers.h"
#include "VirtualHidBus.h"
#include "VynLibUSBManagerTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using testing_helpers::FirmwareImageBuilder;
using testing_helpers::runMessageLoopFor;
using testing_helpers::runMessageLoopUntil;

namespace
{
    using Manager = juce::VynLibUSBManager;
    using Failure = HID_Write_Thread::Failure;
    using Verdict = UpdateAdmission::DeviceVerdict;
    using Result = UpdateOutcome::Result;

    // The plugging thread and the test's own thread both take their times from this one clock, so
    // the times can be subtracted from each other.
    double nowMs()      { return juce::Time::getMillisecondCounterHiRes(); }

    /** One device of a case: its serial number, the version it reports, and when it is
        plugged in (0: before the run starts), unplugged and plugged in again (-1: never).
    */
    struct Plug
    {
        // The serial also makes the device's path (see plugDevice), so two plugs of one plan need
        // different serials. Cases fill these fields by position: { "R0", "1.0.3", 100, 2500, 2800
        // } comes at 100 ms, goes at 2500 and is back at 2800.
        std::string serial;
        std::string version = "1.0.3";
        int plugAtMs = 0;
        int unplugAtMs = -1;
        int replugAtMs = -1;
    };

    /** The options of a case as vyn-dfu spells them. */
    struct Flags
    {
        // Cases set these by position, so their order must not change: { true, true, false, true }
        // is --all --wait --check, and { false, true, false, false, false, 1 } is --wait=1.
        bool all = false, wait = false, station = false, check = false, force = false;
        int waitSeconds = 0;
        juce::StringArray serials {};
    };

    // Starts from the batch's own default options and sets what a case can choose, so an option
    // with no flag here keeps its default in every case.
    UpdateBatch::Options optionsOf (const Flags& f)
    {
        UpdateBatch::Options o;
        o.selection.everyDevice = f.all;
        o.selection.serials = f.serials;
        o.wait = f.wait;
        o.station = f.station;
        o.waitSeconds = f.waitSeconds;
        o.check = f.check;
        o.rules.force = f.force;
        return o;
    }

    /** What a run reported, and when. */
    struct RunReport  : public UpdateBatch::Listener
    {
        juce::StringArray taken, done;
        // Grows together with taken: the time at an index belongs to the serial at the same index.
        std::vector<double> takenAtMs;
        juce::Array<DeviceSelection::Value> valuesFoundNothingSaid;
        int waiting = 0, ranOut = 0;
        bool ended = false;
        UpdateOutcome outcome;
        double endedAtMs = 0.0;

        void waitingForDevices (bool) override          { ++waiting; }
        void waitRanOut() override                       { ++ranOut; }
        void deviceTaken (const MatchingDevice& d, Verdict, const UpdateHistory::Entry&) override
        {
            taken.add (d.entry.serialNumber);
            takenAtMs.push_back (nowMs());
        }
        void valuesFoundNothing (const juce::Array<DeviceSelection::Value>& v) override   { valuesFoundNothingSaid = v; }
        void deviceDone (const UpdateOutcome::Device& r) override
        {
            // Used only as text for a failed expectation. Results without a branch of their own,
            // such as left and stopped, end in the last one and are shown with their failure's
            // number.
            done.add (r.device.entry.serialNumber + " " + (r.result == Result::updated    ? "updated"
                                                        : r.result == Result::checked    ? "checked"
                                                        : r.result == Result::notWritten ? "notWritten"
                                                                                         : "failed " + juce::String ((int) r.failure)));
        }
        // The waits in the tests poll ended. The outcome is copied, so it can be examined after
        // the run.
        void runEnded (const UpdateOutcome& o) override  { ended = true; outcome = o; endedAtMs = nowMs(); }

        /** The serials written, sorted (a station may write one more than once). */
        juce::String written() const
        {
            // Built from the outcome's devices, where each plug that was written has an entry of
            // its own: a device written, replugged and written again gives "R0,R0". Sorting makes
            // the text independent of the order in which the transfers finished.
            juce::StringArray w;

            for (const auto& d : outcome.devices)
                if (d.result == Result::updated)
                    w.add (d.device.entry.serialNumber);

            w.sort (false);
            return w.joinIntoString (",");
        }
    };

    //==============================================================================
    class UpdateBatchTest  : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The bus is shared by the whole process, so it is emptied before a session exists
            // that could see another test's devices.
            vhid::Bus::get().reset();
            session = std::make_unique<UpdateSession>();
            juce::MemoryBlock payload (4 * 540, true);
            // The version 1.2.0 is the yardstick for the plans: 1.0.3 is older and written, 1.2.0
            // is the same, 1.10.0 is newer. Format 2 matters too, because the version is asked of
            // an image's devices only from that format on.
            image = FirmwareImageBuilder().setFormatVersion (2).setOptions (0).setManufacturerName ("VYN").setProductName ("P-1")
                        .setVersionText ("1.2.0").setPayload (payload).writeTo (folder.folder);
            ASSERT_TRUE (session->loadImage (image.getFullPathName()));
        }

        void TearDown() override
        {
            // The thread uses members of this fixture and plugs into the bus, so it has to be over
            // before either is taken down. It is joinable only if a case was started.
            if (plugger.joinable())
                plugger.join();

            // The batch works on the session and reports to run, so it goes first. The session
            // follows, and the message loop then gets 10 ms for messages still queued before the
            // bus is emptied.
            batch.reset();
            session.reset();
            runMessageLoopFor (10);
            vhid::Bus::get().reset();
        }

        // The same serial gives the same path each time, which lets a replug come back at the node
        // it left and lets the unplugging find it by name. The device is returned so that a test
        // can slow it down or look at it later.
        static std::shared_ptr<vhid::Device> plugDevice (const Plug& p)
        {
            auto info = vhid::usbDevice ("/dev/hidraw-batch-" + p.serial, 0x9527, 0xC157, L"VYN", L"P-1");
            info.serialNumber = juce::String (p.serial).toWideCharPointer();
            auto device = vhid::Bus::get().plug (info);
            // 0.3 ms for each write keeps the cases quick. Tests that need a transfer to last set
            // a longer delay on the returned device.
            device->setWriteDelayMicroseconds (300);
            device->setVersionReply (vhid::versionReply (p.version));
            return device;
        }

        // Called from the plugging thread, which must not be the one to create the manager. If
        // there is none, there is nobody to tell and the event is dropped.
        static void notify (int event)
        {
            if (auto* manager = VynLibUSBManagerTestAccess::getInstanceWithoutCreating())
                manager->notifyListeners (event);
        }

        /** Plugs the devices of the plan as it says, from a thread of their own as libusb's
            would, and keeps when the last of them came.
        */
        void startPlugging (const std::vector<Plug>& plan)
        {
            // One plug can give up to three of these: its arrival, its removal and its return.
            struct Change { int atMs; Plug plug; bool unplug; };
            std::vector<Change> changes;

            for (const auto& p : plan)
            {
                // Devices of time 0 are plugged here, on the caller's thread and without an event,
                // so they are on the bus before runCase creates the batch.
                if (p.plugAtMs == 0)
                    plugDevice (p);
                else
                    changes.push_back ({ p.plugAtMs, p, false });

                if (p.unplugAtMs >= 0)   changes.push_back ({ p.unplugAtMs, p, true });
                if (p.replugAtMs >= 0)   changes.push_back ({ p.replugAtMs, p, false });
            }

            // The plan is listed by device, but the thread walks it by time. R0 at 100, 2500 and
            // 2800 with R1 at 400 becomes 100, 400, 2500, 2800. A stable sort keeps the plan's
            // order for changes at the same time.
            std::stable_sort (changes.begin(), changes.end(), [] (const Change& a, const Change& b) { return a.atMs < b.atMs; });
            const auto start = nowMs();

            // The changes and the start time are captured by value, because this function returns
            // while the thread still needs them. The start is taken before the thread exists, so a
            // slow thread start does not shift the plan.
            plugger = std::thread ([this, changes, start]
            {
                for (const auto& c : changes)
                {
                    // Sleeping 1 ms at a time, instead of until the change is due, lets a stop be
                    // noticed quickly. A change may come late on a busy machine, but not early.
                    while (nowMs() - start < c.atMs && ! stopPlugging)
                        std::this_thread::sleep_for (std::chrono::milliseconds (1));

                    // Looked at again after the wait, since a stop ends the wait early and the
                    // change must then not be made.
                    if (stopPlugging)
                        return;

                    if (c.unplug)
                        vhid::Bus::get().unplug ("/dev/hidraw-batch-" + c.plug.serial);
                    else
                        plugDevice (c.plug);

                    // Stored before the event goes out, so whatever the run does in answer to the
                    // event has a later time. The batch test compares against this.
                    lastChangeAtMs = nowMs();
                    notify (c.unplug ? Manager::deviceLeft : Manager::deviceArrived);
                }
            });
        }

        /** Runs a case to its end: the run's own end, or stop() after stopAfterMs. */
        void runCase (const std::vector<Plug>& plan, const Flags& flags, int stopAfterMs = -1)
        {
            // Comes before the batch is created, so the run starts with the devices of time 0
            // attached. The plan's clock therefore starts slightly before the run's.
            startPlugging (plan);
            batch = std::make_unique<UpdateBatch> (*session, optionsOf (flags), run);
            // Taken before start(), so the time measured from here to the end is never shorter
            // than the run itself.
            startedAtMs = nowMs();
            batch->start();

            if (stopAfterMs >= 0)
            {
                // The result is ignored on purpose: reaching the time limit is the normal way to
                // get to stop(). The run still has to end by itself afterwards, which the wait
                // below checks.
                runMessageLoopUntil ([&] { return run.ended; }, stopAfterMs);
                batch->stop();
            }

            // Only a guard against a hang: every case ends within seconds.
            ASSERT_TRUE (runMessageLoopUntil ([&] { return run.ended; }, 30000)) << "the run did not end";
            // Drops the changes that are still to come, so that TearDown's join does not sit out
            // the rest of the plan.
            stopPlugging = true;
        }

        testing_helpers::TemporaryFolder folder;
        juce::File image;
        std::unique_ptr<UpdateSession> session;
        std::unique_ptr<UpdateBatch> batch;
        // Declared after the batch, so it would be destroyed before it. TearDown resets the batch
        // earlier, which keeps the batch from outliving its listener.
        RunReport run;
        std::thread plugger;
        // Set by the test's thread and read by the plugging thread; lastChangeAtMs goes the other
        // way. Both are atomic for that reason.
        std::atomic<bool> stopPlugging { false };
        std::atomic<double> lastChangeAtMs { 0.0 };
        double startedAtMs = 0.0;
    };

    //==============================================================================
    TEST_F (UpdateBatchTest, ArrivalPatternsAndOptionsDecideTheDevicesWrittenAndTheStatus)
    {
        struct Case
        {
            const char* what;
            std::vector<Plug> plan;
            Flags flags;
            // -1 lets the run end by its own rules; any other value calls stop() after that many
            // milliseconds.
            int stopAfterMs;
            // In the form RunReport::written() gives: sorted, joined by commas, a serial repeated
            // for each time it was written, and "" for none.
            const char* written;
            int status;
        };

        const std::vector<Plug> hub { { "H0", "1.0.3", 300 }, { "H1", "1.0.3", 350 }, { "H2", "1.0.3", 450 }, { "H3", "1.0.3", 500 } };
        const std::vector<Plug> twoUpToDate { { "U0", "1.2.0" }, { "U1", "1.2.0" } };
        // The older device is written and the other is not. Without --all or --repeat the two are
        // a choice the run does not make, so neither is written.
        const std::vector<Plug> oneOfEach { { "N0", "1.0.3" }, { "U0", "1.2.0" } };
        // Both are written by 1.4 s (a second after R1 came); R0 comes back a second later.
        const std::vector<Plug> replugged { { "R0", "1.0.3", 100, 2500, 2800 }, { "R1", "1.0.3", 400 } };

        const Case cases[] =
        {
            // A hub's devices, 50 to 100 ms apart, are one batch and all written.
            { "--all --wait, a hub",          hub,                 { true, true },                           -1, "H0,H1,H2,H3", ExitCode::success },
            { "--check --all --wait, a hub",  hub,                 { true, true, false, true },              -1, "",            ExitCode::success },
            { "--all, two attached",          oneOfEach,           { true },                                 -1, "N0",          ExitCode::success },
            { "one device, two attached",     oneOfEach,           {},                                       -1, "",            ExitCode::noDevice },
            { "--all, all up to date",        twoUpToDate,         { true },                                 -1, "",            ExitCode::upToDate },
            { "--all --force, up to date",    twoUpToDate,         { true, false, false, false, true },      -1, "U0,U1",       ExitCode::success },
            { "--all, a newer device",        { { "X0", "1.10.0" } }, { true },                              -1, "",            ExitCode::upToDate },
            // A station ends after its --wait of quiet, also when nothing was written.
            { "--all --repeat --wait=1, up to date",  twoUpToDate, { true, false, true, false, false, 1 },   -1, "",            ExitCode::upToDate },
            { "--repeat --wait=1, up to date",        twoUpToDate, { false, false, true, false, false, 1 },  -1, "",            ExitCode::upToDate },
            // One device and all devices at a station: the same machinery, the same outcome.
            { "--repeat, a second device and a replug",       replugged, { false, false, true, false, false, 3 }, -1, "R0,R0,R1", ExitCode::success },
            { "--all --repeat, a second device and a replug", replugged, { true, false, true, false, false, 3 },  -1, "R0,R0,R1", ExitCode::success },
            { "--repeat, one updated and one up to date",     oneOfEach, { false, false, true, false, false, 1 }, -1, "N0",       ExitCode::success },
            { "--all --repeat, one updated and one up to date", oneOfEach, { true, false, true, false, false, 1 }, -1, "N0",       ExitCode::success },
            // A station without --wait ends when it is stopped.
            { "--all --repeat, stopped",      oneOfEach,           { true, false, true },                  2500, "N0",          ExitCode::success },
            { "--wait=1, nothing comes",      {},                  { false, true, false, false, false, 1 }, -1, "",            ExitCode::noDevice },
            // The limit is for the wait for a first device: one that came in time is written.
            { "--wait=1, a device at 300 ms", { { "L0", "1.0.3", 300 } }, { false, true, false, false, false, 1 }, -1, "L0",   ExitCode::success },
        };

        for (const auto& k : cases)
        {
            SCOPED_TRACE (k.what);
            // The framework has already called SetUp once, so each row first clears away what is
            // there, either that or the row before. The last row is left to the framework's own
            // TearDown.
            TearDown();
            SetUp();
            // Only after TearDown, when the batch that reported to it is gone and cannot add to
            // the new report.
            run = {};
            // The row before left this set. Without the reset the new thread would return before
            // its first change and later arrivals would never come.
            stopPlugging = false;
            runCase (k.plan, k.flags, k.stopAfterMs);

            EXPECT_EQ (run.written(), juce::String (k.written)) << run.done.joinIntoString ("; ");
            EXPECT_EQ (run.outcome.exitStatus(), k.status) << run.done.joinIntoString ("; ");
            EXPECT_FALSE (session->isTransferRunning());
        }
    }

    TEST_F (UpdateBatchTest, CheckingAHubChecksEveryDeviceAndWritesNone)
    {
        runCase ({ { "H0", "1.0.3", 300 }, { "H1", "1.0.3", 350 }, { "H2", "1.0.3", 450 } }, { true, true, false, true });

        EXPECT_EQ (run.outcome.count (Result::checked), 3);

        // The count above is what the run says. The flash of each virtual device shows the same
        // from the other side.
        for (const auto& d : vhid::Bus::get().devices())
            EXPECT_TRUE (d->flash().empty());
    }

    TEST_F (UpdateBatchTest, TwoInterfacesOfOneDeviceAreTwoDevicesToChooseFrom)
    {
        // One serial number, two nodes: where one device was asked for, that is several.
        for (const auto* path : { "/dev/hidraw-interface0", "/dev/hidraw-interface1" })
        {
            // These are plugged by hand because plugDevice makes the path from the serial and
            // could not give two nodes one serial number.
            auto info = vhid::usbDevice (path, 0x9527, 0xC157, L"VYN", L"P-1");
            info.serialNumber = L"ONE";
            vhid::Bus::get().plug (info)->setVersionReply (vhid::versionReply ("1.0.3"));
        }

        // An empty plan, as both nodes are attached already, and no flags: one device is wanted
        // and nothing says to wait or to take all.
        runCase ({}, {});

        EXPECT_EQ (run.outcome.severalDevices.size(), 2);
        EXPECT_EQ (run.outcome.exitStatus(), ExitCode::noDevice);

        for (const auto& d : vhid::Bus::get().devices())
            EXPECT_TRUE (d->flash().empty());
    }

    TEST_F (UpdateBatchTest, AValueThatFindsNothingIsSaidBeforeWritingAndEndsNonZero)
    {
        Flags flags;
        // S0 is attached and named, NOPE is named but not attached, and S1 is attached but not
        // named. Only the first may be written.
        flags.serials = { "S0", "NOPE" };
        runCase ({ { "S0" }, { "S1" } }, flags);

        ASSERT_EQ (run.valuesFoundNothingSaid.size(), 1);
        EXPECT_EQ (run.valuesFoundNothingSaid[0].text, "NOPE");
        EXPECT_TRUE (run.valuesFoundNothingSaid[0].kind == DeviceSelection::Kind::serial);
        EXPECT_EQ (run.written(), "S0");
        // S0 was written, yet the status is not success: a value that found nothing counts for
        // more than a device that was updated.
        EXPECT_EQ (run.outcome.exitStatus(), ExitCode::noDevice);
    }

    TEST_F (UpdateBatchTest, ADeviceWhoseLastUpdateWasInterruptedIsWrittenWhateverVersionItReports)
    {
        const auto historyFile = folder.folder.getChildFile ("history.sqlite");

        {
            // The block closes this history before the session opens the same file below.
            UpdateHistory history (historyFile);
            UpdateHistory::Entry e;
            e.frontEnd = "test";
            e.deviceIds = "9527:c157";
            // Serial, path and ids are those plugDevice gives the device I0. They have to agree,
            // or the entry would speak of some other device.
            e.serial = "I0";
            e.path = "/dev/hidraw-batch-I0";
            e.imageVersion = "1.2.0";
            e.blocks = 4;
            // Begun and not ended here, so the history holds an update without a result. An id
            // above 0 shows that it was recorded.
            const auto id = history.begin (e);
            ASSERT_GT (id, 0);

            ASSERT_TRUE (testing_helpers::leaveUpdatesToAGoneProcess (historyFile));
        }

        session->keepHistory (historyFile, "test");
        // The device reports the image's own version. Without the history it would be judged
        // sameVersion and left alone, so being written can only come from the interrupted update.
        runCase ({ { "I0", "1.2.0" } }, {});

        EXPECT_EQ (run.written(), "I0");
        EXPECT_EQ (run.outcome.exitStatus(), ExitCode::success);
        ASSERT_EQ (run.outcome.devices.size(), 1);
        EXPECT_TRUE (run.outcome.devices[0].verdict == Verdict::interruptedUpdate);
    }

    //==============================================================================
    // The waits, against figures a user can rely on. Upper bounds only guard against a hang
    // on a busy machine; what the rules promise is proven by order.

    TEST_F (UpdateBatchTest, DevicesArrivingUpToSevenHundredMillisecondsApartAreOneBatch)
    {
        // About a second of quiet: a device 700 ms after the one before is still waited for.
        runCase ({ { "G0", "1.0.3", 200 }, { "G1", "1.0.3", 900 } }, { true, true });

        EXPECT_EQ (run.written(), "G0,G1");
        // Stops the test if there are not two times, because the first is read by index below.
        ASSERT_EQ (run.takenAtMs.size(), 2u);

        // Neither was taken before the last had come: one batch, not a batch and a latecomer.
        EXPECT_GT (run.takenAtMs[0], lastChangeAtMs.load());

        // "About one second" after the last arrival; 3 s leaves a busy machine its room.
        EXPECT_LT (run.takenAtMs[0] - lastChangeAtMs.load(), 3000.0);
    }

    TEST_F (UpdateBatchTest, ADeviceArrivingWhileTheBatchIsWrittenJoinsIt)
    {
        // The first device is slow, so the second comes while it is written.
        auto first = plugDevice ({ "J0" });
        // 40 ms for each write instead of 0.3. It is set before the run starts, so that J0's
        // transfer is still going on when J1 arrives at 2000 ms.
        first->setWriteDelayMicroseconds (40000);
        runCase ({ { "J1", "1.0.3", 2000 } }, { true, true });

        EXPECT_EQ (run.written(), "J0,J1");
        EXPECT_EQ (run.outcome.exitStatus(), ExitCode::success);
    }

    TEST_F (UpdateBatchTest, WaitingWithALimitEndsNoSoonerThanTheLimit)
    {
        // No device at all, and --wait with a limit of one second.
        runCase ({}, { false, true, false, false, false, 1 });

        // Exactly once: the end of the wait is reported, and not repeated before the run ends.
        EXPECT_EQ (run.ranOut, 1);
        EXPECT_EQ (run.outcome.exitStatus(), ExitCode::noDevice);
        // --wait=1 is one second: not before it (a timer may fire a few ms early).
        EXPECT_GE (run.endedAtMs - startedAtMs, 950.0);
    }

    TEST_F (UpdateBatchTest, AStationStartsNothingAfterAStopAndEndsWhenItsTransfersAreDone)
    {
        auto slow = plugDevice ({ "T0" });
        slow->setWriteDelayMicroseconds (20000);
        // --all --repeat, stopped after 1800 ms. T1 is planned for 2500 ms, 700 ms after the stop,
        // and T0 takes 20 ms for each write so that it is still busy when the stop comes.
        runCase ({ { "T1", "1.0.3", 2500 } }, { true, false, true }, 1800);

        // T0 was being written when the stop came and finished; T1 came later and was not started.
        EXPECT_EQ (run.written(), "T0");
        // Looks at the devices taken and not only at those written, so a transfer to T1 that was
        // merely started would show as well.
        EXPECT_FALSE (run.taken.contains ("T1"));
        EXPECT_TRUE (run.outcome.stopped);
        // The stop is recorded in the outcome but does not decide the status, since the device in
        // hand was finished and updated.
        EXPECT_EQ (run.outcome.exitStatus(), ExitCode::success);
    }

    TEST_F (UpdateBatchTest, AnImageThatBecameUnwritableIsRefusedBeforeAnyDeviceIsOpened)
    {
        auto device = plugDevice ({ "B0" });
        // The devices are looked up while the image is still good. The answer comes through the
        // message loop, hence the wait until the one device is listed.
        session->refreshDevices();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return session->getMatchingDevices().size() == 1; }));
        const auto known = session->getMatchingDevices();
        // Finding the device may itself have opened it, so the count so far is the base for the
        // comparison at the end.
        const auto opensForTheQuestion = device->openCount();

        // The file becomes no image after the devices were found: the engine refuses to start.
        ASSERT_TRUE (image.replaceWithText ("no image any more"));
        // Loading again is expected to fail, which leaves the session without a writable image
        // while the list of devices above is still at hand.
        ASSERT_FALSE (session->loadImage (image.getFullPathName()));

        batch = std::make_unique<UpdateBatch> (*session, optionsOf ({ true }), run);
        // Hands over the devices found earlier, so the run begins at the point where it would
        // write them and the refusal cannot come from finding none.
        batch->startWith (known);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return run.ended; }));

        // Refused as an image, before any device is looked at: never a failure no transfer met.
        EXPECT_TRUE (run.outcome.devices.isEmpty());
        EXPECT_EQ (run.outcome.imageVerdict, UpdateAdmission::ImageVerdict::cannotBeWritten);
        EXPECT_EQ (run.outcome.exitStatus(), ExitCode::imageRefused);
        EXPECT_EQ (device->openCount(), opensForTheQuestion);
    }

    //==============================================================================
    TEST (UpdateOutcome, OneRuleGivesTheStatusOfEveryMixOfDevices)
    {
        using R = Result;

        // The rows fix an order of precedence. A failed device outweighs a stop and an unmatched
        // value, and of several failures the lowest status is given. An unmatched value outweighs
        // an updated device. A stop gives interrupted if there are no devices, if the user
        // declined or if a device ended as stopped, but a device merely up to date keeps its own
        // status.
        struct Case { const char* what; std::vector<std::pair<R, Failure>> devices; bool unmatchedValue, stopped, declined; int status; };

        const Case cases[] =
        {
            { "nothing, not stopped",          {},                                                           false, false, false, ExitCode::noDevice },
            { "nothing, stopped",              {},                                                           false, true,  false, ExitCode::interrupted },
            { "declined",                      { { R::notWritten, Failure::none } },                         false, true,  true,  ExitCode::interrupted },
            { "one updated",                   { { R::updated, Failure::none } },                            false, false, false, ExitCode::success },
            { "updated and up to date",        { { R::updated, Failure::none }, { R::notWritten, Failure::none } }, false, false, false, ExitCode::success },
            { "only up to date",               { { R::notWritten, Failure::none }, { R::notWritten, Failure::none } }, false, false, false, ExitCode::upToDate },
            { "up to date, then stopped",      { { R::notWritten, Failure::none } },                         false, true,  false, ExitCode::upToDate },
            { "checked",                       { { R::checked, Failure::none } },                            false, false, false, ExitCode::success },
            { "a value found nothing",         { { R::updated, Failure::none } },                            true,  false, false, ExitCode::noDevice },
            { "failed beside a value",         { { R::failed, Failure::unplugged } },                        true,  false, false, ExitCode::transferFailed },
            { "the lowest failure",            { { R::failed, Failure::noPermission }, { R::failed, Failure::imageChanged }, { R::updated, Failure::none } },
                                                                                                             false, false, false, ExitCode::imageRefused },
            { "failure beats up to date",      { { R::notWritten, Failure::none }, { R::failed, Failure::writeFailed } }, false, false, false, ExitCode::transferFailed },
            { "stopped at the question",       { { R::notWritten, Failure::none }, { R::stopped, Failure::none } }, false, true, false, ExitCode::interrupted },
            { "a failure beats a stop",        { { R::stopped, Failure::none }, { R::failed, Failure::writeFailed } }, false, true, false, ExitCode::transferFailed },
            { "only unplugged before writing", { { R::left, Failure::none } },                               false, false, false, ExitCode::noDevice },
            { "unplugged beside one updated",  { { R::left, Failure::none }, { R::updated, Failure::none } }, false, false, false, ExitCode::success },
        };

        for (const auto& k : cases)
        {
            SCOPED_TRACE (k.what);
            UpdateOutcome o;

            for (const auto& [result, failure] : k.devices)
            {
                // The verdict keeps its default, with which a notWritten device counts as up to
                // date. A verdict that changes this is tested further down, with another maker's
                // device.
                UpdateOutcome::Device d;
                d.result = result;
                d.failure = failure;
                o.devices.add (d);
            }

            if (k.unmatchedValue)
                o.valuesFoundNothing.add ({ DeviceSelection::Kind::serial, "NOPE" });

            o.stopped = k.stopped;
            o.declined = k.declined;
            EXPECT_EQ (o.exitStatus(), k.status);
        }
    }

    TEST (UpdateOutcome, ARefusedImageAndAFailedOutputGiveTheirStatusesThroughTheSameRule)
    {
        using IV = UpdateAdmission::ImageVerdict;

        // A refused image: the status of the failure a transfer would have met.
        const std::pair<IV, int> images[] = { { IV::changed, ExitCode::imageRefused }, { IV::missing, ExitCode::usageError },
                                              { IV::unreadable, ExitCode::usageError }, { IV::checksumMismatch, ExitCode::imageRefused },
                                              { IV::incomplete, ExitCode::imageRefused }, { IV::payloadTooLarge, ExitCode::imageRefused } };

        for (const auto& [verdict, status] : images)
        {
            // No devices are added, so the image's verdict alone must give the status. Without it
            // an empty outcome would be noDevice, as in the first row of the table above.
            UpdateOutcome o;
            o.imageVerdict = verdict;
            EXPECT_EQ (o.exitStatus(), status) << (int) verdict;
        }

        // An output that failed before anything was written: what went well could not be shown.
        UpdateOutcome checked;
        UpdateOutcome::Device d;
        d.result = Result::checked;
        checked.devices.add (d);
        // A device that was checked gives success by itself; the failed output turns that into a
        // usage error.
        checked.outputFailed = true;
        EXPECT_EQ (checked.exitStatus(), ExitCode::usageError);

        // Once a device has been written, its outcome is what the caller must learn.
        auto written = checked;
        // The copy still has outputFailed set. Now that writing has begun, the updated device
        // counts for more than the output.
        written.devices.getReference (0).result = Result::updated;
        written.devices.getReference (0).writingBegan = true;
        EXPECT_EQ (written.exitStatus(), ExitCode::success);

        // Writing has not begun in this copy, yet the device's failure still comes before the
        // failed output.
        auto failedToo = checked;
        failedToo.devices.getReference (0).result = Result::failed;
        failedToo.devices.getReference (0).failure = Failure::noPermission;
        EXPECT_EQ (failedToo.exitStatus(), ExitCode::noPermission);
    }

    TEST (UpdateAdmission, VersionsAndInterruptedUpdatesDecideWhetherADeviceIsWritten)
    {
        struct Case { const char* device; const char* image; bool interrupted; Verdict verdict; };

        // Versions are compared number by number: 1.10.0 is newer than 1.9.0 because 10 is more
        // than 9, though as text it would sort first. A part that is lacking counts as zero, so
        // 1.2 equals 1.2.0. Text such as "beta" is the same version only if it is equal, and is
        // writable otherwise. An interrupted update overrides the comparison, even for a newer
        // device.
        const Case cases[] =
        {
            { "1.0.3",  "1.2.0", false, Verdict::writable },
            { "1.2.0",  "1.2.0", false, Verdict::sameVersion },
            { "1.2",    "1.2.0", false, Verdict::sameVersion },
            { "1.10.0", "1.9.0", false, Verdict::newerVersion },
            { "1.9.0",  "1.10.0", false, Verdict::writable },
            { "beta",   "1.2.0", false, Verdict::writable },
            { "beta",   "beta",  false, Verdict::sameVersion },
            { "",       "1.2.0", false, Verdict::writable },
            { "1.2.0",  "1.2.0", true,  Verdict::interruptedUpdate },
            { "2.0.0",  "1.2.0", true,  Verdict::interruptedUpdate },
        };

        for (const auto& k : cases)
        {
            SCOPED_TRACE (juce::String (k.device) + " / " + k.image);
            MatchingDevice d;
            // One of the maker's own vendors; with any other, the verdict would be otherMaker
            // before versions mattered.
            d.entry.vendorId = 0x9527;
            d.version = k.device;
            // Marks the version as the device's answer, so the row with "" is a device that was
            // asked and gave no version.
            d.versionAsked = true;
            EXPECT_TRUE (UpdateAdmission::judgeDevice (d, k.image, k.interrupted) == k.verdict);
        }

        UpdateAdmission::Rules forced;
        forced.force = true;
        // judgeDevice says what a device is, and writes() decides with the rules whether that is
        // enough. Force admits a newer version; an interrupted update needs no force.
        EXPECT_FALSE (UpdateAdmission::writes (Verdict::sameVersion, {}));
        EXPECT_FALSE (UpdateAdmission::writes (Verdict::newerVersion, {}));
        EXPECT_TRUE (UpdateAdmission::writes (Verdict::newerVersion, forced));
        EXPECT_TRUE (UpdateAdmission::writes (Verdict::interruptedUpdate, {}));
    }

    TEST (UpdateAdmission, AnotherMakersDeviceTheImageNamesIsWrittenOnlyWhenTheUserNamesIt)
    {
        // A security key of another maker that an image names: the image must not choose it.
        MatchingDevice key;
        key.entry.vendorId = 0x1050;
        key.entry.productId = 0x0407;
        key.entry.path = "/dev/hidraw7";
        key.version = "1.0.3";

        // Two separate sets of rules, one with force and one with the path, so each is shown to
        // work or fail without the other.
        UpdateAdmission::Rules forced, named;
        forced.force = true;
        named.namedPaths.add ("/dev/hidraw7");

        EXPECT_TRUE (UpdateAdmission::judgeDevice (key, "1.2.0", false) == Verdict::otherMaker);
        // Neither an interrupted update nor force gets past the maker: the verdict stays
        // otherMaker, and writes() refuses it with force too.
        EXPECT_TRUE (UpdateAdmission::judgeDevice (key, "1.2.0", true, forced) == Verdict::otherMaker);
        EXPECT_FALSE (UpdateAdmission::writes (Verdict::otherMaker, forced));
        // With its path named, the device is judged like any other, and 1.0.3 is older than 1.2.0.
        EXPECT_TRUE (UpdateAdmission::judgeDevice (key, "1.2.0", false, named) == Verdict::writable);

        // Both of the maker's vendors are its own, whatever the product.
        for (const auto vendor : { 0x9527, 0x0483 })
        {
            // Only the vendor changes; the product id is still the one from above and no path is
            // named.
            key.entry.vendorId = (uint16_t) vendor;
            EXPECT_TRUE (UpdateAdmission::judgeDevice (key, "1.2.0", false) == Verdict::writable) << vendor;
        }

        // Not written, it is refused (3), not up to date (7).
        UpdateOutcome o;
        UpdateOutcome::Device d;
        d.result = Result::notWritten;
        d.verdict = Verdict::otherMaker;
        o.devices.add (d);
        EXPECT_EQ (o.exitStatus(), ExitCode::imageRefused);
    }

    TEST (DeviceSelection, EveryKindGivenMustMatchAndEachValueIsAccountedFor)
    {
        HidDeviceEntry a, b;
        a.path = "/dev/hidraw1"; a.serialNumber = "SN-1"; a.port = "1-1.1";
        b.path = "/dev/hidraw2"; b.serialNumber = "SN-2"; b.port = "1-1.2";

        DeviceSelection s;
        // Values of one kind are alternatives, while the kinds must all agree. Device b has a
        // given serial and the given port; a has a given serial but another port.
        s.serials = { "SN-1", "SN-2", "NOPE" };
        s.ports = { "1-1.2" };

        EXPECT_FALSE (s.matches (a));       // its port is not given
        EXPECT_TRUE (s.matches (b));
        EXPECT_TRUE (s.takesSeveral());

        juce::StringArray none;

        // A value is listed unless some device matches both it and the other kinds. The port 1-1.2
        // is not listed, because b has it together with SN-2.
        for (const auto& v : s.valuesMatchingNone ({ a, b }))
            none.add (v.text);

        // SN-1 picks nothing together with the port; NOPE picks nothing at all.
        EXPECT_EQ (none.joinIntoString (","), "SN-1,NOPE");

        DeviceSelection one;
        one.serials = { "SN-1" };
        // A single value asks for one device, unlike the several values above.
        EXPECT_FALSE (one.takesSeveral());
        // An empty selection sets no condition, so it matches any device.
        EXPECT_TRUE (DeviceSelection().matches (a));
    }

    TEST (UpdateSessionRule, VersionsAreAskedOfUpdateModeDevicesAndOfAnImagesDevicesFromFormatTwo)
    {
        HidDeviceEntry dfu, loader;
        dfu.vendorId = 0x9527; dfu.productId = 0xC157;
        loader.vendorId = 0x0483; loader.productId = 0x5550;

        // A null image means that none was chosen. The decision then rests on the device's ids
        // alone, and only the first of the two is asked.
        EXPECT_TRUE (UpdateSession::asksVersionOf (dfu, nullptr));
        EXPECT_FALSE (UpdateSession::asksVersionOf (loader, nullptr));

        // An image object that has loaded nothing is not the same as no image: with it, even the
        // update mode device is not asked.
        FirmwareFile none;
        EXPECT_FALSE (UpdateSession::asksVersionOf (dfu, &none));

        // An image of format 2 for another maker's device: that device is asked nothing.
        testing_helpers::TemporaryFolder folder;
        const auto file = folder.folder.getChildFile ("key.bin");
        // The ids in the image are those of the key below, so the key is a device this image is
        // for. Format 2 would allow the question, which leaves the maker as the reason not to ask.
        const auto bytes = FirmwareImageBuilder().setFormatVersion (2).setVendorId (0x1050).setProductId (0x0407).build();
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
        FirmwareFile forKey;
        ASSERT_TRUE (forKey.load (file.getFullPathName()));
        HidDeviceEntry key;
        key.vendorId = 0x1050; key.productId = 0x0407;
        EXPECT_FALSE (UpdateSession::asksVersionOf (key, &forKey));
        // The image names a different device, but this one is in update mode and is asked all the
        // same.
        EXPECT_TRUE (UpdateSession::asksVersionOf (dfu, &forKey));
    }
}
