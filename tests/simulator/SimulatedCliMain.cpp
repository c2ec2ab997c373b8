// Entry of "vyn-dfu-simulated": vyn-dfu, unchanged, over the virtual HID bus with the
// simulated devices that VYN_SIMULATED_DEVICE describes (see SimulatedDeviceSettings.h).
// For tests and for trying the tool without hardware; vyn-dfu itself contains none of this.

#include "cli/VynDfuCommandLine.h"
#include "inhouse/CharacterLocale.h"
#include "inhouse/VynLibUSBManager.h"
#include "SimulatedDeviceSettings.h"

#include <juce_events/juce_events.h>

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

    /** Plugs the devices in later and tells the hot-plug manager, as udev would. A run that
        ends first leaves them unplugged.
    */
    struct LatePlug  : private juce::Timer
    {
        explicit LatePlug (int delayMs)      { if (delayMs > 0) startTimer (delayMs); }
        ~LatePlug() override                 { stopTimer(); }

        void timerCallback() override
        {
            stopTimer();
            simulatedDevices = settings.plugAllInto (vhid::Bus::get());

            if (auto* manager = juce::VynLibUSBManager::getInstanceWithoutCreating())
                manager->handleUdevAction ("add");
        }
    };
}

int main (int argc, char* argv[])
{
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

    LatePlug latePlug (settings.appearAfterMs);

    if (settings.appearAfterMs == 0)
        simulatedDevices = settings.plugAllInto (vhid::Bus::get());

    return VynDfuCommandLine::run (argc, argv);
}
