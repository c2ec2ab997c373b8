// Entry of "vyn-dfu-simulated": vyn-dfu, unchanged, over the virtual HID bus with the
// simulated devices that VYN_SIMULATED_DEVICE describes (see SimulatedDeviceSettings.h),
// plugged in by SimulatedDevicePlugger as in the simulated window. For tests and for trying
// the tool without hardware; vyn-dfu itself contains none of this.

#include "cli/ConsoleOutput.h"
#include "cli/VynDfuCommandLine.h"
#include "platform/CharacterLocale.h"
#include "SimulatedDevicePlugger.h"

int main (int argc, char* argv[])
{
    // Before anything opens a file or socket that could take a closed descriptor's place.
    ConsoleOutput::openClosedStandardStreams();

    useUtf8CharacterLocale();

    return SimulatedDevicePlugger::runProgram ([&] { return VynDfuCommandLine::run (argc, argv); });
}
