// The version query on its own thread: one at a time, the scanner's request and result,
// the completion on the query's thread, and an owner that waits for it at its end.

#include <gtest/gtest.h>

#include "devices/DeviceVersionQuery.h"
#include "devices/HidDeviceScanner.h"
#include "VirtualHidBus.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace
{
    constexpr const char* path = "/dev/hidraw-version-query";

    /** A device whose reply to the version request waits until the test lets it go. */
    struct HeldDevice
    {
        HeldDevice()
        {
            vhid::DeviceInfo info;
            info.path = path;
            device = vhid::Bus::get().plug (info);

            device->setReplyHandler ([this] (const vhid::Bytes& written) -> vhid::Bytes
            {
                std::unique_lock<std::mutex> l (lock);
                ++requests;
                changed.notify_all();
                changed.wait_for (l, std::chrono::seconds (10), [this] { return released; });
                return vhid::isVersionRequest (written) ? vhid::versionReply ("1.2") : vhid::Bytes();
            });
        }

        bool waitForRequest()
        {
            std::unique_lock<std::mutex> l (lock);
            return changed.wait_for (l, std::chrono::seconds (10), [this] { return requests > 0; });
        }

        void release()
        {
            std::lock_guard<std::mutex> l (lock);
            released = true;
            changed.notify_all();
        }

        std::shared_ptr<vhid::Device> device;
        std::mutex lock;
        std::condition_variable changed;
        int requests = 0;
        bool released = false;
    };

    /** What a completion received, and on which thread. */
    struct Completions
    {
        void add (const DeviceVersionQuery::Result& r)
        {
            std::lock_guard<std::mutex> l (lock);
            results.push_back (r);
            onMessageThread = onMessageThread || juce::MessageManager::getInstance()->isThisTheMessageThread();
            changed.notify_all();
        }

        bool waitFor (size_t n)
        {
            std::unique_lock<std::mutex> l (lock);
            return changed.wait_for (l, std::chrono::seconds (10), [&] { return results.size() >= n; });
        }

        std::mutex lock;
        std::condition_variable changed;
        std::vector<DeviceVersionQuery::Result> results;
        bool onMessageThread = false;
    };

    struct DeviceVersionQueryTest  : ::testing::Test
    {
        void SetUp() override     { vhid::Bus::get().reset(); }
        void TearDown() override  { vhid::Bus::get().reset(); }
    };

    TEST_F (DeviceVersionQueryTest, AsksOnItsOwnThreadOneQueryAtATime)
    {
        HeldDevice held;
        HidDeviceScanner scanner;
        Completions completions;
        DeviceVersionQuery query (scanner);

        const auto id = query.start (path, [&] (const DeviceVersionQuery::Result& r) { completions.add (r); });
        ASSERT_NE (id, 0);
        ASSERT_TRUE (held.waitForRequest());

        // The caller is not held up, and a second query is refused while the first asks.
        EXPECT_TRUE (query.isRunning());
        EXPECT_EQ (query.start (path, [&] (const DeviceVersionQuery::Result& r) { completions.add (r); }), 0);

        held.release();
        ASSERT_TRUE (completions.waitFor (1));
        query.waitUntilFinished();
        EXPECT_FALSE (query.isRunning());

        ASSERT_EQ (completions.results.size(), 1u);
        EXPECT_FALSE (completions.onMessageThread);
        const auto& first = completions.results[0];
        EXPECT_EQ (first.id, id);
        EXPECT_EQ (first.path, path);
        EXPECT_EQ (first.version, "1.2");
        EXPECT_TRUE (first.opened);
        EXPECT_EQ (query.getLastResult().version, "1.2");
        EXPECT_EQ (held.device->closeCount(), 1);

        // Once it has ended, the next query starts, with a new number.
        const auto next = query.start (path, [&] (const DeviceVersionQuery::Result& r) { completions.add (r); });
        EXPECT_NE (next, 0);
        EXPECT_NE (next, id);
        ASSERT_TRUE (completions.waitFor (2));
    }

    TEST_F (DeviceVersionQueryTest, ADeviceThatCannotBeOpenedIsReported)
    {
        HeldDevice held;
        held.device->setOpenFails (true);
        HidDeviceScanner scanner;
        Completions completions;
        DeviceVersionQuery query (scanner);

        ASSERT_NE (query.start (path, [&] (const DeviceVersionQuery::Result& r) { completions.add (r); }), 0);
        ASSERT_TRUE (completions.waitFor (1));
        EXPECT_FALSE (completions.results[0].opened);
        EXPECT_EQ (completions.results[0].version, "");
    }

    TEST_F (DeviceVersionQueryTest, TheOwnerWaitsForARunningQueryAtItsEnd)
    {
        // A device that never answers: the query waits its full 500 ms for the reply.
        vhid::DeviceInfo info;
        info.path = path;
        auto silent = vhid::Bus::get().plug (info);

        Completions completions;

        {
            HidDeviceScanner scanner;
            DeviceVersionQuery query (scanner);
            ASSERT_NE (query.start (path, [&] (const DeviceVersionQuery::Result& r) { completions.add (r); }), 0);
        }

        // The query was over, and the device closed, before the scanner ended hidapi.
        ASSERT_EQ (completions.results.size(), 1u);
        EXPECT_EQ (completions.results[0].version, "");
        EXPECT_TRUE (completions.results[0].opened);
        EXPECT_EQ (silent->writeCalls(), 1);
        EXPECT_EQ (vhid::Bus::get().openHandles(), 0);
    }
}
