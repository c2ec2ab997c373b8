/*
 * Turns the arguments after a subcommand's name into option values and plain arguments, and works
 * out the history file and trusted keys from them. The constructor does all the parsing and stops
 * at the first mistake, leaving what it had read so far, so getError() must be checked before the
 * other results are used. Values are kept under the long name, whichever form was typed: the last
 * one in values, the full list in allValues.
 */
#include "cli/CommandOptions.h"
#include "cli/ConsoleOutput.h"
#include "engine/ExitCode.h"
#include "firmware/MinisignPublicKey.h"
#include "firmware/TrustedKeys.h"
#include "history/UpdateHistory.h"

#include <iostream>

CommandOptions::CommandOptions (const juce::ArgumentList& args, std::initializer_list<Spec> allowed)
{
    // StringPairArray ignores case by default; findSpec and allValues do not, so all three must
    // agree.
    values.setIgnoresCase (false);

    auto findSpec = [&] (const juce::String& name) -> const Spec*
    {
        for (const auto& spec : allowed)
            if (name == spec.name || (spec.shortName != nullptr && name == spec.shortName))
                return &spec;

        return nullptr;
    };

    bool optionsEnded = false;

    for (int i = 1; i < args.size(); ++i)
    {
        const auto text = args[i].text;

        if (optionsEnded || ! text.startsWith ("-") || text == "-")
        {
            plain.add (text);
            continue;
        }

        if (text == "--")
        {
            optionsEnded = true;
            continue;
        }

        // Name and value are both cut at the first "=", so "--a=b=c" gives "--a" and "b=c".
        // Without a "=" the name is the whole argument.
        const auto name = text.upToFirstOccurrenceOf ("=", false, false);
        const auto hasValue = text.containsChar ('=');
        const auto* spec = findSpec (name);

        if (spec == nullptr)
        {
            error = "unknown option " + ConsoleOutput::printable (name);
            return;
        }

        const juce::String longName (spec->name);
        const bool isShort = ! text.startsWith ("--");

        // Checked by long name, so the short and the long form of one option together also count
        // as twice.
        if (values.containsKey (longName) && ! spec->repeatable)
        {
            error = "option " + longName + " given twice";
            return;
        }

        juce::String value;

        if (hasValue)
        {
            if (spec->value == Value::none)
            {
                error = "option " + name + " takes no value";
                return;
            }

            // "-d=/dev/x": a short option's value follows it as the next argument.
            if (isShort)
            {
                error = "option " + name + " takes its value after a space: " + name + " "
                        + ConsoleOutput::printable (text.fromFirstOccurrenceOf ("=", false, false));
                return;
            }

            value = text.fromFirstOccurrenceOf ("=", false, false);

            // "--wait=$T" with T unset must not turn into "wait for ever".
            if (value.isEmpty())
            {
                error = "option " + name + "= needs a value after the =";
                return;
            }
        }
        else if (spec->value == Value::required)
        {
            if (i + 1 >= args.size())
            {
                error = "option " + name + " needs a value";
                return;
            }

            // The next argument is taken as it stands, even if it starts with "-", and ++i keeps
            // the loop from reading it again.
            value = args[++i].text;
        }

        // Catches an empty next argument, as from an unset variable in quotes.
        if (spec->value == Value::required && value.isEmpty())
        {
            error = "option " + name + " needs a value";
            return;
        }

        // An option without a value is stored with an empty one, which is what makes has() true
        // for it.
        values.set (longName, value);
        allValues[longName].add (value);
    }
}

juce::File CommandOptions::historyFile() const
{
    if (has ("--no-history"))
        return {};

    // getChildFile returns an absolute path unchanged, so only relative ones depend on the working
    // folder.
    if (has ("--history"))
        return juce::File::getCurrentWorkingDirectory().getChildFile (get ("--history"));

    return UpdateHistory::defaultFile();
}

bool CommandOptions::readTrustedKeys (TrustedKeys& keys, juce::String& problem) const
{
    juce::Array<juce::File> files;

    for (const auto& argument : getAll ("--trusted-key"))
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (argument);
        juce::String why;

        // The key read here only proves that the file is one; TrustedKeys::load is given the files
        // themselves. On failure keys stays untouched.
        if (! MinisignPublicKey::load (file, why).has_value())
        {
            problem = "--trusted-key " + ConsoleOutput::printable (file.getFullPathName()) + ": " + ConsoleOutput::printable (why);
            return false;
        }

        files.add (file);
    }

    keys = TrustedKeys::load (files);
    return true;
}

int CommandOptions::usageError (const juce::String& message)
{
    std::cerr << "vyn-dfu: " << message << "\nTry \"vyn-dfu --help\"." << std::endl;
    return ExitCode::usageError;
}
