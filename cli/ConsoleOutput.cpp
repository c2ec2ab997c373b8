#include "cli/ConsoleOutput.h"

#include <cstdio>
#include <unistd.h>

ConsoleOutput::ConsoleOutput (bool jsonLines)
    : json (jsonLines)
{
}

bool ConsoleOutput::isTerminal (int fd)
{
    return ::isatty (fd) == 1;
}

void ConsoleOutput::text (const juce::String& line)
{
    write (json ? stderr : stdout, line);
}

void ConsoleOutput::error (const juce::String& line)
{
    write (stderr, line);
}

void ConsoleOutput::failure (int exitStatus, const juce::String& reason, const juce::String& message,
                             std::initializer_list<std::pair<const char*, juce::var>> extra)
{
    if (message.isNotEmpty())
        error (message);

    auto event = object ({ { "event", "fail" }, { "exitCode", exitStatus }, { "reason", reason } });
    auto* properties = event.getDynamicObject();

    if (message.isNotEmpty())
        properties->setProperty ("message", message);

    for (const auto& [name, value] : extra)
        properties->setProperty (name, value);

    jsonLine (event);
}

void ConsoleOutput::jsonLine (const juce::var& value)
{
    if (! json)
        return;

    write (stdout, juce::JSON::toString (value, true));
}

void ConsoleOutput::statusLine (const juce::String& line)
{
    auto* stream = json ? stderr : stdout;

    // Clear to the end of the line, so that a shorter text leaves nothing of a longer one.
    std::fprintf (stream, "\r%s\033[K", line.toRawUTF8());
    std::fflush (stream);
    statusLinePending = true;
}

void ConsoleOutput::endStatusLine()
{
    if (! statusLinePending)
        return;

    statusLinePending = false;
    auto* stream = json ? stderr : stdout;
    std::fputc ('\n', stream);
    std::fflush (stream);
}

void ConsoleOutput::write (FILE* stream, const juce::String& line)
{
    endStatusLine();
    std::fprintf (stream, "%s\n", line.toRawUTF8());
    std::fflush (stream);
}

juce::var ConsoleOutput::object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* result = new juce::DynamicObject();

    for (const auto& p : properties)
        result->setProperty (p.first, p.second);

    return juce::var (result);
}

juce::String ConsoleOutput::hexId (int id)
{
    return juce::String::toHexString (id & 0xffff).paddedLeft ('0', 4);
}

juce::var ConsoleOutput::deviceObject (const HidDeviceEntry& d)
{
    return object ({ { "path", d.path },
                     { "vendorId", hexId (d.vendorId) },
                     { "productId", hexId (d.productId) },
                     { "manufacturer", d.manufacturer },
                     { "product", d.product },
                     { "serial", d.serialNumber },
                     { "interface", d.interfaceNumber },
                     { "usagePage", hexId (d.usagePage) } });
}

juce::String ConsoleOutput::deviceName (const HidDeviceEntry& d)
{
    return d.manufacturer + " " + d.product + " (" + hexId (d.vendorId) + ":" + hexId (d.productId) + ")";
}
