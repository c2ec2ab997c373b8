// How long the escaping of outside text takes as the text grows: the one escaping of text
// outputs (OutsideText::printable, as info shows release notes), the CSV field, and vyn-dfu's
// JSON line with a BEL in it (ConsoleOutput::toJson, as info --json writes notes). Each size
// doubles: the time must double with it, not quadruple, and 2 MiB must take well under a
// second. Then the process's peak memory.
//
// Usage: outside_text_bench [repetitions]

#include "cli/ConsoleOutput.h"
#include "platform/OutsideText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <vector>

namespace
{
    long peakKiB()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        return usage.ru_maxrss;   // KiB on Linux
    }

    /** Text of this many bytes as notes hold it: words, line breaks, an escape sequence, a
        right-to-left override and one BEL in the middle.
    */
    juce::String notesOf (size_t bytes)
    {
        juce::MemoryOutputStream out (bytes + 64);
        const juce::String line = juce::String::fromUTF8 ("Faster start-up \x1b[1mbold\x1b[0m \xe2\x80\xae"
                                                          "reversed and a longer line of release notes.\n");

        while (out.getDataSize() < bytes / 2)
            out << line;

        out << "\a";

        while (out.getDataSize() < bytes)
            out << line;

        return out.toString();
    }

    double bestMs (int repetitions, const std::function<void()>& run)
    {
        std::vector<double> times;

        for (int i = 0; i < repetitions; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            run();
            times.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
        }

        return *std::min_element (times.begin(), times.end());
    }
}

int main (int argc, char** argv)
{
    const int repetitions = argc > 1 ? juce::jmax (1, std::atoi (argv[1])) : 5;

    std::printf ("%10s %14s %14s %14s\n", "notes", "printable ms", "csvField ms", "toJson ms");

    for (const size_t kib : std::initializer_list<size_t> { 256, 512, 1024, 2048, 4096 })
    {
        const auto notes = notesOf (kib * 1024);
        size_t sink = 0;

        const auto printableMs = bestMs (repetitions, [&] { sink += (size_t) OutsideText::printable (notes, true).length(); });
        const auto csvMs = bestMs (repetitions, [&] { sink += (size_t) OutsideText::csvField (notes).length(); });
        const auto jsonMs = bestMs (repetitions, [&]
        {
            sink += (size_t) ConsoleOutput::toJson (ConsoleOutput::object ({ { "releaseNotes", notes } })).length();
        });

        std::printf ("%7zu KiB %14.1f %14.1f %14.1f%s\n", kib, printableMs, csvMs, jsonMs, sink == 0 ? " (?)" : "");
    }

    std::printf ("peak memory: %ld KiB\n", peakKiB());
    return 0;
}
