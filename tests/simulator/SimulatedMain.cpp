// Entry of "VYNDeviceUpdaterSimulated": the updater application, unchanged, over the
// virtual HID bus with one simulated device (see SimulatedDeviceSettings.h). For
// demonstrations and window tests; the shipped program never contains any of this.

#include "app/VYNDFUUpdaterApplication.h"
#include "SimulatedDeviceSettings.h"

#include <cstdio>
#include <cstdlib>

namespace
{
    SimulatedDeviceSettings settings;
    std::shared_ptr<vhid::Device> simulatedDevice;

    // Runs after the application has shut down, so the transfer is over.
    void writeFlashDump()
    {
        if (simulatedDevice != nullptr && settings.flashDump != juce::File())
        {
            const auto flash = simulatedDevice->flash();
            settings.flashDump.replaceWithData (flash.data(), flash.size());
        }

        simulatedDevice = nullptr;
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

    simulatedDevice = settings.plugInto (vhid::Bus::get());
    std::atexit (writeFlashDump);

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
