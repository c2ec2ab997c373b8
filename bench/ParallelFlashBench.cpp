// Several devices written at once through the update engine, over the virtual HID bus, each
// device taking one report per millisecond (a full-speed interrupt endpoint on a port of its
// own). For N = 1, 2, 4, 8 and 16 devices it prints:
//   - the aggregate ratio: payload bytes per second over all devices against N x 60,000 B/s;
//   - the wall time of the N transfers against the time of one;
//   - the longest time the message thread was blocked meanwhile;
//   - the process's CPU time per device-second of writing, and over all devices as a share
//     of one core.
// Goals: ratio >= 0.95 at N = 16; longest block <= 16.7 ms; 16 devices under 10 % of a core.

#include "engine/UpdateSession.h"
#include "UpdateSessionTestAccess.h"

#include "MessageThreadProbe.h"
#include "PacedDevice.h"

#include "FirmwareImageBuilder.h"
#include "TestHelpers.h"
#include "VirtualHidBus.h"

#include <juce_events/juce_events.h>

#include <hidapi/hidapi.h>

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <vector>
#include <cstdio>
#include <memory>
#include <thread>

namespace
{
    using Clock = std::chrono::steady_clock;
    using bench::fullSpeedLimit;
    constexpr int blocks = 200;                   // 108,000 bytes: 1.8 s at the limit

    double cpuSeconds()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        return (double) usage.ru_utime.tv_sec + (double) usage.ru_utime.tv_usec / 1.0e6
             + (double) usage.ru_stime.tv_sec + (double) usage.ru_stime.tv_usec / 1.0e6;
    }

    /** Notes when flash writing began and ended over all devices, on the message thread. */
    struct Span  : public UpdateSession::Listener
    {
        void matchingDevicesChanged (const UpdateSession::DeviceList& d) override   { found = d.size(); }
        void transferStarted (const UpdateSession::Device&) override                {}
        void flashWritingStarted (const UpdateSession::Device&, uint32_t) override
        {
            if (firstWriting == Clock::time_point())
                firstWriting = Clock::now();
        }
        void transferProgress (const UpdateSession::Device&, uint32_t, uint32_t) override {}
        void transferEnded (const UpdateSession::Device&, HID_Write_Thread::Failure f) override
        {
            failures += f != HID_Write_Thread::Failure::none ? 1 : 0;
        }
        void allTransfersEnded() override
        {
            lastEnded = Clock::now();
            ended = true;
        }

        int found = -1, failures = 0;
        bool ended = false;
        Clock::time_point firstWriting, lastEnded;
    };

    struct Result
    {
        double wallSeconds = 0, ratio = 0, longestBlockMs = 0, cpuPerDeviceSecond = 0, cpuShareOfCore = 0;
        int failures = 0;
    };

    void plugPacedDevices (int devices)
    {
        vhid::Bus::get().reset();

        for (int k = 0; k < devices; ++k)
        {
            auto info = vhid::usbDevice ("/dev/hidraw-parallel-" + std::to_string (k), 0x9527, 0xC157, L"VYN", L"P-1");
            info.serialNumber = L"BENCH-" + std::to_wstring (k);
            bench::paceAtOneReportPerFrame (*vhid::Bus::get().plug (info));
        }
    }

    /** The same devices written by bare threads that only call hid_write, one report after
        another, with the same probe of the message thread running: what the simulated devices,
        the system's sleeping and the measuring cost without the engine.
    */
    double bareCpuShareOfCore (int devices)
    {
        plugPacedDevices (devices);
        bench::MessageThreadProbe probe;
        const auto cpuBefore = cpuSeconds();
        const auto start = Clock::now();
        std::vector<std::thread> writers;
        std::atomic<int> done { 0 };

        for (int k = 0; k < devices; ++k)
        {
            writers.emplace_back ([k, &done]
            {
                auto* device = hid_open_path (("/dev/hidraw-parallel-" + std::to_string (k)).c_str());
                std::array<uint8_t, FirmwareReportLayout::reportSize> report {};
                report[FirmwareReportLayout::commandOffset] = FirmwareReportLayout::firmwareCommand;

                for (int i = 0; i < blocks * FirmwareReportLayout::packetsPerBlock; ++i)
                {
                    report[FirmwareReportLayout::packetIndexOffset] = (uint8_t) (i % FirmwareReportLayout::packetsPerBlock);
                    hid_write (device, report.data(), report.size());
                }

                hid_close (device);
                ++done;
            });
        }

        testing_helpers::runMessageLoopUntil ([&] { return done == devices; }, 600000);

        for (auto& w : writers)
            w.join();

        const auto wall = std::chrono::duration<double> (Clock::now() - start).count();
        return (cpuSeconds() - cpuBefore) / wall;
    }

    Result run (int devices, const juce::File& image)
    {
        plugPacedDevices (devices);

        Result result;
        Span span;
        UpdateSession session;
        session.addListener (&span);

        if (! session.loadImage (image.getFullPathName()))
            return result;

        session.refreshDevices();
        testing_helpers::runMessageLoopUntil ([&] { return span.found == devices; }, 10000);

        bench::MessageThreadProbe probe;
        const auto cpuBefore = cpuSeconds();

        if (UpdateSessionTestAccess::startUpdateOfAll (session) != devices)
            return result;

        testing_helpers::runMessageLoopUntil ([&] { return span.ended && ! session.isTransferRunning(); }, 600000);
        const auto cpu = cpuSeconds() - cpuBefore;

        result.wallSeconds = std::chrono::duration<double> (span.lastEnded - span.firstWriting).count();
        const auto payload = (double) blocks * FirmwareReportLayout::blockSize;
        result.ratio = payload * devices / result.wallSeconds / (devices * fullSpeedLimit);
        result.longestBlockMs = probe.longestBlockSeconds() * 1000.0;
        result.cpuPerDeviceSecond = cpu / (devices * result.wallSeconds);
        result.cpuShareOfCore = cpu / result.wallSeconds;
        result.failures = span.failures;
        session.removeListener (&span);
        return result;
    }
}

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    testing_helpers::TemporaryFolder folder;

    juce::MemoryBlock payload ((size_t) blocks * FirmwareReportLayout::blockSize, true);
    const auto image = testing_helpers::FirmwareImageBuilder().setFormatVersion (1).setOptions (0)
                           .setManufacturerName ("VYN").setProductName ("P-1").setVersionText ("2.0.1")
                           .setPayload (payload).writeTo (folder.folder);

    std::printf ("%d blocks (%d bytes) per device, each device taking 1 report/ms\n",
                 blocks, blocks * FirmwareReportLayout::blockSize);
    std::printf ("%3s  %9s  %8s  %8s  %12s  %14s  %10s  %14s\n",
                 "N", "wall (s)", "vs one", "ratio", "longest (ms)", "CPU/device-s", "CPU/core", "bare devices");

    double oneDevice = 0;

    for (const int n : { 1, 2, 4, 8, 16 })
    {
        const auto r = run (n, image);
        const auto bare = bareCpuShareOfCore (n);

        if (n == 1)
            oneDevice = r.wallSeconds;

        std::printf ("%3d  %9.3f  %8.3f  %8.4f  %12.1f  %13.2f%%  %9.2f%%  %13.2f%%%s\n", n, r.wallSeconds,
                     oneDevice > 0 ? r.wallSeconds / oneDevice : 0.0, r.ratio, r.longestBlockMs,
                     r.cpuPerDeviceSecond * 100.0, r.cpuShareOfCore * 100.0, bare * 100.0,
                     r.failures > 0 ? "  (transfers failed!)" : "");

        if (n == 16)
            std::printf ("aggregate ratio N=16: %.4f (goal >= 0.95); longest block %.1f ms (goal <= 16.7); "
                         "16 devices use %.2f%% of a core, %.2f%% of it beyond what the simulated devices "
                         "written by bare threads use (goal < 10%%)\n",
                         r.ratio, r.longestBlockMs, r.cpuShareOfCore * 100.0, (r.cpuShareOfCore - bare) * 100.0);
    }

    vhid::Bus::get().reset();
    return 0;
}
