#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/**
    Reads one of minisign's small files (a key, a signature) whole, refusing one that is
    larger than its bound before reading any of it. Any thread.
*/
struct MinisignFile
{
    /** What can keep a file from being read. */
    enum class Problem
    {
        none,
        missing,        // no such file
        notAFile,       // a folder, a device or a pipe
        tooLarge,       // above the bound: not read
        unreadable      // it could not be read
    };

    /** The file's bytes, or the problem and why (English) when they cannot be had. */
    static Problem read (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes, juce::String& error);
};
