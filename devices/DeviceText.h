#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/** A USB device chooses its own manufacturer, product and serial strings: before any of
    them is shown, every control character (C0, DEL, C1) in it is written as \xNN and a
    backslash as \\, so that a device can never move a terminal's cursor, retitle it or ring
    its bell, nor draw what a label cannot show.
*/
inline juce::String escapeControlCharacters (const juce::String& text)
{
    juce::String result;
    result.preallocateBytes (text.getNumBytesAsUTF8());

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0))
            result << "\\x" << juce::String::toHexString ((int) c).paddedLeft ('0', 2);
        else if (c == '\\')
            result << "\\\\";
        else
            result += juce::String::charToString (c);
    }

    return result;
}
