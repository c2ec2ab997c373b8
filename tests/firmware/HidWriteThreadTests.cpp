#include "firmware/HID_Write_Thread.h"
#include "devices/HidDeviceLock.h"
#include "inhouse/SystemSleep.h"

#include "FakeLogind.h"
#include "FirmwareImageBuilder.h"
#include "JuceAssertionHook.h"
#include "TestHelpers.h"
#include "VirtualHidBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

using Events = HID_Write_Thread::Events;

using testing_helpers::FirmwareImageBuilder;
using testing_helpers::waitUntil;

namespace
{
    using Layout = FirmwareReportLayout;
    using Failure = HID_Write_Thread::Failure;
    constexpr int blockSize = Layout::blockSize;
    constexpr const char* devicePath = "/dev/hidraw-updater-test";

    /** Bytes that differ from block to block and from report to report. */
    juce::MemoryBlock payloadOf (int size)
    {
        juce::MemoryBlock bytes ((size_t) size);

        for (int i = 0; i < size; ++i)
            bytes[i] = (char) (uint8_t) ((i * 31 + i / blockSize * 7 + 1) & 0xff);

        return bytes;
    }

    /** Lets the tests see the priority the transfer asked for. */
    struct ObservedWriteThread  : public HID_Write_Thread
    {
        using HID_Write_Thread::HID_Write_Thread;
        using HID_Write_Thread::getPriority;
    };

    vhid::Bytes bytesOf (const juce::MemoryBlock& block, size_t start, size_t count)
    {
        auto* data = static_cast<const uint8_t*> (block.getData());
        return vhid::Bytes (data + start, data + start + count);
    }

    //==============================================================================
    /** Records every event with the moment it came and what the world looked like then. */
    struct Recorder  : public HID_Write_Thread::Listener
    {
        struct Event
        {
            juce::String name;
            bool hasData = false;
            int size = 0;
            float progress = -1.0f;
            double atMs = 0;
            bool deviceOpen = false, sleepAllowed = false, inhibitorHeld = false;
            bool onWriteThread = false;
            juce::Thread::Priority priority = juce::Thread::Priority::normal;
            Failure failure = Failure::none;   // what the thread said while sending this event
        };

        std::shared_ptr<vhid::Device> device;
        std::function<void (const Event&)> onEvent;

        void hidWriteEvent (const juce::String& name, const void* data, int size) override
        {
            Event e;
            e.name = name;
            e.hasData = data != nullptr;
            e.size = size;

            if (name == Events::progress && data != nullptr && size == (int) sizeof (float))
                std::memcpy (&e.progress, data, sizeof (float));

            e.atMs = juce::Time::getMillisecondCounterHiRes();
            e.deviceOpen = device != nullptr && device->isOpen();
            e.sleepAllowed = juce::isSystemSleepAllowed();
            e.inhibitorHeld = juce::isHoldingSleepInhibitor();

            if (auto* t = juce::Thread::getCurrentThread())
                e.onWriteThread = t->getThreadName() == "HID_Write_Thread";

            if (auto* t = dynamic_cast<ObservedWriteThread*> (juce::Thread::getCurrentThread()))
                e.priority = t->getPriority();

            if (auto* t = dynamic_cast<HID_Write_Thread*> (juce::Thread::getCurrentThread()))
                e.failure = t->getLastFailure();

            if (onEvent)
                onEvent (e);

            {
                const std::lock_guard<std::mutex> guard (lock);
                events.push_back (e);
            }

            changed.notify_all();
        }

        static bool isFinal (const juce::String& name)
        {
            return name == Events::fail || name == Events::finish;
        }

        /** Waits (with a generous guard against a hung transfer) for the final event. */
        bool waitForFinal (int guardMs = 30000)
        {
            std::unique_lock<std::mutex> guard (lock);
            return changed.wait_for (guard, std::chrono::milliseconds (guardMs), [this]
            {
                return std::any_of (events.begin(), events.end(), [] (auto& e) { return isFinal (e.name); });
            });
        }

        bool waitForEvents (size_t count, int guardMs = 30000)
        {
            std::unique_lock<std::mutex> guard (lock);
            return changed.wait_for (guard, std::chrono::milliseconds (guardMs), [&] { return events.size() >= count; });
        }

        std::vector<Event> all() const
        {
            const std::lock_guard<std::mutex> guard (lock);
            return events;
        }

        juce::StringArray names() const
        {
            juce::StringArray result;

            for (auto& e : all())
                result.add (e.name);

            return result;
        }

        std::vector<float> progress() const
        {
            std::vector<float> result;

            for (auto& e : all())
                if (e.name == Events::progress)
                    result.push_back (e.progress);

            return result;
        }

        int finalEvents() const
        {
            int n = 0;

            for (auto& e : all())
                n += isFinal (e.name) ? 1 : 0;

            return n;
        }

        void clear()
        {
            const std::lock_guard<std::mutex> guard (lock);
            events.clear();
        }

        mutable std::mutex lock;
        std::condition_variable changed;
        std::vector<Event> events;
    };

    juce::StringArray namesWithProgress (int progressEvents, const char* last)
    {
        juce::StringArray names { Events::start, Events::progress, Events::flashWriting };

        for (int i = 0; i < progressEvents; ++i)
            names.add (Events::progress);

        names.add (last);
        return names;
    }
}

//==============================================================================
class HidWriteThreadTest  : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::allowSystemSleep (true);
        ASSERT_TRUE (logind.isRunning()) << "dbus-daemon is needed to stand in for logind";

        plugNewDevice();
        thread.addListener (&recorder);
    }

    /** Unplugs every device and plugs a new one with nothing scripted at devicePath, which the
        recorder watches from now on; forgets the events recorded so far.
    */
    void plugNewDevice()
    {
        vhid::Bus::get().reset();
        device = vhid::Bus::get().plug (vhid::usbDevice (devicePath, 0x9527, 0xC157, L"VYN", L"Tarragon"));
        recorder.device = device;
        recorder.clear();
    }

    void TearDown() override
    {
        thread.removeListener (&recorder);
        thread.stopThread (HID_Write_Thread::stopTimeoutMs);
        vhid::Bus::get().reset();
    }

    /** Loads an image built from this builder; the payload is remembered for comparisons. */
    void load (FirmwareImageBuilder builder)
    {
        file = builder.writeTo (folder.folder);
        ASSERT_TRUE (file.existsAsFile());
        image.load (file.getFullPathName());
    }

    void loadPayload (const juce::MemoryBlock& bytes, juce::String product = "P-1", juce::String maker = "VYN")
    {
        payload = bytes;
        load (FirmwareImageBuilder().setProductName (product).setManufacturerName (maker).setPayload (bytes));
        ASSERT_TRUE (image.isValid());
    }

    void start (const juce::String& path = devicePath)
    {
        thread.setDevicePath (path);
        thread.startUpdate();
    }

    /** Runs one transfer to its end. */
    void transfer (const juce::String& path = devicePath)
    {
        start (path);
        ASSERT_TRUE (recorder.waitForFinal());
        ASSERT_TRUE (thread.waitForThreadToExit (10000));
    }

    /** What every ending must leave behind, whatever the outcome. */
    void expectCleanEnd (const char* finalName, Failure failure = Failure::none)
    {
        const auto events = recorder.all();
        ASSERT_FALSE (events.empty());
        EXPECT_EQ (recorder.finalEvents(), 1);
        EXPECT_EQ (events.back().name, juce::String (finalName));

        // The reason is readable by the time the final event arrives.
        EXPECT_EQ (events.back().failure, failure);

        // Closed and released before the final event is sent, and still so afterwards.
        EXPECT_FALSE (events.back().deviceOpen);
        EXPECT_TRUE (events.back().sleepAllowed);
        EXPECT_FALSE (events.back().inhibitorHeld);
        EXPECT_EQ (device->openCount(), device->closeCount());
        EXPECT_FALSE (device->isOpen());
        EXPECT_TRUE (juce::isSystemSleepAllowed());
        EXPECT_FALSE (juce::isHoldingSleepInhibitor());
        EXPECT_TRUE (logind.waitForRelease());
        EXPECT_EQ (logind.locksHeld(), 0);
        EXPECT_FALSE (thread.isThreadRunning());
    }

    /** The transfer was refused before the device was opened, for this reason: nothing reached it. */
    void expectRefusedBeforeOpening (Failure failure = Failure::imageRefused)
    {
        EXPECT_EQ (recorder.names(), juce::StringArray ({ Events::start, Events::progress, Events::fail }));
        EXPECT_EQ (device->openCount(), 0);
        EXPECT_EQ (device->writeCalls(), 0);
        expectCleanEnd (Events::fail, failure);
    }

    vhid::Bytes expectedFlash (size_t wholeBlocks) const
    {
        return bytesOf (payload, 0, wholeBlocks * blockSize);
    }

    testing_helpers::FakeLogind logind;
    testing_helpers::TemporaryFolder folder;
    juce::File file;
    juce::MemoryBlock payload;
    FirmwareFile image;
    ObservedWriteThread thread { &image };
    Recorder recorder;
    std::shared_ptr<vhid::Device> device;
};

TEST_F (HidWriteThreadTest, ThreeBlocksGiveTheDocumentedEventsReportsAndFlash)
{
    loadPayload (payloadOf (1620));
    transfer();

    // Listeners elsewhere (older builds, other front ends) compare the names as these texts.
    EXPECT_EQ (recorder.names(), (juce::StringArray { "StepUpdateStart", "progress", "StepFlashWritting", "progress",
                                                      "progress", "progress", "StepUpdateFinish" }));
    EXPECT_EQ (recorder.progress(), (std::vector<float> { 0.0f, 33.333332f, 66.666664f, 100.0f }));

    for (auto& e : recorder.all())
    {
        SCOPED_TRACE (e.name);
        EXPECT_TRUE (e.onWriteThread);
        EXPECT_EQ (e.priority, juce::Thread::Priority::highest);
        EXPECT_EQ (e.size, e.name == Events::progress ? 4 : 0);
        EXPECT_EQ (e.hasData, e.name == Events::progress);
    }

    const auto reports = device->writtenReports();
    ASSERT_EQ (reports.size(), 27u);
    EXPECT_EQ (device->writeCalls(), 27);

    for (size_t i = 0; i < reports.size(); ++i)
    {
        SCOPED_TRACE ("report " + std::to_string (i));
        const auto& r = reports[i];
        ASSERT_EQ (r.size(), 65u);
        EXPECT_EQ (r[Layout::reportIdOffset], 0x00);
        EXPECT_EQ (r[Layout::commandOffset], 0x01);
        EXPECT_EQ (r[Layout::packetIndexOffset], i % 9);
        EXPECT_EQ (r[3], 0x00);
        EXPECT_EQ (r[4], 0x00);
        EXPECT_EQ (vhid::Bytes (r.begin() + 5, r.end()), bytesOf (payload, i * 60, 60));
    }

    EXPECT_EQ (device->flash(), expectedFlash (3));
    EXPECT_EQ (device->flashModel().malformedReports, 0);

    // The device is open from "StepFlashWritting" on, and the system is kept awake
    // (through logind) while blocks go out.
    for (auto& e : recorder.all())
    {
        if (e.name == Events::flashWriting)
        {
            EXPECT_TRUE (e.deviceOpen);
        }

        if (e.name == Events::progress && e.progress > 0.0f)
        {
            EXPECT_TRUE (e.deviceOpen);
            EXPECT_FALSE (e.sleepAllowed);
            EXPECT_TRUE (e.inhibitorHeld);
        }
    }

    const auto calls = logind.calls();
    ASSERT_EQ (calls.size(), 2u);
    EXPECT_EQ (calls[0].what, "shutdown:sleep:idle");
    EXPECT_EQ (calls[0].who, "VYN Device Updater");
    EXPECT_EQ (calls[0].mode, "block");

    expectCleanEnd (Events::finish);
}

TEST_F (HidWriteThreadTest, OnlyWholeBlocksOfThePayloadAreSent)
{
    struct Case { int payloadSize; size_t blocks; std::vector<float> progress; };

    const Case cases[] =
    {
        { 540,  1, { 0.0f, 100.0f } },
        { 1000, 1, { 0.0f, 100.0f } },                 // the last 460 bytes stay behind
        { 1080, 2, { 0.0f, 50.0f, 100.0f } },          // ends the file: the third read gives 0
        { 1620, 3, { 0.0f, 33.333332f, 66.666664f, 100.0f } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE ("payload " + std::to_string (c.payloadSize));
        plugNewDevice();

        loadPayload (payloadOf (c.payloadSize));
        transfer();

        EXPECT_EQ (recorder.progress(), c.progress);
        EXPECT_EQ (device->writeCalls(), (int) c.blocks * 9);
        EXPECT_EQ (device->flash(), expectedFlash (c.blocks));
        expectCleanEnd (Events::finish);
    }
}

TEST_F (HidWriteThreadTest, WhereTheFileEndsDecidesWhatIsSentAndTheOutcome)
{
    // The header promises the payload; the file may hold more (never sent) or end inside the
    // last block (sent padded with zeros). A file that ends before the last block is refused
    // before anything is sent (below).
    struct Case
    {
        const char* what;
        int payloadSize;
        std::function<void (FirmwareImageBuilder&)> shape;
        std::vector<float> progress;
        int writeCalls;
        size_t wholeBlocks, tailBytes;   // the flash: whole payload blocks, then a tail padded to a block
        const char* finalEvent;
    };

    const Case cases[] =
    {
        { "700 bytes after the payload", 1080,
          [] (FirmwareImageBuilder& b) { b.patch (b.getPayloadPosition() + 1080, juce::MemoryBlock (700, true)); },
          { 0.0f, 50.0f, 100.0f }, 18, 2, 0, Events::finish },
        { "ends 100 bytes into the last block", 1080,
          [] (FirmwareImageBuilder& b) { b.truncateTo (b.getPayloadPosition() + 540 + 100); },
          { 0.0f, 50.0f, 100.0f }, 18, 1, 100, Events::finish },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        plugNewDevice();

        payload = payloadOf (c.payloadSize);
        FirmwareImageBuilder builder;
        builder.setPayload (payload);
        c.shape (builder);
        load (builder);
        ASSERT_TRUE (image.isValid());

        transfer();

        auto expected = expectedFlash (c.wholeBlocks);

        if (c.tailBytes > 0)
        {
            const auto tail = bytesOf (payload, c.wholeBlocks * blockSize, c.tailBytes);
            expected.insert (expected.end(), tail.begin(), tail.end());
            expected.resize ((c.wholeBlocks + 1) * blockSize, 0);
        }

        EXPECT_EQ (recorder.names(), namesWithProgress ((int) c.progress.size() - 1, c.finalEvent));
        EXPECT_EQ (recorder.progress(), c.progress);
        EXPECT_EQ (device->writeCalls(), c.writeCalls);
        EXPECT_EQ (device->flash(), expected);
        expectCleanEnd (c.finalEvent);
    }
}

TEST_F (HidWriteThreadTest, AFileEndingBeforeTheLastBlockIsRefusedBeforeAnythingIsSent)
{
    // The header promises three blocks; the file holds fewer. The device must not get a
    // partial image: the transfer finds out before it opens the device.
    struct Case { const char* what; int payloadBytesInFile; };
    const Case cases[] =
    {
        { "one block of three",                  540 },
        { "inside the second block of three",    540 + 100 },
        { "two whole blocks, nothing of the third", 1080 },
    };

    payload = payloadOf (1620);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        recorder.clear();
        FirmwareImageBuilder builder;
        builder.setPayload (payload);
        builder.truncateTo (builder.getPayloadPosition() + c.payloadBytesInFile);
        load (builder);
        ASSERT_TRUE (image.isValid());

        transfer();

        expectRefusedBeforeOpening (Failure::imageIncomplete);
    }

    // One byte of the third block is enough: the rest of it is sent as zeros.
    recorder.clear();
    FirmwareImageBuilder builder;
    builder.setPayload (payload);
    builder.truncateTo (builder.getPayloadPosition() + 1081);
    load (builder);
    transfer();

    auto expected = expectedFlash (2);
    expected.push_back (bytesOf (payload, 1080, 1)[0]);
    expected.resize (1620, 0);
    EXPECT_EQ (device->flash(), expected);
    expectCleanEnd (Events::finish);
}

TEST_F (HidWriteThreadTest, AFileChangedAfterItWasCheckedIsRefusedBeforeAnythingIsSent)
{
    // A file that is gone is missing; any other change makes it another image.
    struct Case { const char* what; std::function<void (const juce::File&)> change; Failure failure = Failure::imageChanged; };

    const Case cases[] =
    {
        { "rewritten in place, same size", [] (const juce::File& f)
            {
                std::fstream stream (f.getFullPathName().toStdString(), std::ios::in | std::ios::out | std::ios::binary);
                stream.seekp (-1, std::ios::end);
                stream.put ('x');
                stream.close();
                ASSERT_FALSE (stream.fail());
                // The change may fall into the same clock tick as the load; a later time
                // stands for it, as a copy tool or a slower machine would give.
                f.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (5));
            } },
        { "grown", [] (const juce::File& f) { ASSERT_TRUE (f.appendData ("more", 4)); } },
        { "cut short inside the last block", [] (const juce::File& f)
            {
                std::filesystem::resize_file (f.getFullPathName().toStdString(), (uintmax_t) f.getSize() - 10);
            } },
        { "cut in half", [] (const juce::File& f)
            {
                std::filesystem::resize_file (f.getFullPathName().toStdString(), (uintmax_t) f.getSize() / 2);
            }, Failure::imageIncomplete },
        { "replaced by a copy of itself", [] (const juce::File& f)
            {
                const auto copy = f.getSiblingFile ("copy.bin");
                ASSERT_TRUE (f.copyFileTo (copy));
                ASSERT_TRUE (copy.moveFileTo (f));
            } },
        { "deleted", [] (const juce::File& f) { ASSERT_TRUE (f.deleteFile()); }, Failure::imageMissing },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        recorder.clear();
        loadPayload (payloadOf (1620));
        c.change (file);

        transfer();

        expectRefusedBeforeOpening (c.failure);
    }

    // Checked again (as a language change does), the same file is accepted.
    recorder.clear();
    loadPayload (payloadOf (1620));
    ASSERT_TRUE (file.appendData ("more", 4));
    ASSERT_TRUE (image.parse());
    transfer();
    EXPECT_EQ (device->flash(), expectedFlash (3));
    expectCleanEnd (Events::finish);
}

TEST_F (HidWriteThreadTest, AFileCutShortWhileWritingChangesNothingThatIsSent)
{
    // Cut after the first block has gone out: the bytes were read before the device was opened.
    loadPayload (payloadOf (1620));
    const auto cutAt = FirmwareImageBuilder().setPayload (payload).getPayloadPosition() + 540 + 100;

    recorder.onEvent = [&] (const Recorder::Event& e)
    {
        if (e.name == Events::progress && e.progress > 0.0f && e.progress < 50.0f)
            std::filesystem::resize_file (file.getFullPathName().toStdString(), (uintmax_t) cutAt);
    };

    transfer();

    EXPECT_EQ (recorder.names(), namesWithProgress (3, Events::finish));
    EXPECT_EQ (device->writeCalls(), 27);
    EXPECT_EQ (device->flash(), expectedFlash (3));
    expectCleanEnd (Events::finish);
}

TEST_F (HidWriteThreadTest, ATransferThatWritesNothingFails)
{
    struct Case { const char* what; FirmwareImageBuilder builder; Failure failure = Failure::imageRefused; };

    std::vector<Case> cases;
    cases.push_back ({ "invalid image", FirmwareImageBuilder().setMagic ("VYN DFX").setPayload (payloadOf (1080)) });
    cases.push_back ({ "payload shorter than a block", FirmwareImageBuilder().setPayload (payloadOf (539)) });
    cases.push_back ({ "empty payload", FirmwareImageBuilder() });
    cases.push_back ({ "payload past the end of the file", FirmwareImageBuilder().setPayload (payloadOf (1080)).overridePayloadOffset (1 << 20),
                       Failure::imageIncomplete });
    cases.push_back ({ "negative payload offset", FirmwareImageBuilder().setPayload (payloadOf (1080)).overridePayloadOffset (-4) });
    {
        FirmwareImageBuilder b;
        b.setPayload (payloadOf (1080));
        b.truncateTo (b.getPayloadPosition());
        cases.push_back ({ "file ends where the payload starts", b, Failure::imageIncomplete });
    }

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        recorder.clear();
        device->queueInput ({ 1, 2, 3 });
        load (c.builder);

        transfer();

        expectRefusedBeforeOpening (c.failure);
        EXPECT_TRUE (device->flash().empty());
    }
}

TEST_F (HidWriteThreadTest, ADeviceThatCannotBeOpenedFailsWithoutTouchingSleep)
{
    loadPayload (payloadOf (1080));

    struct Case { const char* what; std::function<void()> arrange; Failure failure; };
    const Case cases[] =
    {
        { "unplugged before the start", [&] { vhid::Bus::get().unplug (devicePath); },       Failure::cannotOpen },
        { "no access to the node",      [&] { device->setOpenFails (true, EACCES); },          Failure::noPermission },
        { "not permitted",              [&] { device->setOpenFails (true, EPERM); },           Failure::noPermission },
        { "another open error",         [&] { device->setOpenFails (true, EIO); },             Failure::cannotOpen },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        plugNewDevice();
        c.arrange();

        transfer();

        EXPECT_EQ (recorder.names(), juce::StringArray ({ Events::start, Events::progress, Events::fail }));
        EXPECT_EQ (device->openCount(), 0);
        EXPECT_EQ (device->writeCalls(), 0);
        expectCleanEnd (Events::fail, c.failure);
    }

    EXPECT_TRUE (logind.calls().empty());
}

TEST_F (HidWriteThreadTest, AFinishedTransferClearsTheReasonOfAnEarlierFailure)
{
    loadPayload (payloadOf (1080));
    device->setOpenFails (true);
    transfer();
    EXPECT_EQ (thread.getLastFailure(), Failure::noPermission);

    device->setOpenFails (false);
    recorder.clear();
    transfer();

    EXPECT_EQ (thread.getLastFailure(), Failure::none);
    expectCleanEnd (Events::finish);
}

TEST_F (HidWriteThreadTest, AReportIsTriedFiveTimes)
{
    loadPayload (payloadOf (1620));

    // Four failures of the very first report: the fifth attempt goes through.
    device->failNextWrites (4);
    transfer();

    EXPECT_EQ (device->writeCalls(), 27 + 4);
    EXPECT_EQ (device->flash(), expectedFlash (3));
    EXPECT_EQ (device->flashModel().malformedReports, 0);
    expectCleanEnd (Events::finish);
}

TEST_F (HidWriteThreadTest, AReportThatDoesNotGoThroughEndsTheTransferWithItsCause)
{
    // A device that refuses reports, one that no longer reads its endpoint (every write
    // blocks until a timeout fails it, as hidraw's does), and one unplugged at the first, a
    // middle and the last report: each is told apart by its cause.
    struct Case
    {
        const char* what;
        std::function<void (vhid::Device&)> arrange;
        int progressEvents, writeCalls, reportsWritten;
        Failure failure;
    };

    const Case cases[] =
    {
        { "five failures of the second block's first report", [] (vhid::Device& d) { d.failWritesFrom (9); },
          1, 9 + 5, 9, Failure::writeFailed },
        { "no longer read from the second block on",
          [] (vhid::Device& d) { d.blockWritesFrom (9, HID_Write_Thread::stalledWriteMs + 100); },
          1, 9 + 5, 9, Failure::stalled },
        { "unplugged at the first report",  [] (vhid::Device& d) { d.unplugAtWrite (0); },  0, 0 + 5,  0,  Failure::unplugged },
        { "unplugged at a middle report",   [] (vhid::Device& d) { d.unplugAtWrite (13); }, 1, 13 + 5, 13, Failure::unplugged },
        { "unplugged at the last report",   [] (vhid::Device& d) { d.unplugAtWrite (26); }, 2, 26 + 5, 26, Failure::unplugged },
    };

    loadPayload (payloadOf (1620));

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        plugNewDevice();
        c.arrange (*device);

        transfer();

        EXPECT_EQ (recorder.names(), namesWithProgress (c.progressEvents, Events::fail));
        EXPECT_EQ (device->writeCalls(), c.writeCalls);
        EXPECT_EQ ((int) device->writtenReports().size(), c.reportsWritten);

        // Whole blocks that went out are in the flash.
        if (c.reportsWritten > 0 && c.reportsWritten % 9 == 0)
        {
            EXPECT_EQ (device->flash(), expectedFlash ((size_t) c.reportsWritten / 9));
        }

        expectCleanEnd (Events::fail, c.failure);
    }
}

TEST_F (HidWriteThreadTest, PendingInputIsEmptiedBeforeWritingOnlyAndBlockingModeRestored)
{
    loadPayload (payloadOf (1080));

    for (uint8_t i = 0; i < 5; ++i)
        device->queueInput ({ i, 0x55 });

    // The device answers every report; those answers must stay unread.
    device->setReplyHandler ([] (const vhid::Bytes&) { return vhid::Bytes { 0xAA }; });

    transfer();

    EXPECT_EQ (device->pendingInput(), 18u);
    EXPECT_FALSE (device->isNonBlocking());
    expectCleanEnd (Events::finish);
}

TEST_F (HidWriteThreadTest, TheSameObjectRunsOneTransferAfterAnother)
{
    loadPayload (payloadOf (1080));
    transfer();
    expectCleanEnd (Events::finish);

    recorder.clear();
    transfer();
    expectCleanEnd (Events::finish);

    EXPECT_EQ (recorder.names(), namesWithProgress (2, Events::finish));
    EXPECT_EQ (device->openCount(), 2);
    EXPECT_EQ (device->writeCalls(), 36);
    EXPECT_EQ (logind.calls().size(), 4u);
}

//==============================================================================
TEST_F (HidWriteThreadTest, TheTarragonByVynPausesFiveSecondsAfterItsSecondBlockOnly)
{
    loadPayload (payloadOf (4 * blockSize), "Tarragon", "VYN");
    transfer();

    EXPECT_TRUE (thread.pausesAfterSecondBlock());
    EXPECT_EQ (device->flash(), expectedFlash (4));

    std::vector<double> at;

    for (auto& e : recorder.all())
        if (e.name == Events::progress)
            at.push_back (e.atMs);

    ASSERT_EQ (at.size(), 5u);   // 0, 25, 50, 75, 100

    // The pause falls between the second block's "progress" and the third's, and nowhere else.
    // A block without the pause takes milliseconds, so a gap as long as the pause is one.
    EXPECT_LT (at[1] - at[0], 5000.0);
    EXPECT_GE (at[2] - at[1], 5000.0);
    EXPECT_LT (at[2] - at[1], 10 * 5000.0);      // only against hanging
    EXPECT_LT (at[3] - at[2], 5000.0);
    EXPECT_LT (at[4] - at[3], 5000.0);
    expectCleanEnd (Events::finish);
}

TEST_F (HidWriteThreadTest, OnlyTheExactTarragonByVynPauses)
{
    struct Case { const char* product; const char* maker; };
    const Case cases[] = { { "Tarragon", "Acme" }, { "tarragon", "VYN" }, { "Tarragon", "vyn" }, { "Tarragon ", "VYN" } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.product) + " by " + c.maker);
        recorder.clear();
        loadPayload (payloadOf (3 * blockSize), c.product, c.maker);

        transfer();

        EXPECT_FALSE (thread.pausesAfterSecondBlock());
        // Three blocks take milliseconds; only the pause would make them take five seconds.
        const auto events = recorder.all();
        EXPECT_LT (events.back().atMs - events.front().atMs, 5000.0);
        expectCleanEnd (Events::finish);
    }
}

TEST_F (HidWriteThreadTest, AStopDuringTheTarragonPauseEndsItWithoutWritingMore)
{
    loadPayload (payloadOf (4 * blockSize), "Tarragon", "VYN");
    start();

    // The pause follows the 18th report at once.
    ASSERT_TRUE (waitUntil ([&] { return device->writeCalls() >= 18; }));

    EXPECT_TRUE (thread.stopThread (HID_Write_Thread::stopTimeoutMs));   // not killed by force
    ASSERT_TRUE (recorder.waitForFinal (0));

    EXPECT_EQ (device->writeCalls(), 18);
    EXPECT_EQ (recorder.names().joinIntoString (","), namesWithProgress (2, Events::fail).joinIntoString (","));
    expectCleanEnd (Events::fail, Failure::stopped);
}

//==============================================================================
TEST_F (HidWriteThreadTest, TheFinishWaitComesAfterTheDeviceIsClosedAndLastsItsSeconds)
{
    // From the last "progress" to "StepUpdateFinish": at least the options' seconds; a
    // negative value (a damaged block) is no wait, and never an endless one. The upper bounds
    // only guard against hanging: ten times the one-second wait.
    struct Case { int seconds; double atLeastMs, lessThanMs; };
    const Case cases[] = { { 1, 1000.0, 10000.0 }, { 0, 0.0, 10000.0 }, { -1, 0.0, 10000.0 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE ("finish wait " + std::to_string (c.seconds));
        recorder.clear();
        payload = payloadOf (1080);
        load (FirmwareImageBuilder().setFormatVersion (2).setOptions (c.seconds).setPayload (payload));
        ASSERT_EQ (image.getOptions().finishWaitSeconds(), c.seconds);

        start();
        ASSERT_TRUE (recorder.waitForEvents (5));   // up to "progress" 100
        ASSERT_TRUE (recorder.waitForFinal());
        ASSERT_TRUE (thread.waitForThreadToExit (10000));

        const auto events = recorder.all();
        ASSERT_GE (events.size(), 2u);
        const auto& lastProgress = events[events.size() - 2];
        EXPECT_EQ (lastProgress.name, Events::progress);
        EXPECT_GE (events.back().atMs - lastProgress.atMs, c.atLeastMs);
        EXPECT_LT (events.back().atMs - lastProgress.atMs, c.lessThanMs);

        EXPECT_EQ (recorder.names(), namesWithProgress (2, Events::finish));
        expectCleanEnd (Events::finish);
    }
}

TEST_F (HidWriteThreadTest, AStopDuringTheFinishWaitStillReportsTheFinish)
{
    payload = payloadOf (1080);
    load (FirmwareImageBuilder().setFormatVersion (2).setOptions (15).setPayload (payload));
    ASSERT_EQ (image.getOptions().finishWaitSeconds(), 15);

    start();
    ASSERT_TRUE (recorder.waitForEvents (5));   // up to "progress" 100

    // The device is closed and sleep allowed before the wait, not after it: seen here while
    // the 15 s wait still runs.
    ASSERT_TRUE (waitUntil ([&] { return ! device->isOpen() && juce::isSystemSleepAllowed(); }));
    EXPECT_EQ (recorder.finalEvents(), 0);

    // The device has every block and is closed; the stop cuts the 15 s wait short.
    EXPECT_TRUE (thread.stopThread (HID_Write_Thread::stopTimeoutMs));
    ASSERT_TRUE (recorder.waitForFinal (0));

    // Milliseconds after the stop; without it, the whole 15 s wait.
    const auto events = recorder.all();
    EXPECT_LT (events.back().atMs - events[events.size() - 2].atMs, 15000.0);
    EXPECT_EQ (recorder.names(), namesWithProgress (2, Events::finish));
    EXPECT_EQ (device->flash(), expectedFlash (2));
    EXPECT_TRUE (thread.wasFinishWaitCut());
    expectCleanEnd (Events::finish);
}

TEST_F (HidWriteThreadTest, AnEndlessFinishWaitIsKeptAtTenMinutesAndACutEndsItWithoutStoppingTheWrite)
{
    // A cut asked for while the blocks are still being written ends only the wait after them.
    payload = payloadOf (1080);
    load (FirmwareImageBuilder().setFormatVersion (2).setOptions (INT32_MAX).setPayload (payload));
    EXPECT_EQ (image.getOptions().effectiveFinishWaitSeconds(), 600);

    device->setWriteDelayMicroseconds (200000);
    start();
    ASSERT_TRUE (recorder.waitForEvents (3));   // writing has begun
    thread.cutFinishWait();

    ASSERT_TRUE (recorder.waitForFinal());
    ASSERT_TRUE (thread.waitForThreadToExit (10000));
    EXPECT_EQ (recorder.names(), namesWithProgress (2, Events::finish));
    EXPECT_EQ (device->flash(), expectedFlash (2));
    EXPECT_TRUE (thread.wasFinishWaitCut());
    expectCleanEnd (Events::finish);
}

//==============================================================================
TEST_F (HidWriteThreadTest, AStopDuringTheBlockLoopIsHonouredBetweenReports)
{
    loadPayload (payloadOf (3 * blockSize));

    // Asked from the write thread itself right after the first block: exactly nine reports go out.
    recorder.onEvent = [this] (const Recorder::Event& e)
    {
        if (e.name == Events::progress && e.progress > 0.0f)
            thread.signalThreadShouldExit();
    };

    transfer();

    EXPECT_EQ (recorder.names(), namesWithProgress (1, Events::fail));
    EXPECT_EQ (device->writeCalls(), 9);
    EXPECT_EQ (device->flash(), expectedFlash (1));
    expectCleanEnd (Events::fail, Failure::stopped);
}

TEST_F (HidWriteThreadTest, DestroyingTheThreadMidTransferClosesTheDevice)
{
    loadPayload (payloadOf (200 * blockSize));
    device->setWriteDelayMicroseconds (1000);

    auto writer = std::make_unique<HID_Write_Thread> (&image);
    writer->addListener (&recorder);
    writer->setDevicePath (devicePath);
    writer->startUpdate();

    ASSERT_TRUE (waitUntil ([&] { return device->writeCalls() >= 30; }));

    // Stops by itself within the stop timeout: a thread JUCE has to kill by force raises a
    // JUCE assertion, which fails the test, and could not send its final event.
    writer.reset();

    EXPECT_LT (device->writeCalls(), 200 * 9);
    EXPECT_EQ (device->flashModel().malformedReports, 0);
    expectCleanEnd (Events::fail, Failure::stopped);
}

TEST_F (HidWriteThreadTest, AStopWhileAWriteIsBlockedWaitsForItAndClosesTheDevice)
{
    // A device that stops taking reports after the first block: each write then blocks until
    // the kernel's USB timeout fails it. A stop asked meanwhile waits for that one write, does
    // not try it again, and the transfer ends by itself with the device closed and the
    // system allowed to sleep: it is never killed (JUCE asserts when it kills a thread).
    struct Case { int blockedMs; const char* what; };
    const Case cases[] = { { HID_Write_Thread::longestWriteBlockMs, "the kernel's whole USB timeout" },
                           { 1500, "shorter blocks, too many to wait out five attempts of" } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        plugNewDevice();
        loadPayload (payloadOf (3 * blockSize));
        device->blockWritesFrom (9, c.blockedMs);

        start();
        ASSERT_TRUE (waitUntil ([&] { return device->writeCalls() >= 10; }));   // the 10th write has begun

        EXPECT_TRUE (thread.stopThread (HID_Write_Thread::stopTimeoutMs));   // not killed by force
        ASSERT_TRUE (recorder.waitForFinal (0));

        EXPECT_EQ (device->writeCalls(), 10);
        EXPECT_EQ (device->flash(), expectedFlash (1));
        EXPECT_EQ (recorder.names(), namesWithProgress (1, Events::fail));
        expectCleanEnd (Events::fail, Failure::stopped);
    }
}

//==============================================================================
TEST_F (HidWriteThreadTest, ListenersAreCalledNewestFirstAndOnlyWhileRegistered)
{
    struct Tagged  : public HID_Write_Thread::Listener
    {
        Tagged (int t, std::vector<int>& o, std::mutex& l) : tag (t), order (o), lock (l) {}

        void hidWriteEvent (const juce::String& name, const void*, int) override
        {
            if (name == Events::start)
            {
                const std::lock_guard<std::mutex> guard (lock);
                order.push_back (tag);
            }
        }

        int tag;
        std::vector<int>& order;
        std::mutex& lock;
    };

    std::vector<int> order;
    std::mutex orderLock;
    Tagged first (1, order, orderLock), second (2, order, orderLock), third (3, order, orderLock);

    thread.addListener (&first);
    thread.addListener (&second);
    thread.addListener (&first);      // already there: ignored
    thread.addListener (nullptr);     // ignored
    thread.addListener (&third);

    loadPayload (payloadOf (540));
    transfer();

    {
        const std::lock_guard<std::mutex> guard (orderLock);
        EXPECT_EQ (order, (std::vector<int> { 3, 2, 1 }));   // the recorder, added first, comes last
        order.clear();
    }

    thread.removeListener (&second);
    thread.removeListener (nullptr);
    recorder.clear();
    transfer();

    {
        const std::lock_guard<std::mutex> guard (orderLock);
        EXPECT_EQ (order, (std::vector<int> { 3, 1 }));
    }

    thread.removeListener (&first);
    thread.removeListener (&third);
}

TEST_F (HidWriteThreadTest, WithoutAnImageNothingIsWrittenAndTheTransferFails)
{
    HID_Write_Thread withoutImage (nullptr);
    withoutImage.addListener (&recorder);
    withoutImage.setDevicePath (devicePath);

    {
        // A caller error the thread asserts on in a debug build, and survives in any build.
        testing_helpers::ExpectedAssertions misuse;
        withoutImage.startUpdate();
       #if JUCE_DEBUG
        EXPECT_EQ (misuse.count(), 1);
       #endif
    }

    ASSERT_TRUE (recorder.waitForFinal());
    ASSERT_TRUE (withoutImage.waitForThreadToExit (10000));
    withoutImage.removeListener (&recorder);

    EXPECT_FALSE (withoutImage.pausesAfterSecondBlock());
    expectRefusedBeforeOpening();
}

//==============================================================================
/** The device lock needs a node to lock: a file in the test's folder stands in for it. */
class HidWriteThreadLockTest  : public HidWriteThreadTest
{
protected:
    void SetUp() override
    {
        HidWriteThreadTest::SetUp();
        node = folder.folder.getChildFile ("hidraw5");
        ASSERT_TRUE (node.create().wasOk());

        vhid::DeviceInfo info;
        info.path = node.getFullPathName().toStdString();
        device = vhid::Bus::get().plug (info);
        recorder.device = device;
    }

    juce::File node;
};

TEST_F (HidWriteThreadLockTest, ADeviceLockedByAnotherProgramGetsNoReport)
{
    loadPayload (payloadOf (1080));
    HidDeviceLock otherProgram (node.getFullPathName());
    ASSERT_EQ (otherProgram.tryAcquire(), HidDeviceLock::Result::held);

    transfer (node.getFullPathName());

    EXPECT_EQ (recorder.names(), juce::StringArray ({ Events::start, Events::progress, Events::fail }));
    EXPECT_EQ (device->openCount(), 0);
    EXPECT_EQ (device->writeCalls(), 0);
    expectCleanEnd (Events::fail, Failure::deviceBusy);

    // Once the other program lets go, the device is ours.
    otherProgram.release();
    recorder.clear();
    transfer (node.getFullPathName());
    EXPECT_EQ (device->flash(), expectedFlash (2));
    expectCleanEnd (Events::finish);
}

TEST_F (HidWriteThreadLockTest, TheTransferHoldsTheLockFromOpeningToClosing)
{
    loadPayload (payloadOf (1620));

    // What another program trying the lock would get, event by event.
    std::vector<std::pair<juce::String, HidDeviceLock::Result>> seen;
    recorder.onEvent = [&] (const Recorder::Event& e)
    {
        HidDeviceLock otherProgram (node.getFullPathName());
        seen.push_back ({ e.name, otherProgram.tryAcquire() });
    };

    transfer (node.getFullPathName());
    expectCleanEnd (Events::finish);

    using R = HidDeviceLock::Result;
    const std::vector<std::pair<juce::String, R>> expected
    {
        { Events::start, R::held }, { Events::progress, R::held },      // not yet taken
        { Events::flashWriting, R::busy },
        { Events::progress, R::busy }, { Events::progress, R::busy }, { Events::progress, R::busy },
        { Events::finish, R::held },                               // let go after closing
    };
    EXPECT_EQ (seen, expected);
}

//==============================================================================
TEST_F (HidWriteThreadTest, ADeviceThatNeverStopsSendingDoesNotHoldUpAStop)
{
    loadPayload (payloadOf (1080));
    device->setEndlessInput ({ 0x55, 0x01 });

    start();
    ASSERT_TRUE (recorder.waitForEvents (3));   // "StepFlashWritting": the input is being emptied

    EXPECT_TRUE (thread.stopThread (HID_Write_Thread::stopTimeoutMs));   // not killed by force
    ASSERT_TRUE (recorder.waitForFinal (0));
    EXPECT_EQ (recorder.names(), namesWithProgress (0, Events::fail));
    expectCleanEnd (Events::fail, Failure::stopped);
}

TEST_F (HidWriteThreadTest, AStrayNotifyDoesNotCutTheFinishWaitShort)
{
    payload = payloadOf (1080);
    load (FirmwareImageBuilder().setFormatVersion (2).setOptions (1).setPayload (payload));

    start();
    ASSERT_TRUE (recorder.waitForEvents (5));   // up to "progress" 100; the wait follows

    // Wakes the thread again and again for as long as it waits.
    while (recorder.finalEvents() == 0)
    {
        thread.notify();
        juce::Thread::sleep (5);
    }

    ASSERT_TRUE (thread.waitForThreadToExit (10000));
    const auto events = recorder.all();
    EXPECT_GE (events.back().atMs - events[events.size() - 2].atMs, 1000.0);
    EXPECT_EQ (recorder.names(), namesWithProgress (2, Events::finish));
    expectCleanEnd (Events::finish);
}

TEST_F (HidWriteThreadTest, ARemovedListenerIsNeitherInACallNorCalledAgain)
{
    // A listener that takes its time over each event, so that a removal meets it inside a call.
    struct SlowListener  : public HID_Write_Thread::Listener
    {
        void hidWriteEvent (const juce::String&, const void*, int) override
        {
            inCall = true;
            ++calls;

            if (removed)
                calledAfterRemoval = true;

            juce::Thread::sleep (50);
            inCall = false;
        }

        std::atomic<bool> inCall { false }, removed { false }, calledAfterRemoval { false };
        std::atomic<int> calls { 0 };
    } slow;

    loadPayload (payloadOf (20 * blockSize));
    device->setWriteDelayMicroseconds (200);
    thread.addListener (&slow);
    start();

    ASSERT_TRUE (waitUntil ([&] { return slow.inCall.load() && slow.calls.load() >= 3; }));
    thread.removeListener (&slow);   // waits for the call under way to return
    slow.removed = true;
    EXPECT_FALSE (slow.inCall.load());

    ASSERT_TRUE (recorder.waitForFinal());
    ASSERT_TRUE (thread.waitForThreadToExit (10000));
    EXPECT_FALSE (slow.calledAfterRemoval.load());
    EXPECT_EQ (recorder.names(), namesWithProgress (20, Events::finish));
    expectCleanEnd (Events::finish);
}
