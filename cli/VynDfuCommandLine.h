#pragma once

#include <juce_core/juce_core.h>

#include "cli/CommandHelp.h"

#include <functional>

//==============================================================================
/**
    vyn-dfu, the updater's command-line tool: the dispatch to its commands (ListCommand,
    HistoryCommand, InfoCommand, FlashCommand: each a class of its own with its options and
    help, registered in the constructor, from which the help lists them), the help and the
    version, and the usage errors of a command line no command takes (see ExitCode).

    run() is the whole program after main's set-up: the calling thread becomes JUCE's
    message thread for the command's duration. It needs no display, no settings file and
    no system bus.
*/
class VynDfuCommandLine
{
public:
    /** Runs the command the arguments name and returns the process's exit status. */
    static int run (int argc, char* argv[]);

    /** The same for an argument list (the first entry names the subcommand). */
    static int run (const juce::ArgumentList& args);

private:
    VynDfuCommandLine();

    int dispatch (const juce::ArgumentList& args);
    juce::String commandList() const;
    juce::String commandDetails (const juce::ConsoleApplication::Command& command) const;
    const juce::ConsoleApplication::Command* findCommand (const juce::String& name) const;
    void add (const CommandHelp& help, std::function<int (const juce::ArgumentList&)> command);
    int usageError (const juce::String& message);

    juce::ConsoleApplication app;
    int exitStatus = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VynDfuCommandLine)
};
