// Firmware transfer figures on the virtual HID bus:
//   1. payload bytes per second against a device that takes one report per millisecond
//      (a full-speed interrupt endpoint), and the ratio to its 60,000 B/s limit;
//   2. payload bytes per second against a device that takes reports at once (host cost);
//   3. for a 16 MiB payload posted event by event to the message thread the way the window
//      does it (Timer::callAfterDelay, 1 ms), the longest time the message thread is blocked
//      and how long the last "progress" event waits before it runs there;
//   4. through the update engine, the time from Start Update to the device's first firmware
//      report, without and with the update history (whose row is synced before that report),
//      and with a site record besides, its server up and down;
//   5. through the update engine, the ratio of figure 1 without and with the update history
//      (whose progress is saved from the write thread while blocks go out).

#include "firmware/HID_Write_Thread.h"
#include "engine/TransferEvent.h"
#include "engine/UpdateSession.h"

#include "MessageThreadProbe.h"
#include "PacedDevice.h"

#include "FirmwareImageBuilder.h"
#include "TestHelpers.h"
#include "UpdateSessionTestAccess.h"
#include "VirtualHidBus.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using Events = HID_Write_Thread::Events;

namespace
{
    using Clock = std::chrono::steady_clock;
    constexpr const char* devicePath = "/dev/hidraw-bench";

    double secondsBetween (Clock::time_point a, Clock::time_point b)
    {
        return std::chrono::duration<double> (b - a).count();
    }

    /** Times the writing part of a transfer: from "StepFlashWritting" to "progress" 100. */
    struct TransferTimer  : public HID_Write_Thread::Listener
    {
        void hidWriteEvent (const juce::String& name, const void* data, int size) override
        {
            const auto now = Clock::now();
            const auto event = TransferEvent::fromWriteThread (name, data, size);

            if (! event.has_value())
                return;

            if (event->kind == TransferEvent::Kind::flashWriting)
                writingStarted = now;

            if (event->kind == TransferEvent::Kind::progress && event->percent >= 100.0f)
                lastBlockSent = now;

            if (event->isFinal())
            {
                const std::lock_guard<std::mutex> guard (lock);
                finalName = name;
                done = true;
                finished.notify_all();
            }
        }

        juce::String waitForEnd()
        {
            std::unique_lock<std::mutex> guard (lock);
            finished.wait (guard, [this] { return done; });
            return finalName;
        }

        Clock::time_point writingStarted, lastBlockSent;
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        juce::String finalName;
    };

    std::shared_ptr<vhid::Device> plugDevice()
    {
        vhid::Bus::get().reset();
        vhid::DeviceInfo info;
        info.path = devicePath;
        return vhid::Bus::get().plug (info);
    }

    /** Runs one transfer of a zero payload of this size and gives the payload bytes per second. */
    double measureThroughput (const juce::File& folder, int64_t payloadSize)
    {
        FirmwareFile image;
        image.load (testing_helpers::FirmwareImageBuilder().setZeroPayload (payloadSize).writeTo (folder).getFullPathName());

        TransferTimer timer;
        HID_Write_Thread thread (&image);
        thread.addListener (&timer);
        thread.setDevicePath (devicePath);
        thread.startUpdate();

        const auto outcome = timer.waitForEnd();
        thread.stopThread (HID_Write_Thread::stopTimeoutMs);
        thread.removeListener (&timer);

        if (outcome != Events::finish)
        {
            std::printf ("  transfer ended with %s\n", outcome.toRawUTF8());
            return 0;
        }

        const auto sent = (double) (payloadSize / FirmwareReportLayout::blockSize * FirmwareReportLayout::blockSize);
        return sent / secondsBetween (timer.writingStarted, timer.lastBlockSent);
    }

    /** As measureThroughput(), through the update engine, recording in this file (none when
        it is empty).
    */
    double measureEngineThroughput (const juce::File& folder, int64_t payloadSize, const juce::File& historyFile)
    {
        const auto image = testing_helpers::FirmwareImageBuilder().setZeroPayload (payloadSize).writeTo (folder, "engine.bin");
        UpdateSession session;
        session.keepHistory (historyFile, "bench");
        session.loadImage (image.getFullPathName());

        // Heard after the engine's own listener, which records the transfer.
        TransferTimer timer;
        UpdateSessionTestAccess::listenAfterEngine (session, &timer);

        if (! UpdateSessionTestAccess::startUpdate (session, HidDeviceEntry { 0x9527, 0xC157, 0, 0, 0, 0, {}, {}, {}, devicePath, {} }))
            return 0;

        const auto outcome = timer.waitForEnd();
        UpdateSessionTestAccess::writeThread (session).waitForThreadToExit (HID_Write_Thread::stopTimeoutMs);
        UpdateSessionTestAccess::stopListening (session, &timer);
        testing_helpers::runMessageLoopFor (5);

        if (outcome != Events::finish)
        {
            std::printf ("  transfer ended with %s\n", outcome.toRawUTF8());
            return 0;
        }

        const auto sent = (double) (payloadSize / FirmwareReportLayout::blockSize * FirmwareReportLayout::blockSize);
        return sent / secondsBetween (timer.writingStarted, timer.lastBlockSent);
    }

    //==============================================================================
    /** Posts every event to the message thread the way the main window does. */
    struct PostingListener  : public HID_Write_Thread::Listener
    {
        void hidWriteEvent (const juce::String& name, const void* data, int size) override
        {
            const auto event = TransferEvent::fromWriteThread (name, data, size);
            const auto postedAt = Clock::now();

            juce::Timer::callAfterDelay (1, [this, name, event, postedAt]
            {
                ++eventsRun;

                if (event.has_value() && event->kind == TransferEvent::Kind::progress && event->percent >= 100.0f)
                    lastProgressWaitSeconds = secondsBetween (postedAt, Clock::now());

                if (event.has_value() && event->isFinal())
                    finalName = name;
            });
        }

        int eventsRun = 0;                  // message thread only
        double lastProgressWaitSeconds = -1;
        juce::String finalName;
    };
}

//==============================================================================
int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    testing_helpers::TemporaryFolder folder;

    using bench::fullSpeedLimit;

    // 1. A device on a 1 ms frame clock: each report is taken at the next frame.
    {
        auto device = plugDevice();
        bench::paceAtOneReportPerFrame (*device);

        const auto bytesPerSecond = measureThroughput (folder.folder, 300 * FirmwareReportLayout::blockSize);
        std::printf ("paced device (1 report/ms): %.0f payload B/s, %.4f of 60,000 B/s (goal >= 0.99)\n",
                     bytesPerSecond, bytesPerSecond / fullSpeedLimit);
    }

    // 2. A device that takes every report at once: what the host itself costs.
    {
        auto device = plugDevice();
        const auto bytesPerSecond = measureThroughput (folder.folder, 8 * 1024 * 1024);
        std::printf ("instant device: %.1f MB/s payload (goal >= 30 MB/s)\n", bytesPerSecond / 1.0e6);
    }

    // 3. 16 MiB to the instant device, every event posted to the message thread.
    {
        auto device = plugDevice();
        constexpr int64_t payloadSize = 16 * 1024 * 1024;

        FirmwareFile image;
        image.load (testing_helpers::FirmwareImageBuilder().setZeroPayload (payloadSize).writeTo (folder.folder).getFullPathName());

        PostingListener poster;
        HID_Write_Thread thread (&image);
        thread.addListener (&poster);

        const auto expectedEvents = (int) (payloadSize / FirmwareReportLayout::blockSize) + 4;
        const auto started = Clock::now();
        double seconds = 0;
        double longestBlock = 0;

        {
            bench::MessageThreadProbe probe;
            thread.setDevicePath (devicePath);
            thread.startUpdate();

            testing_helpers::runMessageLoopUntil ([&] { return poster.finalName.isNotEmpty(); }, 600000);
            seconds = secondsBetween (started, Clock::now());
            thread.stopThread (HID_Write_Thread::stopTimeoutMs);
            testing_helpers::runMessageLoopFor (50);
            longestBlock = probe.longestBlockSeconds();
        }

        thread.removeListener (&poster);

        std::printf ("16 MiB with events posted to the message thread: %s after %.2f s, %d of %d events run\n",
                     poster.finalName.toRawUTF8(), seconds, poster.eventsRun, expectedEvents);
        std::printf ("  longest message-thread block: %.1f ms\n", longestBlock * 1000.0);
        std::printf ("  last \"progress\" event waited %.1f ms before it ran\n", poster.lastProgressWaitSeconds * 1000.0);
        std::printf ("  the window %s (a frame is 16.7 ms; over 100 ms is a visible freeze)\n",
                     longestBlock > 0.1 || poster.lastProgressWaitSeconds > 0.1 ? "LAGS" : "keeps up");
    }

    // 4. Start Update to the first report, through the engine; the median of 21 transfers:
    // without a record, with the update history, and with a site record besides whose server
    // is up (the one VYN_UPDATER_SITE_RECORD names; bench/site-record-bench.sh starts one) or
    // down (a socket folder where no server listens).
    const auto siteUp = juce::SystemStats::getEnvironmentVariable ("VYN_UPDATER_SITE_RECORD", {});
    const auto siteDown = "host=" + folder.folder.getFullPathName() + " port=5432 dbname=none user=none";

    struct Case { const char* name; bool withHistory, withSiteRecord; juce::String siteRecord; };

    int caseNumber = 0;

    for (const auto& c : { Case { "without the update history", false, false, {} },
                           Case { "with the update history", true, false, {} },
                           Case { "with the update history and a site record whose server is up", true, true, siteUp },
                           Case { "with the update history and a site record whose server is down", true, true, siteDown } })
    {
        const bool withHistory = c.withHistory;
        const auto historyFile = folder.folder.getChildFile ("history-" + juce::String (++caseNumber) + ".sqlite");

        if (c.withSiteRecord && c.siteRecord.isEmpty())
        {
            std::printf ("Start Update to the first report %s: skipped (set VYN_UPDATER_SITE_RECORD)\n", c.name);
            continue;
        }

        auto device = plugDevice();
        auto firstReport = std::make_shared<std::atomic<int64_t>> (0);

        device->setReplyHandler ([firstReport] (const vhid::Bytes& written)
        {
            if (written.size() > 1 && written[1] == FirmwareReportLayout::firmwareCommand && firstReport->load() == 0)
                firstReport->store (Clock::now().time_since_epoch().count());

            return vhid::Bytes();
        });

        const auto image = testing_helpers::FirmwareImageBuilder().setZeroPayload (4 * FirmwareReportLayout::blockSize)
                               .writeTo (folder.folder, "small.bin");
        UpdateSession session;
        session.keepHistory (withHistory ? historyFile : juce::File(), "bench");
        session.keepSiteRecord (c.siteRecord);
        session.loadImage (image.getFullPathName());

        std::vector<double> delays;

        for (int i = 0; i < 21; ++i)
        {
            firstReport->store (0);
            const auto started = Clock::now();

            if (! UpdateSessionTestAccess::startUpdate (session, HidDeviceEntry { 0x9527, 0xC157, 0, 0, 0, 0, {}, {}, {}, devicePath, {} }))
                break;

            UpdateSessionTestAccess::writeThread (session).waitForThreadToExit (10000);
            testing_helpers::runMessageLoopFor (5);

            if (firstReport->load() != 0)
                delays.push_back (std::chrono::duration<double> (Clock::time_point (Clock::duration (firstReport->load())) - started).count());
        }

        std::sort (delays.begin(), delays.end());
        std::printf ("Start Update to the first report %s: median %.1f ms over %d transfers\n",
                     c.name, delays.empty() ? -1.0 : delays[delays.size() / 2] * 1000.0, (int) delays.size());
    }

    // 5. Figure 1 through the engine, without and with the update history: 600 blocks, 5.4 s.
    {
        double ratios[2] {};

        for (const bool withHistory : { false, true })
        {
            auto device = plugDevice();
            bench::paceAtOneReportPerFrame (*device);
            ratios[withHistory ? 1 : 0] = measureEngineThroughput (folder.folder, 600 * FirmwareReportLayout::blockSize,
                                                                   withHistory ? folder.folder.getChildFile ("paced.sqlite") : juce::File())
                                          / fullSpeedLimit;
        }

        std::printf ("paced device through the engine: %.4f of 60,000 B/s without the update history, %.4f with it\n",
                     ratios[0], ratios[1]);
    }

    vhid::Bus::get().reset();
    return 0;
}
