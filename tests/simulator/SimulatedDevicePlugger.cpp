#include "SimulatedDevicePlugger.h"

#include "inhouse/VynLibUSBManager.h"
#include "VynLibUSBManagerTestAccess.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

SimulatedDevicePlugger::SimulatedDevicePlugger (const SimulatedDeviceSettings& s)
    : settings (s)
{
    if (! settings.present)
        return;

    devices.resize ((size_t) settings.count);

    for (int k = 0; k < settings.count; ++k)
        changes.push_back ({ settings.appearAfterMs + k * settings.plugEveryMs, k, Change::plug });

    // Unplugged, then back a moment later, as a person's hand does it.
    if (settings.replugFirstAfterMs >= 0)
    {
        const auto out = settings.appearAfterMs + settings.replugFirstAfterMs;
        changes.push_back ({ out, 0, Change::unplug });
        changes.push_back ({ out + replugGapMs, 0, Change::plug });
    }

    std::stable_sort (changes.begin(), changes.end(), [] (const Change& a, const Change& b) { return a.atMs < b.atMs; });
    start = Clock::now();

    // Devices there from the start are plugged before the program looks.
    applyDue (false);
}

SimulatedDevicePlugger::~SimulatedDevicePlugger()
{
    stopTimer();
    writeFlashDumps();
}

void SimulatedDevicePlugger::writeFlashDumps()
{
    if (std::exchange (dumpsWritten, true))
        return;

    for (size_t k = 0; k < devices.size(); ++k)
    {
        const auto dump = settings.flashDumpOf ((int) k);

        if (devices[k] != nullptr && dump != juce::File())
        {
            const auto flash = devices[k]->flash();
            dump.replaceWithData (flash.data(), flash.size());
        }
    }
}

void SimulatedDevicePlugger::tellManager (const char* action)
{
    if (auto* manager = VynLibUSBManagerTestAccess::getInstanceWithoutCreating())
        VynLibUSBManagerTestAccess::handleUdevAction (*manager, action);
}

int SimulatedDevicePlugger::millisecondsSinceStart() const
{
    return (int) std::chrono::ceil<std::chrono::milliseconds> (Clock::now() - start).count();
}

void SimulatedDevicePlugger::timerCallback()
{
    stopTimer();
    applyDue (true);
}

void SimulatedDevicePlugger::applyDue (bool tellTheManager)
{
    // The message loop's clock may call a little early; a change never comes before its time.
    const auto elapsed = millisecondsSinceStart();

    while (next < changes.size() && changes[next].atMs <= elapsed)
    {
        const auto change = changes[next++];
        const auto deviceSettings = settings.deviceNumber (change.device);
        auto& bus = vhid::Bus::get();

        switch (change.kind)
        {
            case Change::unplug:
                bus.unplug (deviceSettings.info.path);
                tellManager ("remove");
                break;

            case Change::plug:
                // The device plugged in again is a new one: its flash starts empty. With
                // permissionAfterMs, it cannot be opened for that long from now.
                devices[(size_t) change.device] = deviceSettings.plugInto (bus);

                if (tellTheManager)
                    tellManager ("add");

                // udev reports the node once more when it has granted access to it: counted
                // from now, when the node was made, so that it opens by then.
                if (settings.permissionAfterMs > 0)
                {
                    const Change granted { millisecondsSinceStart() + settings.permissionAfterMs + 1, change.device, Change::permission };
                    changes.insert (std::upper_bound (changes.begin() + (std::ptrdiff_t) next, changes.end(), granted,
                                                      [] (const Change& a, const Change& b) { return a.atMs < b.atMs; }),
                                    granted);
                }

                break;

            case Change::permission:
                tellManager ("add");
                break;
        }
    }

    if (next < changes.size())
        startTimer (juce::jmax (1, changes[next].atMs - elapsed));
}

namespace
{
    SimulatedDevicePlugger* runningPlugger = nullptr;

    // A program that ends through exit() writes the dumps here; one that returns, when its
    // plugger goes.
    void writeDumpsAtExit()
    {
        if (runningPlugger != nullptr)
            runningPlugger->writeFlashDumps();
    }
}

int SimulatedDevicePlugger::runProgram (const std::function<int()>& program)
{
    SimulatedDeviceSettings settings;
    const auto error = settings.readFromEnvironment();

    if (error.isNotEmpty())
    {
        std::fprintf (stderr, "%s\n", error.toRawUTF8());
        return 2;
    }

    std::atexit (writeDumpsAtExit);

    // The program's message loop is this one: it lives until the plugger has gone, so that
    // the late plugs are queued on it.
    juce::ScopedJuceInitialiser_GUI messageLoop;

    SimulatedDevicePlugger devices (settings);
    runningPlugger = &devices;
    const auto result = program();
    devices.writeFlashDumps();
    runningPlugger = nullptr;
    return result;
}
