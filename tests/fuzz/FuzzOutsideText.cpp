// Outside text as the program shows it: the one escaping of every text output, the CSV field
// a spreadsheet opens, and the cut of an over-long value. Whatever the bytes, nothing that
// moves a terminal or turns a line around is left, no CSV cell starts a formula, and a cut
// text keeps whole characters within its bound and counts the rest.
#include "platform/OutsideText.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    bool isControl (juce::juce_wchar c)
    {
        return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0);
    }

    void requireNothingRaw (const juce::String& shown, bool lineBreaksKept)
    {
        for (auto p = shown.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            require (! (isControl (c) && ! (lineBreaksKept && c == '\n')));
            require (! OutsideText::isInvisibleFormatCharacter (c));
        }
    }

    /** The text the bytes stand for: UTF-8 where they are, and each other byte kept as a raw
        byte character, as a file name's bytes are.
    */
    juce::String textOf (const uint8_t* data, size_t size)
    {
        if (juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (data), (int) size))
            return juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);

        // Character by character (the fuzzer's inputs are short), as argumentText keeps them.
        juce::String text;

        for (size_t i = 0; i < size; ++i)
            text += juce::String::charToString (data[i] < 0x80 ? (juce::juce_wchar) data[i]
                                                               : OutsideText::rawByteBase + data[i]);

        return text;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto text = textOf (data, size);

    requireNothingRaw (OutsideText::printable (text), false);
    requireNothingRaw (OutsideText::printable (text, true), true);

    // A CSV field: nothing raw, and its first character (inside the quotes, if quoted)
    // never one a spreadsheet runs.
    const auto field = OutsideText::csvField (text);
    requireNothingRaw (field, false);
    const auto content = field.startsWithChar ('"') ? field.substring (1) : field;
    require (! content.startsWithChar ('=') && ! content.startsWithChar ('+') && ! content.startsWithChar ('-')
             && ! content.startsWithChar ('@'));

    if (field.containsAnyOf (",\""))
        require (field.startsWithChar ('"') && field.endsWithChar ('"'));

    // A cut value: the text itself, or whole characters of its start within the bound and
    // the note of how many bytes were left out.
    const auto bound = size > 0 ? (size_t) data[0] : 0;
    const auto cut = OutsideText::capped (text, bound);

    if (cut != text)
    {
        const auto kept = cut.upToLastOccurrenceOf (juce::String::fromUTF8 (" \xe2\x80\xa6 ("), false, false);
        const auto bytesOf = [] (const juce::String& t) { return std::strlen (t.toRawUTF8()); };
        require (bytesOf (kept) <= bound && text.startsWith (kept));
        require (cut == kept + OutsideText::moreBytesNote (bytesOf (text) - bytesOf (kept)));
    }

    return 0;
}
