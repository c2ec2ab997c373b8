#pragma once

#include "platform/OutsideText.h"

//==============================================================================
/** A USB device chooses its own manufacturer, product and serial strings: before any of
    them is shown, it is escaped as all outside text is (OutsideText::printable), so that a
    device can never move a terminal's cursor, retitle it, ring its bell or turn a line
    around, nor draw what a label cannot show.
*/
inline juce::String escapeControlCharacters (const juce::String& text)
{
    return OutsideText::printable (text);
}
