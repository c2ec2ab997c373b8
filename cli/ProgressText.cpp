/*
 * Turns numbers and device names into the short strings that progress lines are built from. The
 * functions keep no state; a caller makes a TransferRate from blocks and seconds, then joins its
 * text with percent and bar and cuts the result with fitted.
 */
#include "cli/ProgressText.h"

#include "cli/ConsoleOutput.h"
#include "firmware/FirmwareReportLayout.h"

#include <cmath>

namespace
{
    template <typename Percent>
    juce::String barOf (Percent percent, int columns)
    {
        // Two columns go to the brackets, so a bar needs at least 12 columns and takes at most 32.
        const auto barWidth = juce::jmin (ProgressText::progressBarWidth, columns - 2);

        if (barWidth < 10)
            return {};

        // Cut down, not rounded: 42.5 % of 30 cells is 12.75 and fills 12.
        const auto filled = juce::jlimit (0, barWidth, (int) (percent * (Percent) barWidth / (Percent) 100));
        return "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", barWidth - filled) + "]";
    }
}

juce::String ProgressText::labelOf (const HidDeviceEntry& device)
{
    // Without a serial number, the end of its path tells the devices apart.
    return ConsoleOutput::printable (device.serialNumber.isNotEmpty() ? device.serialNumber
                                                                      : device.path.fromLastOccurrenceOf ("/", false, false));
}

juce::String ProgressText::shortened (const juce::String& label, int characters)
{
    if (label.length() <= characters)
        return label;

    // The ellipsis uses one of the characters: "ABCD-0001" cut to 6 keeps "-0001" after it.
    return juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6")) + label.getLastCharacters (juce::jmax (1, characters - 1));
}

juce::String ProgressText::duration (double seconds)
{
    // 6.2 seconds become "0:07"; negative time counts as 0.
    const auto total = (int) std::ceil (juce::jmax (0.0, seconds));
    return juce::String (total / 60) + ":" + juce::String (total % 60).paddedLeft ('0', 2);
}

juce::String ProgressText::elapsed (double seconds)
{
    // Rounded to tenths before splitting, so 59.96 seconds give 600 tenths and "1:00.0", not
    // "0:60.0".
    const auto tenths = (int) std::round (juce::jmax (0.0, seconds) * 10.0);
    return juce::String (tenths / 600) + ":" + juce::String ((tenths / 10) % 60).paddedLeft ('0', 2) + "."
           + juce::String (tenths % 10);
}

juce::String ProgressText::rate (double bytesPerSecond)
{
    return bytesPerSecond >= 1024.0 * 1024.0 ? juce::String (bytesPerSecond / (1024.0 * 1024.0), 1) + " MiB/s"
                                             : juce::String (bytesPerSecond / 1024.0, 1) + " KiB/s";
}

juce::String ProgressText::percent (double percent)
{
    // Five places hold "100.0", so the figure keeps its width from 0 to 100 %.
    return juce::String (percent, 1).paddedLeft (' ', 5) + " %";
}

juce::String ProgressText::bar (float percent, int columns)     { return barOf (percent, columns); }
juce::String ProgressText::bar (double percent, int columns)    { return barOf (percent, columns); }

juce::String ProgressText::fitted (const juce::String& line, int width)
{
    return line.substring (0, juce::jmax (1, width));
}

// known is declared before bytesPerSecond and therefore initialised first; it keeps the division
// away from zero seconds.
ProgressText::TransferRate::TransferRate (uint32_t blocksWritten, double elapsedSeconds)
    : known (blocksWritten > 0 && elapsedSeconds > 0.0),
      bytesPerSecond (known ? (double) blocksWritten * FirmwareReportLayout::blockSize / elapsedSeconds : 0.0)
{
}

juce::String ProgressText::TransferRate::text() const
{
    return known ? rate (bytesPerSecond) : juce::String ("-- KiB/s");
}

double ProgressText::TransferRate::secondsFor (uint32_t blocksLeft) const
{
    // known implies a rate above 0. 250 blocks in 10 seconds leave 30 seconds for another 750,
    // whatever the block size.
    return known ? (double) blocksLeft * FirmwareReportLayout::blockSize / bytesPerSecond : 0.0;
}
