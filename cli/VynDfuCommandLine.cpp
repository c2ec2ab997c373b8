#include "cli/VynDfuCommandLine.h"

#include "cli/CommandOptions.h"
#include "cli/ConsoleOutput.h"
#include "cli/FlashCommand.h"
#include "cli/HistoryCommand.h"
#include "cli/InfoCommand.h"
#include "cli/InputFile.h"
#include "cli/ListCommand.h"
#include "engine/ExitCode.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <iostream>

namespace
{
    const char* const helpIntro =
        "vyn-dfu " VYN_UPDATER_VERSION ": writes firmware images into VYN devices in their update mode.\n"
        "\n"
        "Exit status: 0 success, 1 transfer failed, 2 usage error, 3 image refused,\n"
        "4 no matching device (or several without a selector), 5 no permission to open the device,\n"
        "6 interrupted before anything was written, 7 already up to date: the image's version or a\n"
        "newer one (nothing written).\n"
        "\n"
        "Options of every command: -h, --help  describe it;  -V, --version  print the version.\n"
        "\n"
        "Commands (\"vyn-dfu help COMMAND\" describes one):";
}

//==============================================================================
VynDfuCommandLine::VynDfuCommandLine()
{
    // In the order the help lists them.
    add (ListCommand::help(), ListCommand::run);
    add (HistoryCommand::help(), HistoryCommand::run);
    add (InfoCommand::help(), InfoCommand::run);
    add (FlashCommand::help(), FlashCommand::run);
}

void VynDfuCommandLine::add (const CommandHelp& help, std::function<int (const juce::ArgumentList&)> command)
{
    app.addCommand ({ help.name, help.usage, help.summary, help.details,
                      [this, command] (const juce::ArgumentList& args) { exitStatus = command (args); } });
}

int VynDfuCommandLine::run (int argc, char* argv[])
{
    // juce::ArgumentList would read each argument as Latin-1: a file named in Chinese would
    // become a name that does not exist. Arguments are UTF-8, as the locale and file names
    // are; a name in another encoding keeps its bytes (InputFile::argumentText).
    auto textOf = [] (const char* argument) { return InputFile::argumentText (argument); };

    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (textOf (argv[i]));

    return run (juce::ArgumentList (argc > 0 ? textOf (argv[0]) : juce::String ("vyn-dfu"), arguments));
}

int VynDfuCommandLine::run (const juce::ArgumentList& args)
{
    // A reader that goes away (vyn-dfu flash ... | head) must not end the process in the
    // middle of a transfer; a failed write to the output is noticed instead.
    std::signal (SIGPIPE, SIG_IGN);

    // Nor may a file size limit (ulimit -f) that the update history reaches: a write past it
    // fails instead, and the record says it was not kept.
    std::signal (SIGXFSZ, SIG_IGN);

    // A message loop without any window: device events, the write thread's events and
    // signals arrive on it.
    juce::ScopedJuceInitialiser_GUI messageLoop;
    VynDfuCommandLine commandLine;
    return commandLine.dispatch (args);
}

//==============================================================================
juce::String VynDfuCommandLine::commandList() const
{
    juce::String text;

    for (const auto& c : app.getCommands())
        text << "  vyn-dfu " << c.argumentDescription << "\n      " << c.shortDescription << "\n";

    return text;
}

juce::String VynDfuCommandLine::commandDetails (const juce::ConsoleApplication::Command& command) const
{
    return "vyn-dfu " + command.argumentDescription + "\n\n" + command.shortDescription + ".\n"
           + command.longDescription + "\n";
}

const juce::ConsoleApplication::Command* VynDfuCommandLine::findCommand (const juce::String& name) const
{
    for (const auto& c : app.getCommands())
        if (c.commandOption == name)
            return &c;

    return nullptr;
}

int VynDfuCommandLine::dispatch (const juce::ArgumentList& args)
{
    // Without a command it is a usage error, all of it said on standard error.
    if (args.size() == 0)
    {
        std::cerr << helpIntro << "\n" << commandList() << std::flush;
        return ExitCode::usageError;
    }

    const auto first = args[0].text;

    if (first == "--version" || first == "-V")
    {
        ConsoleOutput output (false);
        output.text ("vyn-dfu " VYN_UPDATER_VERSION);
        return output.finalStatus (ExitCode::success);
    }

    if (first == "--help" || first == "-h" || first == "help")
    {
        ConsoleOutput output (false);

        if (args.size() > 1 && args[1].text == "help")
        {
            output.text ("vyn-dfu help [COMMAND]\n\nDescribes vyn-dfu, or one of its commands.\n"
                         "\"vyn-dfu COMMAND --help\" (or -h) does the same for COMMAND.");
        }
        else if (args.size() > 1)
        {
            const auto* command = findCommand (args[1].text);

            if (command == nullptr)
                return usageError ("unknown command \"" + ConsoleOutput::printable (args[1].text) + "\"");

            output.text (commandDetails (*command).trimEnd());
        }
        else
        {
            output.text (juce::String (helpIntro) + "\n" + commandList().trimEnd());
        }

        return output.finalStatus (ExitCode::success);
    }

    const auto* command = findCommand (first);

    if (command == nullptr)
        return usageError ("unknown command \"" + ConsoleOutput::printable (first) + "\"");

    // "vyn-dfu flash --help" describes the command instead of running it; "list -V" prints
    // the version, as the help promises of every command.
    for (int i = 1; i < args.size(); ++i)
    {
        if (args[i].text == "--")
            break;

        const bool help = args[i].text == "--help" || args[i].text == "-h";

        if (help || args[i].text == "--version" || args[i].text == "-V")
        {
            ConsoleOutput output (false);
            output.text (help ? commandDetails (*command).trimEnd() : juce::String ("vyn-dfu " VYN_UPDATER_VERSION));
            return output.finalStatus (ExitCode::success);
        }
    }

    exitStatus = ExitCode::success;
    command->command (args);
    return exitStatus;
}

int VynDfuCommandLine::usageError (const juce::String& message)
{
    return CommandOptions::usageError (message);
}
