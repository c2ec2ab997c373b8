// Entry of "VYNDeviceUpdaterSimulated": the updater application, unchanged, over the
// virtual HID bus with the simulated devices that VYN_SIMULATED_DEVICE describes (see
// SimulatedDeviceSettings.h), plugged in by SimulatedDevicePlugger exactly as for
// vyn-dfu-simulated. For demonstrations and window tests; the shipped program never
// contains any of this.

#include "app/VYNDFUUpdaterApplication.h"
#include "SimulatedDevicePlugger.h"

#include <cstdio>
#include <cstdlib>

namespace
{
    SimulatedDeviceSettings settings;
    SimulatedDevicePlugger* plugger = nullptr;

    // Runs after the application has shut down, so every transfer is over.
    void writeFlashDumps()
    {
        if (plugger != nullptr)
            plugger->writeFlashDumps();
    }
}

JUCE_CREATE_APPLICATION_DEFINE (VYNDFUUpdaterApplication)

int main (int argc, char* argv[])
{
    const auto error = settings.readFromEnvironment();

    if (error.isNotEmpty())
    {
        std::fprintf (stderr, "%s\n", error.toRawUTF8());
        return 2;
    }

    std::atexit (writeFlashDumps);

    // The application's message loop is this one: it lives until the plugger has gone.
    juce::ScopedJuceInitialiser_GUI messageLoop;

    SimulatedDevicePlugger devices (settings);
    plugger = &devices;

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    const auto result = juce::JUCEApplicationBase::main (argc, (const char**) argv);

    devices.writeFlashDumps();
    plugger = nullptr;
    return result;
}
