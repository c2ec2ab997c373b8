#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/** What a vyn-dfu command says about itself in the help: its name, its usage line(s), the
    one-line summary and the description of its options.
*/
struct CommandHelp
{
    juce::String name;          // as typed: "list"
    juce::String usage;         // "list [--all] ..."
    juce::String summary;       // one line, without a full stop
    juce::String details;       // the options, a line or more each
};
