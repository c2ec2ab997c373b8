// Entry of vyn-dfu, the updater's command-line tool, over the system's hidapi.

#include "cli/ConsoleOutput.h"
#include "cli/VynDfuCommandLine.h"
#include "platform/CharacterLocale.h"

int main (int argc, char* argv[])
{
    // Before anything opens a file or socket that could take a closed descriptor's place.
    ConsoleOutput::openClosedStandardStreams();

    // Before hidapi reads any device's names, which it decodes in this locale.
    useUtf8CharacterLocale();

    return VynDfuCommandLine::run (argc, argv);
}
