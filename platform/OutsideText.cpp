#include "platform/OutsideText.h"

#include <string>

namespace
{
    void appendHex (std::string& out, const char* prefix, juce::uint32 value, int digits)
    {
        static const char hex[] = "0123456789abcdef";
        out += prefix;

        // Highest digit first: 0x1b with two digits is shifted by 4, then by 0, giving "1b". Bits
        // above the requested digits are dropped.
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            out += hex[(value >> shift) & 0xf];
    }

    void appendUtf8 (std::string& out, juce::juce_wchar c)
    {
        char bytes[4];
        juce::CharPointer_UTF8 p (bytes);
        const auto start = p.getAddress();
        // write() moves p past the bytes it stores, so the distance from start is the length of
        // the sequence, at most four.
        p.write (c);
        out.append (start, (size_t) (p.getAddress() - start));
    }

    bool isControlCharacter (juce::juce_wchar c) noexcept
    {
        return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0);
    }

    juce::String fromUtf8 (const std::string& bytes)
    {
        return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    }
}

bool OutsideText::isInvisibleFormatCharacter (juce::juce_wchar c) noexcept
{
    // Unicode's format characters (general category Cf), the line and paragraph separators
    // and the surrogates, which no valid text holds alone.
    struct Range { juce::juce_wchar first, last; };

    static constexpr Range ranges[] =
    {
        { 0x00ad, 0x00ad }, { 0x0600, 0x0605 }, { 0x061c, 0x061c }, { 0x06dd, 0x06dd }, { 0x070f, 0x070f },
        { 0x0890, 0x0891 }, { 0x08e2, 0x08e2 }, { 0x180e, 0x180e }, { 0x200b, 0x200f }, { 0x2028, 0x202e },
        { 0x2060, 0x2064 }, { 0x2066, 0x206f }, { 0xd800, 0xdfff }, { 0xfeff, 0xfeff }, { 0xfff9, 0xfffb },
        { 0x110bd, 0x110bd }, { 0x110cd, 0x110cd }, { 0x13430, 0x1343f }, { 0x1bca0, 0x1bca3 },
        { 0x1d173, 0x1d17a }, { 0xe0001, 0xe0001 }, { 0xe0020, 0xe007f }
    };

    // The table starts at U+00AD, so plain ASCII text skips the search.
    if (c < 0xad)
        return false;

    for (const auto& r : ranges)
        if (c >= r.first && c <= r.last)
            return true;

    return false;
}

juce::String OutsideText::printable (const juce::String& text, bool keepLineBreaks)
{
    std::string out;
    out.reserve (text.getNumBytesAsUTF8() + 16);

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (c == '\n' && keepLineBreaks)
            out += '\n';
        else if (const auto byte = rawByteOf (c); byte >= 0)
            appendHex (out, "\\x", (juce::uint32) byte, 2);
        else if (isControlCharacter (c))
            appendHex (out, "\\x", (juce::uint32) c, 2);
        else if (c == '\\')
            out += "\\\\";
        else if (isInvisibleFormatCharacter (c))
            appendHex (out, c > 0xffff ? "\\U" : "\\u", (juce::uint32) c, c > 0xffff ? 8 : 4);
        else
            appendUtf8 (out, c);
    }

    return fromUtf8 (out);
}

juce::String OutsideText::csvField (const juce::String& text)
{
    const auto safe = printable (text);
    // Taken from the original text, since printable() has already turned a leading tab into
    // "\x09", which would no longer match. An empty text gives 0 here and is returned as an empty,
    // unquoted field.
    const auto first = text[0];
    const bool formula = first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r';
    const bool quote = formula || safe.containsAnyOf (",\"");

    if (! quote)
        return safe;

    std::string out;
    out.reserve (safe.getNumBytesAsUTF8() + 8);
    out += '"';

    if (formula)
        out += '\'';

    // Going byte by byte is enough, because no byte of a multi-byte UTF-8 sequence equals a double
    // quote. The text =A"1 ends up as "'=A""1".
    for (auto* p = safe.toRawUTF8(); *p != 0; ++p)
    {
        if (*p == '"')
            out += '"';

        out += *p;
    }

    out += '"';
    return fromUtf8 (out);
}

juce::String OutsideText::moreBytesNote (juce::uint64 bytesLeftOut)
{
    return juce::String::fromUTF8 (" \xe2\x80\xa6 (") + juce::String ((juce::int64) bytesLeftOut) + " more bytes)";
}

juce::String OutsideText::capped (const char* utf8, size_t size, size_t maxBytes, juce::uint64 alsoLeftOut)
{
    // The bytes are kept as they are (a range, not a decoding), so a text that fits comes
    // back unchanged whatever it holds.
    const juce::CharPointer_UTF8 start (utf8);

    if (size <= maxBytes && alsoLeftOut == 0)
        return juce::String (start, juce::CharPointer_UTF8 (utf8 + size));

    // Back to the start of a character: UTF-8's continuation bytes are 10xxxxxx.
    auto cut = juce::jmin (size, maxBytes);

    // With the bytes 61 c3 a9 and a limit of 2, cut starts on the continuation byte a9 and steps
    // back to 1, so "a" is kept and two bytes are reported as left out. Testing cut < size first
    // avoids reading past the end. The note itself is not counted against maxBytes.
    while (cut > 0 && cut < size && (((juce::uint8) utf8[cut]) & 0xc0) == 0x80)
        --cut;

    return juce::String (start, juce::CharPointer_UTF8 (utf8 + cut)) + moreBytesNote ((juce::uint64) (size - cut) + alsoLeftOut);
}

juce::String OutsideText::fromBytes (const char* bytes, size_t size)
{
    juce::String text;
    const auto* p = reinterpret_cast<const unsigned char*> (bytes);
    const auto* end = p + size;

    while (p < end)
    {
        // The length of the UTF-8 sequence this byte starts, when it is a whole valid one.
        const auto c = *p;
        // 0xc0 and 0xc1 could only start overlong forms, and 0xf5 upwards would exceed U+10FFFF,
        // so they get length 0, as does a stray continuation byte.
        const int length = c < 0x80 ? 1 : (c >= 0xc2 && c < 0xe0) ? 2 : (c >= 0xe0 && c < 0xf0) ? 3 : (c >= 0xf0 && c < 0xf5) ? 4 : 0;
        bool valid = length > 0 && c != 0 && end - p >= length;

        for (int i = 1; valid && i < length; ++i)
            valid = (p[i] & 0xc0) == 0x80;

        if (valid && length > 1)
            valid = juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (p), length);

        if (! valid)
        {
            // Only this one byte is given up, and decoding resumes at the next. For e2 41 42, e2
            // is kept as U+DCE2 and "AB" is still read normally.
            text += juce::String::charToString (rawByteBase + c);
            ++p;
            continue;
        }

        text += juce::String::fromUTF8 (reinterpret_cast<const char*> (p), length);
        p += length;
    }

    return text;
}
