#pragma once

#include <juce_core/juce_core.h>
#include <unistd.h>

namespace fuzzing
{
    /** A fresh folder of this process for the files a target writes on every run: in memory
        (/dev/shm) where there is such a place, since rewriting a file on a disk mounted with
        "discard" costs milliseconds; the temporary folder otherwise.
    */
    inline juce::File createScratchFolder (const juce::String& name)
    {
        const juce::File memory ("/dev/shm");
        const auto parent = memory.isDirectory() && memory.hasWriteAccess()
                              ? memory
                              : juce::File::getSpecialLocation (juce::File::tempDirectory);
        auto folder = parent.getChildFile ("vyn-fuzz-" + name + "-" + juce::String ((int) ::getpid()));
        folder.createDirectory();
        return folder;
    }
}
