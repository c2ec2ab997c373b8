// Entry of "vyn-dfu-simulated": vyn-dfu, unchanged, over the virtual HID bus with the
// simulated devices that VYN_SIMULATED_DEVICE describes (see SimulatedDeviceSettings.h),
// plugged in by SimulatedDevicePlugger as in the simulated window. For tests and for trying
// the tool without hardware; vyn-dfu itself contains none of this.

#include "cli/ConsoleOutput.h"
#include "cli/VynDfuCommandLine.h"
#include "platform/CharacterLocale.h"
#include "SimulatedDevicePlugger.h"

#include <cstdio>
#include <cstdlib>

namespace
{
    SimulatedDeviceSettings settings;
    SimulatedDevicePlugger* plugger = nullptr;

    // A command that ends through exit() writes the dumps here; one that returns, when its
    // plugger goes.
    void writeFlashDumps()
    {
        if (plugger != nullptr)
            plugger->writeFlashDumps();
    }
}

int main (int argc, char* argv[])
{
    // Before anything opens a file or socket that could take a closed descriptor's place.
    ConsoleOutput::openClosedStandardStreams();

    useUtf8CharacterLocale();

    const auto error = settings.readFromEnvironment();

    if (error.isNotEmpty())
    {
        std::fprintf (stderr, "%s\n", error.toRawUTF8());
        return 2;
    }

    std::atexit (writeFlashDumps);

    // The message loop the command runs exists from here on, so the late plugs are queued on it.
    juce::ScopedJuceInitialiser_GUI messageLoop;

    SimulatedDevicePlugger devices (settings);
    plugger = &devices;
    const auto result = VynDfuCommandLine::run (argc, argv);
    devices.writeFlashDumps();
    plugger = nullptr;
    return result;
}
