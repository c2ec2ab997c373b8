// Device-change figures of the main content component on the virtual HID bus, with a
// format-2 image chosen, so that every device search asks the device for its version:
//   (a) plug to status: from the arrival notification to the status line showing the device
//       and its version, for a device that answers at once; median and worst of 50 plugs;
//   (b) a burst of 20 notifications within 10 ms: how many searches and version queries run;
//   (c) the longest message-thread block while a device that never answers is plugged.
// Notifications come from another thread, as libusb's do.

#include "DeviceChangeRig.h"
#include "MessageThreadProbe.h"
#include "VynLibUSBManagerTestAccess.h"

#include "inhouse/VynLibUSBManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;
    using Manager = juce::VynLibUSBManager;
    using testing_helpers::DeviceChangeRig;

    double msSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    /** Runs the message loop in 1 ms slices until the condition holds; false after 10 s. */
    bool runUntil (std::function<bool()> condition)
    {
        const auto start = Clock::now();

        while (! condition())
        {
            if (msSince (start) > 10000.0)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }

        return true;
    }

    const juce::String noDevice { "(No device found)" };

    /** (a) */
    bool measurePlugToStatus (std::vector<double>& latencies)
    {
        DeviceChangeRig rig;

        if (! runUntil ([&] { return rig.statusText() == noDevice; }) || ! rig.chooseImage())
            return false;

        const auto shown = DeviceChangeRig::connectedStatus ("1.0.3");

        for (int i = 0; i < 50; ++i)
        {
            rig.plugDevice ("1.0.3");
            const auto start = Clock::now();
            DeviceChangeRig::notify (Manager::deviceArrived);

            if (! runUntil ([&] { return rig.statusText() == shown; }))
                return false;

            latencies.push_back (msSince (start));

            if (std::getenv ("BENCH_VERBOSE") != nullptr)
                std::printf ("  plug %d: %.1f ms\n", i + 1, latencies.back());

            vhid::Bus::get().unplug (DeviceChangeRig::devicePath);
            DeviceChangeRig::notify (Manager::deviceLeft);

            if (! runUntil ([&] { return rig.statusText() == noDevice; }))
                return false;
        }

        return true;
    }

    /** (b): searches and version queries that a burst leads to; -1 on failure. */
    std::pair<int, int> measureBurst()
    {
        DeviceChangeRig rig;
        rig.plugDevice ("1.0.3");

        if (! rig.chooseImage() || ! runUntil ([&] { return rig.statusText() == DeviceChangeRig::connectedStatus ("1.0.3"); }))
            return { -1, -1 };

        juce::MessageManager::getInstance()->runDispatchLoopUntil (300);

        const auto searchesBefore = vhid::Bus::get().enumerateCalls();
        const auto queriesBefore = rig.versionRequests();

        std::thread hotplugThread ([]
        {
            const auto start = Clock::now();

            for (int i = 0; i < 20; ++i)
            {
                std::this_thread::sleep_until (start + std::chrono::microseconds (500 * i));

                if (auto* manager = VynLibUSBManagerTestAccess::getInstanceWithoutCreating())
                    manager->notifyListeners (i % 2 == 0 ? Manager::deviceArrived : Manager::devicesChanged);
            }
        });
        hotplugThread.join();

        // Long enough for every search the burst leads to, and the version query of each.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1500);

        return { vhid::Bus::get().enumerateCalls() - searchesBefore, rig.versionRequests() - queriesBefore };
    }

    /** (c): milliseconds, or a negative number on failure. */
    double measureBlockWithSilentDevice()
    {
        DeviceChangeRig rig;

        if (! runUntil ([&] { return rig.statusText() == noDevice; }) || ! rig.chooseImage())
            return -1.0;

        bench::MessageThreadProbe probe;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

        rig.plugDevice ("");
        DeviceChangeRig::notify (Manager::deviceArrived);

        if (! runUntil ([&] { return rig.statusText() == DeviceChangeRig::connectedStatus (""); }))
            return -1.0;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
        return probe.longestBlockSeconds() * 1000.0;
    }
}

int main()
{
    // The component writes its settings file below HOME; the bench keeps off the real one.
    const auto home = testing_helpers::createUniqueTemporaryFolder ("device-change-bench-home");
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    // No window is shown; JUCE would otherwise connect to whatever X server is at :0.
    setenv ("DISPLAY", ":65000", 1);

    int status = 0;

    {
        juce::ScopedJuceInitialiser_GUI juce;

        std::vector<double> latencies;

        if (measurePlugToStatus (latencies))
        {
            std::sort (latencies.begin(), latencies.end());
            std::printf ("(a) 50 plugs of a device that answers at once: median %.1f ms, worst %.1f ms (goal <= 50 ms)\n",
                         latencies[latencies.size() / 2], latencies.back());
            std::printf ("plug to status: %.0f ms\n", latencies[latencies.size() / 2]);
        }
        else
        {
            std::printf ("(a) failed: the status line did not show the plugged device\n");
            status = 1;
        }

        const auto burst = measureBurst();
        std::printf ("(b) a burst of 20 notifications within 10 ms: %d searches, %d version queries (goal 1, at most 2)\n",
                     burst.first, burst.second);
        std::printf ("refreshes for a burst of 20: %d\n", burst.first);
        status = burst.first < 0 ? 1 : status;

        const auto block = measureBlockWithSilentDevice();
        std::printf ("(c) a device that never answers is plugged (goal <= 20 ms)\n");
        std::printf ("longest message-thread block: %.0f ms\n", block);
        status = block < 0 ? 1 : status;
    }

    home.deleteRecursively();
    return status;
}
