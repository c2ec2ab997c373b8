#pragma once

#include <juce_core/juce_core.h>

#include <map>

class TrustedKeys;

//==============================================================================
/**
    The options and plain arguments of one vyn-dfu subcommand, checked strictly: an option
    the subcommand does not know, a missing value or a value where none belongs is an error,
    so a typing mistake never runs a different command than the one meant.

    Options are "--name", "--name=value" and, for options that need a value, "--name value".
    An option whose value is optional takes it only in the "--name=value" form, and "--name="
    with nothing after it is an error. An option may also have a short form ("-y"), which
    stands alone, followed by its value where it needs one ("-d PATH").
*/
class CommandOptions
{
public:
    enum class Value
    {
        none,
        required,
        optional
    };

    struct Spec
    {
        const char* name;                   // with its leading "--"
        Value value;
        const char* shortName = nullptr;    // with its leading "-", if it has one
        bool repeatable = false;            // may be given more than once (getAll); else twice is an error
    };

    /** Reads the arguments after the subcommand's name (index 1 onwards of args). */
    CommandOptions (const juce::ArgumentList& args, std::initializer_list<Spec> allowed);

    /** Empty when the arguments are well-formed; otherwise what is wrong, with what was typed
        made printable (ConsoleOutput::printable).
    */
    const juce::String& getError() const noexcept           { return error; }

    /** True when the option was given, in its long or short form (asked by its long name). */
    bool has (const juce::String& name) const               { return values.containsKey (name); }

    /** The option's value; empty when it was given without one or not at all. Given more
        than once, the last value.
    */
    juce::String get (const juce::String& name) const       { return values[name]; }

    /** Every value the option was given, in order; empty when it was not given. */
    juce::StringArray getAll (const juce::String& name) const
    {
        const auto found = allValues.find (name);
        return found != allValues.end() ? found->second : juce::StringArray();
    }

    const juce::StringArray& getPlainArguments() const noexcept   { return plain; }

    /** The update record the options choose: --no-history none, --history PATH that file
        (relative to the working folder), else UpdateHistory's default.
    */
    juce::File historyFile() const;

    /** The trusted keys: those of both folders, and each --trusted-key FILE, which must be a
        minisign public key (else false, and error says why: a usage error).
    */
    bool readTrustedKeys (TrustedKeys& keys, juce::String& error) const;

    /** Says a usage error on standard error, "vyn-dfu: MESSAGE" and where help is, and
        returns its exit status.
    */
    static int usageError (const juce::String& message);

private:
    juce::StringPairArray values;
    std::map<juce::String, juce::StringArray> allValues;
    juce::StringArray plain;
    juce::String error;

    JUCE_LEAK_DETECTOR (CommandOptions)
};
