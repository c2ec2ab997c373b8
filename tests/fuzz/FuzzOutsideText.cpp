// Outside text as the program shows it: the one escaping of every text output, the CSV field
// a spreadsheet opens, and the cut of an over-long value. Whatever the bytes, nothing that
// moves a terminal or turns a line around is left, no CSV cell starts a formula, and a cut
// text is valid UTF-8 within its bound.
#include "inhouse/OutsideText.h"

#include <cstdint>
#include <cstdlib>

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
        juce::String text;
        const auto utf8 = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);

        if (juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (data), (int) size))
            return utf8;

        juce::MemoryOutputStream out;

        for (size_t i = 0; i < size; ++i)
            out << juce::String::charToString (data[i] < 0x80 ? (juce::juce_wchar) data[i]
                                                              : OutsideText::rawByteBase + data[i]);

        return out.toString();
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

    // A cut value: valid UTF-8, no longer than its bound and the note.
    const auto bound = size > 0 ? (size_t) data[0] : 0;
    const auto cut = OutsideText::capped (text, bound);
    require (juce::CharPointer_UTF8::isValidString (cut.toRawUTF8(), (int) cut.getNumBytesAsUTF8()));
    require (cut.getNumBytesAsUTF8() <= bound + (size_t) OutsideText::moreBytesNote (text.getNumBytesAsUTF8()).getNumBytesAsUTF8()
             || cut == text);
    return 0;
}
