#pragma once

#include "cli/CommandHelp.h"

//==============================================================================
/**
    "vyn-dfu history": the update record, local (or what waits to be sent from it) or the
    site record's, as text, JSON or CSV.
*/
struct HistoryCommand
{
    static CommandHelp help();

    /** Runs the command (args[0] is its name) and returns the exit status. */
    static int run (const juce::ArgumentList& args);
};
