/*
 * Holds the strict text handling that the key and signature parsers share. They split the bytes
 * into lines, strip the comment prefixes, decode the base64 lines and take the key ID from the
 * decoded bytes. Lines and prefix remainders are views into the caller's text, so that text must
 * outlive them.
 */
#include "firmware/MinisignText.h"

#include <cstring>

bool MinisignText::splitLines (std::string_view text, size_t maxLines, std::vector<std::string_view>& lines)
{
    lines.clear();

    if (text.find ('\0') != std::string_view::npos)
        return false;

    size_t start = 0;

    // A final "\n" adds no empty line, but a blank line counts: "a\n\n" gives "a" and "".
    while (start < text.size())
    {
        if (lines.size() == maxLines)
            return false;

        const auto end = text.find ('\n', start);
        auto line = text.substr (start, end == std::string_view::npos ? std::string_view::npos : end - start);

        // Only a "\r" directly before "\n" is dropped; one that ends the text without "\n" stays
        // and is refused below.
        if (! line.empty() && line.back() == '\r' && end != std::string_view::npos)
            line.remove_suffix (1);

        if (line.find ('\r') != std::string_view::npos)
            return false;

        lines.push_back (line);

        if (end == std::string_view::npos)
            break;

        start = end + 1;
    }

    return true;
}

bool MinisignText::decodeBase64 (std::string_view line, uint8_t* destination, size_t size)
{
    const auto groups = (size + 2) / 3;

    // The exact length bounds the writes: 64 bytes need 22 groups, so 88 characters, with a
    // padding of 2.
    if (line.size() != groups * 4)
        return false;

    auto valueOf = [] (char c) -> int
    {
        if (c >= 'A' && c <= 'Z')   return c - 'A';
        if (c >= 'a' && c <= 'z')   return c - 'a' + 26;
        if (c >= '0' && c <= '9')   return c - '0' + 52;
        if (c == '+')               return 62;
        if (c == '/')               return 63;
        return -1;
    };

    const auto padding = groups * 3 - size;     // the '=' the last group ends with: 0, 1 or 2
    size_t written = 0;

    for (size_t i = 0; i < line.size(); i += 4)
    {
        const bool last = i + 4 == line.size();
        uint32_t group = 0;

        for (size_t j = 0; j < 4; ++j)
        {
            const auto c = line[i + j];
            // "=" counts as zero bits in the padded places and is refused anywhere else, since
            // valueOf gives -1 for it.
            const auto v = last && j >= 4 - padding ? (c == '=' ? 0 : -1) : valueOf (c);

            if (v < 0)
                return false;

            group = (group << 6) | (uint32_t) v;
        }

        // The bits a padded group leaves over must be zero: one encoding per value.
        if (last && padding > 0 && (group & ((1u << (8 * padding)) - 1)) != 0)
            return false;

        // The last group stops at size: with a padding of 2 it writes one byte, not three.
        for (int shift = 16; shift >= 0 && written < size; shift -= 8)
            destination[written++] = (uint8_t) ((group >> shift) & 0xff);
    }

    return written == size;
}

bool MinisignText::textAfter (std::string_view line, std::string_view prefix, std::string_view& text)
{
    if (line.substr (0, prefix.size()) != prefix)
        return false;

    text = line.substr (prefix.size());
    return true;
}

juce::String MinisignText::keyIdText (const KeyId& keyId)
{
    juce::uint64 number = 0;

    // Goes from the last byte to the first, so byte 0 ends up lowest: 01 02 followed by six zero
    // bytes prints as "201".
    for (auto i = keyId.size(); i > 0; --i)
        number = (number << 8) | keyId[i - 1];

    // As minisign's "%" PRIX64: no leading zeros.
    return juce::String::toHexString ((juce::int64) number).toUpperCase();
}

MinisignText::KeyId MinisignText::keyIdAt (const uint8_t* line)
{
    KeyId keyId;
    std::memcpy (keyId.data(), line + MinisignLayout::keyIdOffset, keyId.size());
    return keyId;
}
