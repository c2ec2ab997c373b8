#pragma once

#include "firmware/MinisignLayout.h"

#include <juce_core/juce_core.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

//==============================================================================
/**
    What minisign's public key and signature files share: their lines, their base64 and the
    key ID as minisign prints it. Strict: a file that minisign would not have written is
    refused rather than guessed at. Plain functions of their input; any thread.
*/
struct MinisignText
{
    using KeyId = std::array<uint8_t, MinisignLayout::keyIdSize>;

    /** Splits a file into its lines: each ends with "\n" ("\r\n" is taken too), the last one
        may lack it. False for a file that holds a NUL byte, a lone "\r", or more lines than
        maxLines.
    */
    static bool splitLines (std::string_view text, size_t maxLines, std::vector<std::string_view>& lines);

    /** Decodes a line of standard base64 (with its padding, nothing else on the line) of
        exactly size bytes into destination. False for anything else.
    */
    static bool decodeBase64 (std::string_view line, uint8_t* destination, size_t size);

    /** The text after prefix, when the line begins with it. */
    static bool textAfter (std::string_view line, std::string_view prefix, std::string_view& text);

    /** The key ID as minisign prints it: the eight bytes as one little-endian number, in
        upper-case hex digits without leading zeros.
    */
    static juce::String keyIdText (const KeyId& keyId);

    /** The key ID read from its bytes in a line (MinisignLayout::keyIdOffset). */
    static KeyId keyIdAt (const uint8_t* line);
};
