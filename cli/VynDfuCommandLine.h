#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/**
    vyn-dfu, the updater's command-line tool: its subcommands (list, history, info and
    flash, registered in the constructor, from which the help lists them), their options,
    help and exit statuses (see ExitCode).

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
    int list (const juce::ArgumentList& args);
    int info (const juce::ArgumentList& args);
    int flash (const juce::ArgumentList& args);
    int history (const juce::ArgumentList& args);
    int usageError (const juce::String& message);

    juce::ConsoleApplication app;
    int exitStatus = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VynDfuCommandLine)
};
