#include "cli/TerminalQuestion.h"

#include "engine/ExitCode.h"

#include <unistd.h>

TerminalQuestion::TerminalQuestion (ConsoleOutput& o, int descriptor)
    : output (o), fd (descriptor)
{
}

TerminalQuestion::~TerminalQuestion()
{
    stopWatching();
}

void TerminalQuestion::ask (const juce::String& question, std::function<void (bool)> answered)
{
    answer.clear();
    answeredCallback = std::move (answered);
    output.prompt (question);

    // The answer is read by the message loop, so signals and device events still arrive meanwhile.
    juce::LinuxEventLoop::registerFdCallback (fd, [weak = juce::WeakReference<TerminalQuestion> (this)] (int)
    {
        if (auto* q = weak.get())
            q->readAnswer();
    });
    watching = true;
}

bool TerminalQuestion::isYes (const juce::String& line)
{
    const auto reply = line.upToFirstOccurrenceOf ("\n", false, false).trim().toLowerCase();
    return reply == "y" || reply == "yes";
}

void TerminalQuestion::stopWatching()
{
    if (! watching)
        return;

    juce::LinuxEventLoop::unregisterFdCallback (fd);
    watching = false;
}

void TerminalQuestion::readAnswer()
{
    char buffer[256];
    const auto got = ::read (fd, buffer, sizeof (buffer));

    if (got > 0)
        answer += juce::String::fromUTF8 (buffer, (int) got);

    // Anything but a whole line waits for more; the end of input is an answer too.
    if (got > 0 && ! answer.containsChar ('\n'))
        return;

    stopWatching();
    const auto answered = answeredCallback;

    if (isYes (answer))
    {
        answered (true);
        return;
    }

    // The cursor stays after the question when the input ended without a line.
    if (got <= 0)
        output.error ("");

    output.text ("Nothing was written.");
    output.failure (ExitCode::interrupted, "declined", {});
    answered (false);
}
