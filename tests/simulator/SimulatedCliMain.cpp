// Entry of "vyn-dfu-simulated": vyn-dfu, unchanged, over the virtual HID bus with the
// simulated devices that VYN_SIMULATED_DEVICE describes (see SimulatedDeviceSettings.h).
// For tests and for trying the tool without hardware; vyn-dfu itself contains none of this.

#include "cli/ConsoleOutput.h"
#include "cli/VynDfuCommandLine.h"
#include "inhouse/CharacterLocale.h"
#include "inhouse/VynLibUSBManager.h"
#include "SimulatedDeviceSettings.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace
{
    SimulatedDeviceSettings settings;
    std::vector<std::shared_ptr<vhid::Device>> simulatedDevices;

    // Runs after the command has ended, so any transfer is over.
    void writeFlashDumps()
    {
        for (size_t k = 0; k < simulatedDevices.size(); ++k)
        {
            const auto dump = settings.flashDumpOf ((int) k);

            if (simulatedDevices[k] != nullptr && dump != juce::File())
            {
                const auto flash = simulatedDevices[k]->flash();
                dump.replaceWithData (flash.data(), flash.size());
            }
        }

        simulatedDevices.clear();
    }

    // Tells the hot-plug manager, once the command has made one, that a node was added, as udev does.
    void reportDevicesToTheManager()
    {
        if (auto* manager = juce::VynLibUSBManager::getInstanceWithoutCreating())
            manager->handleUdevAction ("add");
    }

    /** Reports the devices' nodes to the hot-plug manager once more when udev has granted
        access to them (permissionAfterMs after they were plugged), as udev reports a hidraw
        node again once its rules have run. Message thread only.
    */
    struct LatePermission  : private juce::Timer
    {
        ~LatePermission() override           { stopTimer(); }

        /** Call right after the devices are plugged; nothing happens when access is not late. */
        void devicesPlugged()
        {
            if (settings.permissionAfterMs <= 0)
                return;

            // Counted from after the plugging, so every node opens by then.
            grantedAt = Clock::now() + std::chrono::milliseconds (settings.permissionAfterMs);
            startTimer (settings.permissionAfterMs);
        }

        void timerCallback() override
        {
            // The message loop's clock may call a little early; the report must not.
            const auto left = std::chrono::ceil<std::chrono::milliseconds> (grantedAt - Clock::now());

            if (left.count() > 0)
            {
                startTimer ((int) left.count());
                return;
            }

            stopTimer();
            reportDevicesToTheManager();
        }

    private:
        using Clock = std::chrono::steady_clock;
        Clock::time_point grantedAt;
    };

    /** Plugs the devices in as the settings say (at appearAfterMs, one every plugEveryMs,
        the first again after replugFirstAfterMs) and tells the hot-plug manager of each late
        change, as udev would (before udev has granted access, when that comes late). A run
        that ends first leaves the rest unplugged.
    */
    struct DevicePlugger  : private juce::Timer
    {
        explicit DevicePlugger (LatePermission& p)  : permission (p)
        {
            if (! settings.present)
                return;

            simulatedDevices.resize ((size_t) settings.count);

            for (int k = 0; k < settings.count; ++k)
                changes.push_back ({ settings.appearAfterMs + k * settings.plugEveryMs, k, false });

            // Unplugged, then back a moment later, as a person's hand does it.
            if (settings.replugFirstAfterMs >= 0)
            {
                changes.push_back ({ settings.appearAfterMs + settings.replugFirstAfterMs, 0, true });
                changes.push_back ({ settings.appearAfterMs + settings.replugFirstAfterMs + replugGapMs, 0, false });
            }

            std::stable_sort (changes.begin(), changes.end(), [] (const Change& a, const Change& b) { return a.atMs < b.atMs; });
            start = Clock::now();

            // Devices there from the start are plugged before the command looks.
            applyDue (false);
        }

        ~DevicePlugger() override           { stopTimer(); }

    private:
        using Clock = std::chrono::steady_clock;

        struct Change
        {
            int atMs;
            int device;
            bool unplug;
        };

        static constexpr int replugGapMs = 300;

        void timerCallback() override
        {
            stopTimer();
            applyDue (true);
        }

        void applyDue (bool tellManager)
        {
            const auto elapsed = (int) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();

            while (next < changes.size() && changes[next].atMs <= elapsed)
            {
                const auto& change = changes[next++];
                auto deviceSettings = settings.deviceNumber (change.device);
                auto& bus = vhid::Bus::get();

                if (change.unplug)
                {
                    bus.unplug (deviceSettings.info.path);

                    if (auto* manager = juce::VynLibUSBManager::getInstanceWithoutCreating())
                        manager->handleUdevAction ("remove");

                    continue;
                }

                // The device plugged in again is a new one: its flash starts empty.
                simulatedDevices[(size_t) change.device] = deviceSettings.plugInto (bus);
                permission.devicesPlugged();

                if (tellManager)
                    reportDevicesToTheManager();
            }

            if (next < changes.size())
                startTimer (juce::jmax (1, changes[next].atMs - elapsed));
        }

        LatePermission& permission;
        std::vector<Change> changes;
        size_t next = 0;
        Clock::time_point start;
    };
}

int main (int argc, char* argv[])
{
    // Before anything opens a file or socket that could take a closed descriptor's place.
    ConsoleOutput::openClosedStandardStreams();

    juce::useUtf8CharacterLocale();

    const auto error = settings.readFromEnvironment();

    if (error.isNotEmpty())
    {
        std::fprintf (stderr, "%s\n", error.toRawUTF8());
        return 2;
    }

    std::atexit (writeFlashDumps);

    // The message loop the command runs exists from here on, so the late plug is queued on it.
    juce::ScopedJuceInitialiser_GUI messageLoop;

    LatePermission latePermission;
    DevicePlugger plugger (latePermission);

    return VynDfuCommandLine::run (argc, argv);
}
