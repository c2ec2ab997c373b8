#pragma once

#include "cli/CommandHelp.h"
#include "firmware/TrustedKeys.h"

//==============================================================================
/**
    What "vyn-dfu flash" was asked to do: its options, read strictly from its arguments.
*/
struct FlashOptions
{
    juce::String fileArgument;       // a path, or "-" for standard input
    juce::StringArray devicePaths;   // selectors: a device must match one value of each kind given
    juce::StringArray serials;
    juce::StringArray ports;
    bool all = false;            // write every matching (selected) device at once
    bool wait = false;           // wait for a matching device to be plugged in
    int waitSeconds = 0;         // with wait: give up after this long (a station: this long without a device); 0: no limit
    bool repeat = false;         // a station: each device plugged in is written, until Ctrl+C
    bool check = false;          // everything up to the write, nothing written
    bool yes = false;            // do not ask before writing
    bool force = false;          // write a device of the same or a newer version, or a file cut inside its last block
    juce::String sha256;         // lower-case hex the file's SHA-256 must be; empty: any
    juce::File historyFile;      // where each update is recorded; none when empty
    juce::String siteRecord;     // the libpq connection string of the site record; none when empty
    TrustedKeys trustedKeys;     // configured: only an image a trusted key signed is written
    juce::String signatureArgument;  // --signature FILE; empty: FILE.minisig beside the image
    bool json = false, quiet = false, verbose = false;   // how the output is written

    /** Several devices are written side by side (--all, or a selector given more than once):
        decided here, once, and shown by the display made for it.
    */
    bool writesSeveral() const
    {
        return all || devicePaths.size() > 1 || serials.size() > 1 || ports.size() > 1;
    }

    /** A selector (--device, --serial, --port) was given. */
    bool hasSelector() const
    {
        return ! devicePaths.isEmpty() || ! serials.isEmpty() || ! ports.isEmpty();
    }

    static CommandHelp help();

    /** Reads the command's arguments (args[0] is its name); false with the usage error's
        message when they do not make a run.
    */
    static bool read (const juce::ArgumentList& args, FlashOptions& result, juce::String& usageError);
};
