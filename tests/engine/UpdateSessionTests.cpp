// The update engine without a window, over the virtual HID bus: what it reports after
// searches and device changes, how long each of its waits lasts, and what a transfer
// reports and sends.

#include "engine/UpdateSession.h"

#include "AnsweringDevice.h"
#include "FirmwareImageBuilder.h"
#include "MinisignTool.h"
#include "TestHelpers.h"
#include "UpdateSessionTestAccess.h"
#include "VirtualHidBus.h"
#include "VynLibUSBManagerTestAccess.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

using testing_helpers::AnsweringDevice;
using testing_helpers::FirmwareImageBuilder;
using testing_helpers::runMessageLoopFor;
using testing_helpers::runMessageLoopUntil;
using testing_helpers::waitUntil;

namespace
{
    using Manager = juce::VynLibUSBManager;
    using Failure = HID_Write_Thread::Failure;
    // The tests count in whole blocks: the fixture's image has two, so a transfer of it reports
    // progress as "1/2" and "2/2" and leaves 2 * blockSize bytes in the device's flash.
    constexpr int blockSize = FirmwareReportLayout::blockSize;

    // The count also holds the searches made by the set-up steps, so most tests keep the value
    // from before their own step and compare against it, as in before + 1.
    int searches()      { return vhid::Bus::get().enumerateCalls(); }

    /** Everything the engine reports, as text, and whether it came on the message thread. */
    struct Recorder  : public UpdateSession::Listener
    {
        // Each report is kept whole, and an empty list counts as one. reports.empty() therefore
        // means that nothing was reported, while reports.back().isEmpty() means that the engine
        // said no device matches.
        std::vector<UpdateSession::DeviceList> reports;
        // The order of the entries is part of what is tested: one test joins them with commas and
        // compares the whole sequence, others read only the last entry.
        juce::StringArray events;
        juce::StringArray endings;      // "path failure" of each transfer that ended
        std::vector<Failure> failures;  // of each transfer that ended
        int allEnded = 0;
        bool offTheMessageThread = false;

        // The flag latches: one event off the message thread leaves it true for the recorder's
        // life, so a test needs to look at it only once, at the end.
        void note (const juce::String& event)
        {
            offTheMessageThread = offTheMessageThread || ! juce::MessageManager::getInstance()->isThisTheMessageThread();
            events.add (event);
        }

        // Only the word "devices" goes into the events, so their sequence can be compared without
        // knowing the list. The contents go to reports, which lastReport() turns into text.
        void matchingDevicesChanged (const UpdateSession::DeviceList& devices) override
        {
            note ("devices");
            reports.push_back (devices);
        }

        void transferStarted (const UpdateSession::Device& d) override          { note ("started " + d.entry.path); }
        void flashWritingStarted (const UpdateSession::Device& d, uint32_t n) override
        {
            note ("writing " + d.entry.path + " " + juce::String (n));
        }
        void transferProgress (const UpdateSession::Device&, uint32_t written, uint32_t total) override
        {
            note (juce::String (written) + "/" + juce::String (total));
        }
        // The failure is kept as a number in the text and as a value in failures. A transfer that
        // went well reads "ended 0", which is what the tests compare the last event with.
        void transferEnded (const UpdateSession::Device& d, Failure failure) override
        {
            note ("ended " + juce::String ((int) failure));
            endings.add (d.entry.path + " " + juce::String ((int) failure));
            failures.push_back (failure);
        }
        // Counted without a note, so the last entry of events stays "ended N" after a transfer;
        // several tests read exactly that entry.
        void allTransfersEnded() override                                      { ++allEnded; }
        void recordNotKept (const juce::String&) override                      { note ("not recorded"); }

        /** The last report as "path version" lines; "-" when nothing was reported yet. */
        juce::String lastReport() const
        {
            // The dash keeps "no report yet" apart from a report without devices, which gives an
            // empty string because no lines are joined.
            if (reports.empty())
                return "-";

            juce::StringArray lines;

            // A device that was asked but gave no version yields its path and a trailing space,
            // the same text as shown (""). One that was not asked carries "(not asked)" instead.
            for (const auto& d : reports.back())
                lines.add (d.entry.path + " " + (d.versionAsked ? d.version : juce::String ("(not asked)")));

            return lines.joinIntoString ("\n");
        }

        // Counted from events, so clearing events starts the count again. Tests with several
        // transfers rely on this to wait for one ended event each time. The "started" entries do
        // not match the prefix.
        int endedEvents() const
        {
            int n = 0;

            for (const auto& e : events)
                n += e.startsWith ("ended") ? 1 : 0;

            return n;
        }
    };

    class UpdateSessionTest  : public ::testing::Test
    {
    protected:
        // The bus is emptied before the session exists, so no device of an earlier test is found.
        // The image is only written here, not loaded: tests choose whether to load it before or
        // after plugging a device.
        void SetUp() override
        {
            vhid::Bus::get().reset();
            session = std::make_unique<UpdateSession>();
            session->addListener (&recorder);
            session->watchDeviceChanges();
            image = AnsweringDevice::writeImage (folder.folder);
        }

        // The order matters. Destroying the session waits for a version question still under way,
        // so held replies are released first, also for a test that stopped early. The message loop
        // then runs briefly so that anything already posted is delivered while the recorder still
        // exists, and the bus is emptied last.
        void TearDown() override
        {
            device.releaseReplies();
            session.reset();
            runMessageLoopFor (10);
            vhid::Bus::get().reset();
        }

        // Builds the line lastReport() gives for the fixture's device, so the two can be compared
        // directly: shown ("1.0.3") is the device path, a space and 1.0.3.
        juce::String shown (const juce::String& version) const
        {
            return juce::String (AnsweringDevice::devicePath) + " " + version;
        }

        /** Loads the image and waits for the first report of its device. */
        void loadImage()
        {
            // The ASSERT macros return from the function they stand in and need it to return void,
            // which is why this helper has no result to hand back.
            ASSERT_TRUE (session->loadImage (image.getFullPathName()));
            session->refreshDevices();
            // Any report ends the wait, not just a new one. A test that calls this again must
            // empty the recorder first, or the wait is over at once. With no device plugged the
            // report that ends it is an empty list.
            ASSERT_TRUE (runMessageLoopUntil ([&] { return ! recorder.reports.empty(); }));
        }

        /** Milliseconds from now until the condition holds, running the message loop; -1 when
            it does not within the guard.
        */
        int millisecondsUntil (std::function<bool()> condition, int guardMs)
        {
            // The clock starts when this is called, not when the action before it began, so time
            // spent in that action is missing from the result. Callers that check a lower bound
            // allow for this with some slack.
            const auto start = juce::Time::getMillisecondCounterHiRes();

            if (! runMessageLoopUntil (condition, guardMs))
                return -1;

            // The fraction is dropped: 300.8 ms gives 300. A result of 0 is a real measurement, so
            // callers test for success with ms >= 0.
            return (int) (juce::Time::getMillisecondCounterHiRes() - start);
        }

        // Members are destroyed in reverse order: the session goes before the recorder it reports
        // to, and the folder, which holds the image and the history files, goes last.
        testing_helpers::TemporaryFolder folder;
        juce::File image;
        AnsweringDevice device;
        Recorder recorder;
        std::unique_ptr<UpdateSession> session;
    };

    //==============================================================================
    TEST_F (UpdateSessionTest, TheMessageThreadGoesOnWhileTheDeviceIsAsked)
    {
        device.plug();
        // Replies are held after plugging but before the first search, so the question is sent and
        // stays open for as long as the test needs.
        device.holdReplies();
        ASSERT_TRUE (session->loadImage (image.getFullPathName()));
        session->refreshDevices();
        ASSERT_TRUE (waitUntil ([&] { return device.versionRequests() == 1; }));

        // The reply is held: other work on the message thread still runs, and nothing is reported yet.
        std::atomic<bool> ran { false };
        juce::MessageManager::callAsync ([&] { ran = true; });
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ran.load(); }, 2000));
        EXPECT_TRUE (session->isAskingDeviceVersion());
        EXPECT_TRUE (recorder.reports.empty());

        device.releaseReplies();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! recorder.reports.empty(); }));
        EXPECT_EQ (recorder.lastReport(), shown ("1.0.3"));
        // Exactly one report: the device is not announced first without its version and then again
        // with it.
        EXPECT_EQ (recorder.reports.size(), 1u);
        EXPECT_FALSE (session->isAskingDeviceVersion());
        EXPECT_FALSE (recorder.offTheMessageThread);
    }

    TEST_F (UpdateSessionTest, OnlyImagesOfFormatTwoHaveTheDeviceAsked)
    {
        auto d = device.plug ("2.0");

        // Before any image: the device is reported without being asked.
        session->refreshDevices();
        // Compared without running the message loop: with no question to ask, the report is made
        // before refreshDevices() returns. Only a version question makes it arrive later.
        ASSERT_EQ (recorder.lastReport(), shown ("(not asked)"));

        const auto formatZero = FirmwareImageBuilder().setFormatVersion (0).setManufacturerName ("VYN").setProductName ("P-1")
                                    .setZeroPayload (blockSize).writeTo (folder.folder, "zero.bin");
        ASSERT_TRUE (session->loadImage (formatZero.getFullPathName()));
        session->refreshDevices();
        EXPECT_EQ (recorder.lastReport(), shown ("(not asked)"));
        // The text alone would look the same if no new report had come, so the open count is what
        // proves that neither search touched the device.
        EXPECT_EQ (d->openCount(), 0);

        ASSERT_TRUE (session->loadImage (image.getFullPathName()));
        session->refreshDevices();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.lastReport() == shown ("2.0"); }));
        // One open and one close: the question gives its handle back, which leaves the device free
        // for the transfer to open.
        EXPECT_EQ (d->openCount(), 1);
        EXPECT_EQ (d->closeCount(), 1);
    }

    TEST_F (UpdateSessionTest, ABurstOfNotificationsLeadsToOneSearch)
    {
        device.plug();
        loadImage();
        // Taken after loadImage(), whose own search and question are already in both counts.
        const auto before = searches();
        const auto requestsBefore = device.versionRequests();

        for (int i = 0; i < 20; ++i)
            AnsweringDevice::notify (i % 2 == 0 ? Manager::deviceArrived : Manager::devicesChanged);

        // Both conditions are needed. The search is counted as soon as it is made, while its
        // version question may still be open, and the checks below need the answer to be in.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return searches() > before && ! session->isAskingDeviceVersion(); }));
        runMessageLoopFor (200);    // room for any further search to show itself

        EXPECT_EQ (searches(), before + 1);
        // Each search asks the device again, even when its version is already known, so one search
        // means exactly one more question.
        EXPECT_EQ (device.versionRequests(), requestsBefore + 1);
        EXPECT_EQ (recorder.lastReport(), shown ("1.0.3"));
    }

    TEST_F (UpdateSessionTest, RequestsWhileTheDeviceIsAskedLeadToExactlyOneMoreSearch)
    {
        device.plug();
        loadImage();
        // Only now, because loadImage() waits for a report and that report needs an answer to the
        // first question.
        device.holdReplies();
        const auto before = searches();

        session->refreshDevices();
        ASSERT_TRUE (session->isAskingDeviceVersion());
        // The count has already risen when refreshDevices() returns: the search itself runs within
        // the call, and only the answer comes later.
        ASSERT_EQ (searches(), before + 1);

        // Notifications and refreshes meanwhile search nothing while the answer is awaited.
        for (int i = 0; i < 5; ++i)
            AnsweringDevice::notify (Manager::deviceArrived);

        // Together with the five notifications this makes six requests during one question. They
        // are remembered as one, so the count goes from before + 1 to before + 2 and no further.
        session->refreshDevices();
        runMessageLoopFor (100);
        EXPECT_EQ (searches(), before + 1);

        device.releaseReplies();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return searches() == before + 2 && ! session->isAskingDeviceVersion(); }));
        // The wait above ends as soon as the second search is over. These 200 ms give a third one,
        // if any were queued, time to show in the count.
        runMessageLoopFor (200);
        EXPECT_EQ (searches(), before + 2);
        EXPECT_EQ (recorder.lastReport(), shown ("1.0.3"));
    }

    TEST_F (UpdateSessionTest, ADeviceUnpluggedWhileItIsAskedIsNotReported)
    {
        // The device never answers, so its question waits the full 500 ms.
        device.plug ("");
        ASSERT_TRUE (session->loadImage (image.getFullPathName()));
        session->refreshDevices();
        // The device is unplugged only once the question has reached it; otherwise the search
        // might find nothing and no answer would be pending.
        ASSERT_TRUE (waitUntil ([&] { return device.versionRequests() == 1; }));

        // The device leaves the bus before the notification goes out, so the search that follows
        // already finds it gone.
        vhid::Bus::get().unplug (AnsweringDevice::devicePath);
        AnsweringDevice::notify (Manager::deviceLeft);

        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! recorder.reports.empty(); }));
        runMessageLoopFor (100);

        // The answer about a device that has gone is never reported.
        for (const auto& report : recorder.reports)
            EXPECT_TRUE (report.isEmpty());

        // The question that was under way has closed its handle although the device left in the
        // middle of it.
        EXPECT_EQ (vhid::Bus::get().openHandles(), 0);
    }

    TEST_F (UpdateSessionTest, DestroyedWhileTheDeviceIsAskedItReportsNothing)
    {
        device.plug ("");
        ASSERT_TRUE (session->loadImage (image.getFullPathName()));
        session->refreshDevices();
        ASSERT_TRUE (waitUntil ([&] { return device.versionRequests() == 1; }));

        // The question ends (no answer within 500 ms) before the session's parts go; its
        // result, posted to the message thread, finds nobody.
        session.reset();
        // Checked directly after the session is destroyed, without waiting: the destructor has to
        // see the question through, or its handle would still be open here.
        EXPECT_EQ (vhid::Bus::get().openHandles(), 0);
        runMessageLoopFor (50);
        EXPECT_TRUE (recorder.reports.empty());
    }

    TEST_F (UpdateSessionTest, ADeviceIsReportedOnceWithItsVersionWhenUdevGrantsAccess)
    {
        loadImage();
        // The bus is still empty, so this first report lists no device. It is the first of the two
        // reports counted below, and its search is why the next wait asks for searches() > 1.
        ASSERT_TRUE (recorder.reports.back().isEmpty());

        // The libusb arrival comes while udev has not yet given the user the hidraw node.
        auto d = device.plug();
        d->setOpenFails (true);
        AnsweringDevice::notify (Manager::deviceArrived);
        // Waits until the arrival has led to a search and no question is open. No version request
        // may have reached the device, since it could not be opened.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return device.versionRequests() == 0 && d->openCount() == 0
                                                       && searches() > 1 && ! session->isAskingDeviceVersion(); }));

        // udev has set the permissions and says so.
        runMessageLoopFor (50);
        d->setOpenFails (false);
        AnsweringDevice::notify (Manager::deviceArrived);
        // Two reports in all: the empty one from loadImage() and this one. Had the device also
        // been reported while it could not be opened, there would be three, or the second would
        // lack its version.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.reports.size() == 2; }));
        runMessageLoopFor (100);

        EXPECT_EQ (recorder.reports.size(), 2u);
        EXPECT_EQ (recorder.lastReport(), shown ("1.0.3"));
    }

    //==============================================================================
    // Each wait is bounded from below and from above; the upper bounds are ten times the wait.

    TEST_F (UpdateSessionTest, ChangesThatKeepComingHoldTheSearchOffForNoMoreThanAboutASecond)
    {
        // The device is known and its version taken in before the storm, so every search counted
        // from here on comes from the notifications.
        device.plug();
        loadImage();
        const auto before = searches();

        // The storm lasts 1.5 s: a user can rely on a search within about a second however
        // the changes keep coming, and the half second more leaves a busy machine its room.
        // The search must come while the storm still goes on: proven by order, not by a clock.
        constexpr int stormMs = 1500;
        std::atomic<bool> stormOver { false };
        // Starts below any real count, so the comparison with before fails if the thread never
        // stored a value.
        std::atomic<int> searchesDuringTheStorm { -1 };

        std::thread hotplugThread ([&]
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();

            while (juce::Time::getMillisecondCounterHiRes() - start < stormMs)
            {
                // Called from this thread, as a hot-plug callback would be, and not from the
                // message thread. The accessor creates no manager here; without one the round is
                // skipped. With 5 ms between rounds the storm has at most about 300 notifications.
                if (auto* manager = VynLibUSBManagerTestAccess::getInstanceWithoutCreating())
                    manager->notifyListeners (Manager::devicesChanged);

                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }

            // Stored before stormOver is set, so whoever sees the storm over also sees the final
            // count.
            searchesDuringTheStorm = searches();
            stormOver = true;
        });

        // The guard only catches a hang.
        const auto ms = millisecondsUntil ([&] { return searches() > before || stormOver; }, 30000);
        // The message loop must keep running until the storm ends. Going straight to join() would
        // block the message thread, and the searches that depend on it could not be made.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return stormOver.load(); }, 30000));
        hotplugThread.join();

        ASSERT_GE (ms, 0);
        // The time measured above cannot prove this, since that wait also ends when the storm
        // does. The count taken on the storm's own thread can.
        EXPECT_GT (searchesDuringTheStorm.load(), before) << "no search while changes kept coming";

        // Not at once either: the changes were given time to settle.
        EXPECT_GE (ms, UpdateSession::deviceSettleMs);
    }

    TEST_F (UpdateSessionTest, ADeviceThatStaysUnopenableIsReportedAfterItsWaitForUdev)
    {
        loadImage();
        auto d = device.plug();
        // Set before the notification, so the search it causes already meets a device that cannot
        // be opened.
        d->setOpenFails (true);
        AnsweringDevice::notify (Manager::deviceArrived);

        // No second report comes (no udev rule): the device is reported as it is, without a version.
        const auto ms = millisecondsUntil ([&] { return recorder.reports.size() == 2; }, 10 * UpdateSession::unopenedDeviceWaitMs);
        // A negative value means that the second report did not come within ten times the wait,
        // which is the upper bound of this test.
        ASSERT_GE (ms, 0);
        EXPECT_GE (ms, UpdateSession::unopenedDeviceWaitMs - 50);
        EXPECT_EQ (recorder.lastReport(), shown (""));
        // The text of the report is the same as for a device that opened but never answered. Only
        // opened tells the two apart, and the test after this one expects true.
        EXPECT_FALSE (recorder.reports.back()[0].opened);
    }

    TEST_F (UpdateSessionTest, ADeviceThatNeverAnswersIsReportedAfterTheVersionQuestionsTimeOut)
    {
        device.plug ("");
        ASSERT_TRUE (session->loadImage (image.getFullPathName()));
        session->refreshDevices();

        const auto ms = millisecondsUntil ([&] { return ! recorder.reports.empty(); }, 10 * VersionRequestLayout::replyTimeoutMs);
        ASSERT_GE (ms, 0);
        // The clock starts after refreshDevices() has returned, when the question may already be
        // running, hence the 50 ms of slack. With a time-out of 500 ms, anything from 450 ms up to
        // the guard of 5000 ms passes.
        EXPECT_GE (ms, VersionRequestLayout::replyTimeoutMs - 50);
        EXPECT_EQ (recorder.lastReport(), shown (""));
        EXPECT_TRUE (recorder.reports.back()[0].opened);
    }

    //==============================================================================
    TEST_F (UpdateSessionTest, StartUpdateWaitsForTheAnswerBeforeTheTransferOpensTheDevice)
    {
        auto d = device.plug();
        loadImage();
        device.holdReplies();
        session->refreshDevices();
        ASSERT_TRUE (session->isAskingDeviceVersion());

        // Gives a transfer that did not wait ample time to write while the answer is held.
        std::atomic<size_t> reportsWhileAsked { 0 };
        // The release has to come from another thread, because startUpdate() keeps this one until
        // the question is over.
        std::thread releaser ([&]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
            // Counted before the release, so nothing that the transfer writes after the answer can
            // slip into the number.
            reportsWhileAsked = d->writtenReports().size();
            device.releaseReplies();
        });

        ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session));
        releaser.join();

        // Only the version requests reached the device before the answer was taken in.
        EXPECT_EQ (reportsWhileAsked.load(), (size_t) device.versionRequests());
        EXPECT_FALSE (session->isAskingDeviceVersion());
        // Both conditions are needed: the ended event can be delivered while the transfer's thread
        // is still finishing, and isTransferRunning() stays true until that is over. The other
        // tests wait in the same way.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.endedEvents() == 1 && ! session->isTransferRunning(); }, 10000));
        EXPECT_EQ (recorder.events[recorder.events.size() - 1], "ended 0");
    }

    TEST_F (UpdateSessionTest, ATransferReportsItsStepsAndEveryBlockOnTheMessageThread)
    {
        auto d = device.plug();
        loadImage();

        ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session));
        EXPECT_TRUE (session->isTransferRunning());
        EXPECT_FALSE (UpdateSessionTestAccess::startUpdate (*session));     // one transfer at a time

        // Waits for the event alone, without isTransferRunning(), so that the search further down
        // may meet a thread that has not quite ended.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.endedEvents() == 1; }, 10000));
        const auto path = juce::String (AnsweringDevice::devicePath);
        // The first entry is from loadImage(). The progress "0/2" comes before "writing", whose
        // number is the count of blocks, and each of the two blocks then reports once when it is
        // written.
        EXPECT_EQ (recorder.events.joinIntoString (","),
                   "devices,started " + path + ",0/2,writing " + path + " 2,1/2,2/2,ended 0");
        EXPECT_FALSE (recorder.offTheMessageThread);
        EXPECT_EQ (d->flash().size(), (size_t) (2 * blockSize));

        // The search after the transfer waits for its thread to end, then finds the device.
        const auto reportsBefore = recorder.reports.size();
        session->refreshDevices();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.reports.size() > reportsBefore; }));
        EXPECT_FALSE (session->isTransferRunning());
        EXPECT_EQ (recorder.lastReport(), shown ("1.0.3"));
    }

    TEST_F (UpdateSessionTest, AFailedTransferReportsItsReasonAndSendsNothingItShouldNot)
    {
        // The script makes the device misbehave, failure is the reason the engine must give, and
        // anyFlash says whether firmware may have reached the device by then.
        struct Case { const char* what; std::function<void (vhid::Device&)> script; Failure failure; bool anyFlash; };

        // A failed open is told apart by its errno: EACCES is a missing permission, ENOENT a
        // device that cannot be opened. The two others open normally and fail at a later write,
        // when part of the image is already in the flash.
        const Case cases[] =
        {
            { "no permission", [] (vhid::Device& d) { d.setOpenFails (true, EACCES); }, Failure::noPermission, false },
            { "gone",          [] (vhid::Device& d) { d.setOpenFails (true, ENOENT); }, Failure::cannotOpen,   false },
            { "unplugged",     [] (vhid::Device& d) { d.unplugAtWrite (12); },          Failure::unplugged,    true  },
            { "stalled",       [] (vhid::Device& d) { d.failWritesFrom (12); },         Failure::writeFailed,  true  },
        };

        for (const auto& k : cases)
        {
            SCOPED_TRACE (k.what);
            vhid::Bus::get().reset();
            // Assigning a fresh value empties the recorder but keeps the object the session has as
            // its listener. Without it, loadImage() would not wait for the new device and the
            // ended events of earlier cases would be counted.
            recorder = {};
            auto d = device.plug();
            loadImage();
            // Applied after loadImage(), because its version question still needs a device that
            // opens and answers.
            k.script (*d);

            ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session));
            ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.endedEvents() == 1 && ! session->isTransferRunning(); }, 10000));
            EXPECT_EQ (recorder.events[recorder.events.size() - 1], "ended " + juce::String ((int) k.failure));
            EXPECT_EQ (recorder.failures.back(), k.failure);
            EXPECT_EQ (! d->flash().empty(), k.anyFlash);
            // A failed transfer gives its handle back in every case, also when the device
            // disappeared while it was open.
            EXPECT_EQ (vhid::Bus::get().openHandles(), 0);
        }
    }

    //==============================================================================
    /** What happens to the chosen file once the transfer has started. */
    TEST_F (UpdateSessionTest, AFileChangedDuringTheTransferChangesNothingTheDeviceReceives)
    {
        constexpr int numBlocks = 40;
        juce::MemoryBlock payload ((size_t) numBlocks * blockSize);

        // The quotient shifts the pattern by one in each block, so blocks differ from their
        // neighbours even when blockSize is a multiple of 256. Byte 1 is 7, and the first byte of
        // block 1 is 7 * blockSize + 1, modulo 256. Swapped or repeated blocks thus show in the
        // comparison.
        for (size_t i = 0; i < payload.getSize(); ++i)
            payload[i] = (char) (uint8_t) (i * 7 + i / blockSize);

        struct Case { const char* what; std::function<void (const juce::File&)> change; };

        const Case cases[] =
        {
            { "deleted",    [] (const juce::File& f) { ASSERT_TRUE (f.deleteFile()); } },
            { "truncated",  [] (const juce::File& f) { std::filesystem::resize_file (f.getFullPathName().toStdString(), 1000); } },
            { "rewritten",  [] (const juce::File& f)
                            {
                                // In place, same size: another image's bytes over this one's.
                                juce::FileOutputStream out (f);
                                ASSERT_TRUE (out.openedOk());
                                // A FileOutputStream on an existing file starts at its end, so
                                // without this the new bytes would be appended and the old ones
                                // left in place.
                                out.setPosition (0);
                                juce::MemoryBlock other ((size_t) f.getSize(), true);
                                std::memset (other.getData(), 0x5a, other.getSize());
                                out.write (other.getData(), other.getSize());
                            } },
        };

        for (const auto& k : cases)
        {
            SCOPED_TRACE (k.what);
            vhid::Bus::get().reset();
            recorder = {};
            auto d = device.plug();
            // Slows each write to 2 ms, so that most of the 40 blocks are still to come when the
            // file is changed.
            d->setWriteDelayMicroseconds (2000);

            // With format 0 the device is not asked for its version, so the write calls counted
            // below are those of the transfer alone.
            const auto file = FirmwareImageBuilder().setFormatVersion (0).setManufacturerName ("VYN").setProductName ("P-1")
                                  .setPayload (payload).writeTo (folder.folder, juce::String (k.what) + ".bin");
            ASSERT_TRUE (session->loadImage (file.getFullPathName()));

            ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session));
            // More than nine writes show that the transfer is well under way; a change made before
            // it started would test something else.
            ASSERT_TRUE (waitUntil ([&] { return d->writeCalls() > 9; }));
            k.change (file);

            ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.endedEvents() == 1 && ! session->isTransferRunning(); }, 20000));
            EXPECT_EQ (recorder.failures.back(), Failure::none);
            // The whole flash is compared, so a single byte taken from the changed file, or a
            // block missing after the truncation, fails the test.
            EXPECT_EQ (d->flash(), vhid::Bytes ((const uint8_t*) payload.getData(),
                                                (const uint8_t*) payload.getData() + payload.getSize()));
        }
    }

    TEST_F (UpdateSessionTest, BytesReadForACheckAreTheOnesWrittenWithoutReadingTheFileAgain)
    {
        auto d = device.plug();
        loadImage();

        auto problem = FirmwareSnapshot::Problem::refused;
        const auto checked = session->readImage (problem);
        ASSERT_NE (checked, nullptr);
        // Rewritten after the check with another payload: the checked bytes go out, not the file's new ones.
        juce::MemoryBlock otherPayload (2 * blockSize);
        // This byte does not occur in the original payload, so even one byte taken from the new
        // file would be found by the count at the end.
        otherPayload.fillWith (0x5a);
        // Written under another name and moved over the image: the path then leads to a different
        // file, unlike the rewriting in place in the test above.
        ASSERT_TRUE (FirmwareImageBuilder().setFormatVersion (2).setOptions (0).setManufacturerName ("VYN").setProductName ("P-1")
                         .setVersionText ("2.0.1").setPayload (otherPayload).writeTo (folder.folder, "other.bin")
                         .moveFileTo (image));
        // Proves that the file on disk really differs now. If it did not, the rest of the test
        // would pass without showing anything.
        ASSERT_NE (juce::SHA256 (image).toHexString(), checked->getSha256());

        ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.endedEvents() == 1 && ! session->isTransferRunning(); }, 10000));
        EXPECT_EQ (recorder.failures.back(), Failure::none);
        // Compares the pointers, not the contents: the transfer used the very snapshot that
        // readImage() handed out, not a second one with equal bytes.
        EXPECT_EQ (session->getLastSnapshot(), checked);

        vhid::Bytes expected (2 * blockSize);
        checked->copyBlock (0, expected.data());
        checked->copyBlock (1, expected.data() + blockSize);
        EXPECT_EQ (d->flash(), expected);
        EXPECT_EQ (std::count (expected.begin(), expected.end(), 0x5a), 0);
    }

    TEST_F (UpdateSessionTest, ASignatureIsCheckedAgainstTheBytesWrittenAndItsSignerRecorded)
    {
        auto d = device.plug();
        const auto historyFile = folder.folder.getChildFile ("history.sqlite");
        session->keepHistory (historyFile, "test");
        // Loaded before the signature exists; admit() further down still finds it, so the
        // signature is looked up at the check and not when the image is loaded.
        loadImage();

        const testing_helpers::MinisignTool minisign (folder.folder);
        const auto keyId = minisign.newKey ("maker");
        ASSERT_TRUE (keyId.isNotEmpty());
        ASSERT_TRUE (minisign.sign ("maker", image, "release 2.0.1"));

        UpdateAdmission::Rules rules;
        rules.trustedKeys = TrustedKeys::load ({ minisign.publicKey ("maker") });
        const auto admitted = session->admit (rules, {}).image;
        ASSERT_EQ (admitted.verdict, UpdateAdmission::ImageVerdict::writable);
        ASSERT_TRUE (admitted.signature.isValid());
        EXPECT_EQ (admitted.signature.keyId, keyId);

        // Rewritten after the check (the same size, another payload): the checked bytes go out,
        // and the file's new ones are caught by the next check.
        juce::MemoryBlock otherPayload (2 * blockSize);
        otherPayload.fillWith (0x5a);
        ASSERT_TRUE (FirmwareImageBuilder().setFormatVersion (2).setOptions (0).setManufacturerName ("VYN").setProductName ("P-1")
                         .setVersionText ("2.0.1").setNotesText ("[en]Fixes.[/en]").setPayload (otherPayload)
                         .writeTo (folder.folder, "other.bin")
                         .moveFileTo (image));

        ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.endedEvents() == 1 && ! session->isTransferRunning(); }, 10000));
        EXPECT_EQ (recorder.failures.back(), Failure::none);
        EXPECT_EQ (d->flash(), vhid::Bytes (2 * blockSize, 0));     // the signed image's payload, all zeros
        EXPECT_EQ (UpdateHistory (historyFile).list()[0].signerKeyId, keyId);
        // The check runs again on a file that no longer matches the bytes already admitted, so the
        // verdict is changed and no longer writable.
        EXPECT_EQ (session->admit (rules, {}).image.verdict, UpdateAdmission::ImageVerdict::changed);
    }

    TEST_F (UpdateSessionTest, APayloadAboveTheBoundIsRefusedWithNothingWritten)
    {
        auto d = device.plug();

        // A payload of one block more than the bound, all of it in the (sparse) file.
        const auto tooLarge = (juce::int64) FirmwareSnapshot::maxPayloadBytes + blockSize;
        const auto file = FirmwareImageBuilder().setFormatVersion (0).setManufacturerName ("VYN").setProductName ("P-1")
                              .setZeroPayload (tooLarge).writeTo (folder.folder, "large.bin");
        ASSERT_TRUE (session->loadImage (file.getFullPathName()));
        // The image loads and its header states the full length, so the refusal below comes from
        // the transfer's bound and not from loading.
        ASSERT_EQ ((juce::int64) session->getImage().getHeader().payloadLength(), tooLarge);

        ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.endedEvents() == 1 && ! session->isTransferRunning(); }, 20000));
        EXPECT_EQ (recorder.failures.back(), Failure::imageTooLarge);
        // A format 0 image asks no version, so an open count of zero means that the transfer gave
        // up before opening the device at all.
        EXPECT_EQ (d->openCount(), 0);
        EXPECT_EQ (d->writeCalls(), 0);
        EXPECT_FALSE (recorder.events.joinIntoString (",").contains ("writing"));
    }

    //==============================================================================
    TEST_F (UpdateSessionTest, EveryTransferIsRecordedItsRowOnDiskBeforeTheFirstReport)
    {
        const auto historyFile = folder.folder.getChildFile ("history.sqlite");
        session->keepHistory (historyFile, "test");

        // Hears each event after the engine: when the device has been opened, before the first report.
        struct FirstReportWatch  : public HID_Write_Thread::Listener
        {
            juce::File file;
            std::shared_ptr<vhid::Device> device;
            juce::String rowBeforeFirstReport;
            size_t writesThen = 0;

            // Events other than flashWriting are ignored, as that one marks the moment when the
            // device is open and no firmware report has been sent.
            void hidWriteEvent (const juce::String& name, const void*, int) override
            {
                if (name != HID_Write_Thread::Events::flashWriting)
                    return;

                // Opens the file through an UpdateHistory of its own, so it sees what is on disk
                // and not what the engine holds in memory. An empty list becomes "none", which
                // differs from the empty string left when the event never came.
                const auto rows = UpdateHistory (file).list();
                rowBeforeFirstReport = rows.isEmpty() ? "none" : rows[0].outcome + " " + rows[0].serial;
                writesThen = device->writtenReports().size();
            }
        } watch;

        // Plugged by hand instead of through the fixture's device, because the row must show a
        // serial number. The path, manufacturer and product are still needed for the device to
        // match the image.
        vhid::DeviceInfo info;
        info.path = AnsweringDevice::devicePath;
        info.manufacturer = L"VYN";
        info.product = L"P-1";
        info.serialNumber = L"SN-42";
        auto d = vhid::Bus::get().plug (info);
        d->setVersionReply (vhid::versionReply ("1.0.3"));
        loadImage();

        watch.file = historyFile;
        watch.device = d;
        UpdateSessionTestAccess::listenAfterEngine (*session, &watch);
        ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.endedEvents() == 1 && ! session->isTransferRunning(); }, 10000));
        // The watch is a local object, so it is taken off the write thread before it goes out of
        // scope and before the second transfer.
        UpdateSessionTestAccess::stopListening (*session, &watch);

        EXPECT_EQ (watch.rowBeforeFirstReport, "writing SN-42");
        EXPECT_EQ (watch.writesThen, (size_t) 1);    // the version question only

        const auto row = UpdateHistory (historyFile).list()[0];
        EXPECT_EQ (row.outcome, "success");
        EXPECT_EQ (row.frontEnd, "test");
        // No ids are set in info above, so these are the defaults of DeviceInfo, written in
        // hexadecimal with a colon between them.
        EXPECT_EQ (row.deviceIds, "9527:c157");
        EXPECT_EQ (row.versionBefore, "1.0.3");
        EXPECT_EQ (row.imageVersion, "2.0.1");
        EXPECT_EQ (row.imagePath, image.getFullPathName());
        EXPECT_EQ (row.imageSha256, session->getLastSnapshot()->getSha256());
        // The file has not changed, so the hash of the snapshot and that of the file on disk
        // agree: the recorded hash covers the whole file, not just its payload.
        EXPECT_EQ (row.imageSha256, juce::SHA256 (image).toHexString());
        EXPECT_EQ (row.blocks, 2);
        EXPECT_EQ (row.blocksWritten, 2);
        EXPECT_FALSE (recorder.events.contains ("not recorded"));

        // A transfer that never opened the device is recorded too.
        d->setOpenFails (true);
        // Without this the ended event of the first transfer would satisfy the wait below at once.
        recorder.events.clear();
        ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.endedEvents() == 1 && ! session->isTransferRunning(); }, 10000));
        // The newest transfer comes first in the list, so index 0 is now the refused one and no
        // longer the successful one.
        const auto refused = UpdateHistory (historyFile).list()[0];
        EXPECT_EQ (refused.outcome, "noPermission");
        EXPECT_EQ (refused.blocksWritten, 0);
    }

    TEST_F (UpdateSessionTest, ASlowTransferSavesItsProgressBetweenTenths)
    {
        const auto historyFile = folder.folder.getChildFile ("history.sqlite");
        session->keepHistory (historyFile, "test");

        // The device takes a report every 5 ms and then stops taking them within block 35,
        // before a tenth of the 400 blocks: the 34 blocks before take 1.5 s at least, more
        // than the longest the record may lag behind.
        constexpr int blocks = 400, heldInBlock = 35, reportDelayUs = 5000;
        constexpr int packets = FirmwareReportLayout::packetsPerBlock;
        // A tenth of 400 blocks is 40, and the device holds in block 35. A save seen during the
        // hold can therefore only come from the time interval.
        static_assert (heldInBlock < blocks / 10, "held before the first tenth");
        // The 34 whole blocks take 34 * packets * 5 ms, that is 170 ms for each packet of a block.
        // This must be at least one and a half intervals, so that a save falls due before the
        // hold.
        static_assert ((heldInBlock - 1) * packets * reportDelayUs / 1000 >= DeviceTransfer::progressSaveIntervalMs * 3 / 2,
                       "the blocks before the hold take longer than the interval");

        // Shared between the write thread, which counts reports and waits here, and the test's
        // thread, which reads the count and opens it. The mutex guards both holding and
        // firmwareReports.
        struct Gate
        {
            // The flag changes under the lock, so a waiter cannot miss it between its check and
            // its wait. A gate once opened stays open, so the second call on leaving the test does
            // no harm.
            void open()
            {
                const std::lock_guard<std::mutex> l (lock);
                holding = false;
                opened.notify_all();
            }

            std::mutex lock;
            std::condition_variable opened;
            bool holding = true;
            int firmwareReports = 0;
        };

        // Shared ownership, because the device's reply handler keeps the gate and the fixture's
        // device outlives the body of the test.
        auto gate = std::make_shared<Gate>();

        // Whatever happens below, the write thread is let go before the engine is stopped.
        struct OpenOnExit { std::shared_ptr<Gate> gate; ~OpenOnExit() { gate->open(); } } openOnExit { gate };

        auto d = device.plug();
        d->setWriteDelayMicroseconds (reportDelayUs);
        d->setReplyHandler ([gate] (const vhid::Bytes& written)
        {
            // The command stands after the report id in byte 0, so the size is checked before byte
            // 1 is read. Version questions are left out, as they would shift the count of firmware
            // reports.
            if (written.size() > 1 && written[1] == FirmwareReportLayout::firmwareCommand && ! vhid::isVersionRequest (written))
            {
                // A unique_lock, because wait_for gives the mutex up while it waits. The test's
                // thread can then read the count although the write thread is still held inside
                // this handler.
                std::unique_lock<std::mutex> l (gate->lock);

                // The last report of block 35 is not taken: hidraw's write blocks. The guard
                // only catches a hang.
                if (++gate->firmwareReports == heldInBlock * packets)
                    gate->opened.wait_for (l, std::chrono::seconds (30), [&] { return ! gate->holding; });
            }

            return vhid::Bytes();
        });

        // Replaces the fixture's image member, which loadImage() reads, so the helper loads these
        // 400 blocks instead of the usual two.
        image = FirmwareImageBuilder().setFormatVersion (0).setManufacturerName ("VYN").setProductName ("P-1")
                    .setZeroPayload (blocks * blockSize).writeTo (folder.folder, "slow.bin");
        loadImage();
        ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session));

        // The guards only catch a hang.
        ASSERT_TRUE (runMessageLoopUntil ([&]
        {
            const std::lock_guard<std::mutex> l (gate->lock);
            // Equality is enough: the write thread stops at exactly this report, so the count
            // cannot run past it between two looks.
            return gate->firmwareReports == heldInBlock * packets;
        }, 60000));

        int saved = 0;
        EXPECT_TRUE (runMessageLoopUntil ([&]
        {
            // Read afresh from the file on each round, since the save is made by the engine at a
            // time of its own. The wait ends with the first row that has blocks in it.
            const auto rows = UpdateHistory (historyFile).list();
            saved = rows.isEmpty() ? 0 : rows[0].blocksWritten;
            return saved > 0;
        }, 10000)) << "nothing saved while the device holds 34 of 400 blocks";

        // What the write thread had counted when it saved, no more than the device has.
        const auto written = (int) UpdateSessionTestAccess::writeThread (*session).getBlocksWritten();
        // Block 35 lacks its last report, so it does not count: 34 blocks are written. The saved
        // number may be smaller, as it is from the moment of the save.
        EXPECT_EQ (written, heldInBlock - 1);
        EXPECT_LE (saved, written);

        // Set before the gate opens, so the remaining 365 blocks go out without the 5 ms for each
        // report.
        d->setWriteDelayMicroseconds (0);
        gate->open();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.endedEvents() == 1 && ! session->isTransferRunning(); }, 30000));

        const auto row = UpdateHistory (historyFile).list()[0];
        EXPECT_EQ (row.outcome, "success");
        EXPECT_EQ (row.blocksWritten, blocks);
        EXPECT_EQ (d->flash().size(), (size_t) (blocks * blockSize));
    }

    TEST_F (UpdateSessionTest, ARecordThatCannotBeKeptLeavesTheUpdateRunningAndIsSaidOnce)
    {
        // A plain file takes the place of the folder the history would need, so the database
        // beneath it cannot be created.
        ASSERT_TRUE (folder.folder.getChildFile ("plain").replaceWithText ("a file, not a folder"));
        session->keepHistory (folder.folder.getChildFile ("plain/history.sqlite"), "test");
        auto d = device.plug();
        loadImage();

        for (int transfer = 0; transfer < 2; ++transfer)
        {
            recorder.events.clear();
            ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session));
            ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.endedEvents() == 1 && ! session->isTransferRunning(); }, 10000));
            EXPECT_EQ (recorder.events[recorder.events.size() - 1], "ended 0");
            // Events are cleared before each transfer, so this looks at one transfer alone: the
            // message comes with the first and is not repeated with the second.
            EXPECT_EQ (recorder.events.contains ("not recorded"), transfer == 0) << transfer;
        }

        // The virtual flash grows by what each transfer writes and does not start again, so two
        // transfers of two blocks leave four.
        EXPECT_EQ (d->flash().size(), (size_t) (2 * 2 * blockSize));    // both transfers went through
    }
}
