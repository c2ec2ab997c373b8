// Entry of "VYNDeviceUpdaterSimulated": the updater application, unchanged, over the
// virtual HID bus with the simulated devices that VYN_SIMULATED_DEVICE describes (see
// SimulatedDeviceSettings.h), plugged in by SimulatedDevicePlugger exactly as for
// vyn-dfu-simulated. For demonstrations and window tests; the shipped program never
// contains any of this.

#include "app/VYNDFUUpdaterApplication.h"
#include "SimulatedDevicePlugger.h"

JUCE_CREATE_APPLICATION_DEFINE (VYNDFUUpdaterApplication)

int main (int argc, char* argv[])
{
    return SimulatedDevicePlugger::runProgram ([&]
    {
        juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
        return juce::JUCEApplicationBase::main (argc, (const char**) argv);
    });
}
