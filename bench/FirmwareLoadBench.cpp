// Loads firmware images of very different payload and notes sizes and prints how long loading
// takes and the process's peak memory after each. Loading reads the header and at most 1 MiB
// of notes, so neither figure may grow with the payload or the notes.
//
// Usage: firmware_load_bench [repetitions]

#include "firmware/FirmwareFile.h"
#include "FirmwareImageBuilder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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

    struct Figures
    {
        double bestMs = 0, medianMs = 0;
        bool valid = false;
    };

    Figures timeLoads (const juce::File& file, int repetitions)
    {
        std::vector<double> times;
        Figures f;

        for (int i = 0; i < repetitions; ++i)
        {
            FirmwareFile image;
            const auto start = std::chrono::steady_clock::now();
            f.valid = image.load (file.getFullPathName());
            times.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
        }

        std::sort (times.begin(), times.end());
        f.bestMs = times.front();
        f.medianMs = times[times.size() / 2];
        return f;
    }
}

int main (int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::max (1, std::atoi (argv[1])) : 200;

    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("firmware-load-bench", "", false);
    folder.createDirectory();

    const auto notes = juce::String::fromUTF8 ("[en]Fixes and improvements.[/en][zh-CN]修复和改进。[/zh-CN]");

    struct Case { const char* name; juce::File file; };
    std::vector<Case> cases;

    juce::MemoryBlock smallPayload (1024);
    smallPayload.fillWith (0x5a);
    cases.push_back ({ "1 KiB payload",
                       testing_helpers::FirmwareImageBuilder().setFormatVersion (2).setOptions (0).setNotesText (notes)
                           .setPayload (smallPayload).writeTo (folder, "small.bin") });

    cases.push_back ({ "256 MiB payload (sparse)",
                       testing_helpers::FirmwareImageBuilder().setFormatVersion (2).setOptions (0).setNotesText (notes)
                           .setZeroPayload ((int64_t) 256 * 1024 * 1024).writeTo (folder, "large.bin") });

    // The header claims 2 GiB of notes in front of the 256 MiB payload: only the file's bytes may be taken.
    cases.push_back ({ "256 MiB payload, notes length 2 GiB",
                       testing_helpers::FirmwareImageBuilder().setFormatVersion (2).setOptions (0).setNotesText (notes)
                           .overrideNotesLength (INT32_MAX)
                           .setZeroPayload ((int64_t) 256 * 1024 * 1024).writeTo (folder, "claims.bin") });

    // 64 MiB of notes: read 1 MiB deep and shown up to 64 KiB, so the load (on the window's
    // message thread) stays far below 100 ms and its memory below a few MiB.
    // The notes go after the payload, appended a chunk at a time, so that making the file
    // costs the bench no memory of their size.
    {
        constexpr int notesBytes = 64 * 1024 * 1024;
        testing_helpers::FirmwareImageBuilder builder;
        builder.setFormatVersion (2).setOptions (0).setPayload (smallPayload);
        const auto notesAt = (int32_t) builder.build().getSize();
        auto file = builder.overrideNotesOffset (notesAt).overrideNotesLength (notesBytes).writeTo (folder, "notes.bin");

        juce::MemoryBlock chunk (1024 * 1024);
        chunk.fillWith ('n');
        juce::FileOutputStream out (file);

        for (int written = 0; out.openedOk() && written < notesBytes; written += (int) chunk.getSize())
            out.write (chunk.getData(), chunk.getSize());

        cases.push_back ({ "1 KiB payload, 64 MiB of notes", file });
    }

    std::printf ("%-38s %14s %12s %12s %16s\n", "image", "file size", "best ms", "median ms", "peak RSS KiB");
    std::printf ("%-38s %14s %12s %12s %16ld\n", "(before loading)", "", "", "", peakKiB());

    int status = 0;

    for (auto& c : cases)
    {
        if (! c.file.existsAsFile())
        {
            std::printf ("%-38s could not be written\n", c.name);
            status = 1;
            continue;
        }

        const auto f = timeLoads (c.file, repetitions);
        std::printf ("%-38s %14lld %12.3f %12.3f %16ld%s\n", c.name, (long long) c.file.getSize(),
                     f.bestMs, f.medianMs, peakKiB(), f.valid ? "" : "  (rejected!)");

        if (! f.valid)
            status = 1;
    }

    folder.deleteRecursively();
    return status;
}
