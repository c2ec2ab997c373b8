#pragma once

#include <juce_core/juce_core.h>

#include "devices/HidDeviceScanner.h"

//==============================================================================
/**
    The pieces of text vyn-dfu flash's progress displays and summary are made of: a device's
    label, durations, rates, percents and bars. Each is a pure function of its arguments,
    outside text already made printable.
*/
namespace ProgressText
{
    /** The widest a progress bar gets, in cells. */
    constexpr int progressBarWidth = 30;

    /** A device as the lines of several devices name it: its whole serial number, else the end
        of its path ("hidraw3"), printable.
    */
    juce::String labelOf (const HidDeviceEntry& device);

    /** The label cut to at most this many characters, keeping its end, where devices of a
        series differ: "…-0001".
    */
    juce::String shortened (const juce::String& label, int characters);

    /** Time left, rounded up to whole seconds: "0:07", "12:03". */
    juce::String duration (double seconds);

    /** How long something took, to a tenth of a second: "0:00.4", "1:02.5". */
    juce::String elapsed (double seconds);

    /** "23.2 KiB/s", "1.1 MiB/s". */
    juce::String rate (double bytesPerSecond);

    /** A percent as the progress lines show it: " 42.5 %". */
    juce::String percent (double percent);

    /** "[####------]" filled to percent, in at most this many columns (at most
        progressBarWidth cells); empty where fewer than ten cells fit. The cells are counted
        in the percent's own type, as the figure shown beside the bar.
    */
    juce::String bar (float percent, int columns);
    juce::String bar (double percent, int columns);

    /** At most width characters of the line (at least one). */
    juce::String fitted (const juce::String& line, int width);

    /** How fast a transfer goes, from the blocks it has written in the time it has taken. */
    struct TransferRate
    {
        TransferRate (uint32_t blocksWritten, double elapsedSeconds);

        /** The rate, or "-- KiB/s" before the first block. */
        juce::String text() const;

        /** Seconds the blocks still to write take at this rate; 0 while it is not known. */
        double secondsFor (uint32_t blocksLeft) const;

        // Before the first block there is no rate to tell, and no time left to guess from it.
        const bool known;
        const double bytesPerSecond;
    };
}
