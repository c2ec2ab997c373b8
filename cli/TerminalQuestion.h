#pragma once

#include "cli/ConsoleOutput.h"

#include <juce_events/juce_events.h>

#include <functional>

//==============================================================================
/**
    The question "vyn-dfu flash" asks on a terminal before it writes: asked on standard
    error, answered by a line on standard input (or its end), which the message loop reads,
    so that signals and device events still arrive meanwhile. Anything but "y" or "yes" is
    no: then nothing is written, which it says.
*/
class TerminalQuestion
{
public:
    /** fd: where the answer is read (standard input). */
    explicit TerminalQuestion (ConsoleOutput& output, int fd = 0);
    ~TerminalQuestion();

    /** Asks; answered is called on the message thread once the answer has come (true: yes). */
    void ask (const juce::String& question, std::function<void (bool yes)> answered);

    /** True for an answer line that says yes ("y", "yes", in any case, with spaces around). */
    static bool isYes (const juce::String& line);

private:
    void readAnswer();
    void stopWatching();

    ConsoleOutput& output;
    const int fd;
    std::function<void (bool)> answeredCallback;
    juce::String answer;
    bool watching = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (TerminalQuestion)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TerminalQuestion)
};
