#pragma once

#include "cli/CommandHelp.h"

//==============================================================================
/**
    "vyn-dfu list": the attached HID interfaces of the devices the updater serves (or every
    one), the version each device in its update mode reports, and a mark where the update
    record knows an interrupted update of it.
*/
struct ListCommand
{
    static CommandHelp help();

    /** Runs the command (args[0] is its name) and returns the exit status. */
    static int run (const juce::ArgumentList& args);
};
