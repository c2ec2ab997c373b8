#pragma once

#include "cli/CommandHelp.h"

//==============================================================================
/**
    "vyn-dfu info": what the window shows about an image, its target, its layout, whether the
    file holds its whole payload, its SHA-256 and its signature.
*/
struct InfoCommand
{
    static CommandHelp help();

    /** Runs the command (args[0] is its name) and returns the exit status. */
    static int run (const juce::ArgumentList& args);
};
