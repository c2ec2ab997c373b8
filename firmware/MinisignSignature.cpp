/*
 * Turns the four lines of a signature file into the signature, the global signature, the key ID
 * and the trusted comment. The shape of the text is checked first, then the base64, then the
 * algorithm, and a failure at any step returns nothing with the reason in error. No cryptography
 * happens here.
 */
#include "firmware/MinisignSignature.h"

#include <cstring>

std::optional<MinisignSignature> MinisignSignature::parse (const void* data, size_t size, juce::String& error)
{
    const std::string_view text (static_cast<const char*> (data), size);
    std::vector<std::string_view> lines;
    std::string_view untrusted, trusted;

    if (size > (size_t) maxFileBytes || ! MinisignText::splitLines (text, 4, lines) || lines.size() != 4
        || ! MinisignText::textAfter (lines[0], MinisignLayout::untrustedCommentPrefix, untrusted)
        || ! MinisignText::textAfter (lines[2], MinisignLayout::trustedCommentPrefix, trusted))
    {
        error = "not a minisign signature (four lines: an untrusted comment, the signature, a trusted comment, its signature)";
        return {};
    }

    uint8_t line[MinisignLayout::signatureLineSize];
    MinisignSignature result;

    // The 74 bytes of the signature's line take 100 characters ending in one "=", the 64 of the
    // global signature take 88 ending in two.
    if (! MinisignText::decodeBase64 (lines[1], line, sizeof (line))
        || ! MinisignText::decodeBase64 (lines[3], result.globalSignature.data(), result.globalSignature.size()))
    {
        error = "its signature lines are not the base64 of a minisign signature";
        return {};
    }

    const auto* algorithm = line + MinisignLayout::algorithmOffset;

    // The two algorithms differ only in the case of the second letter, so the bytes are compared
    // exactly.
    if (std::memcmp (algorithm, MinisignLayout::prehashedAlgorithm, MinisignLayout::algorithmSize) == 0)
        result.prehashed = true;
    else if (std::memcmp (algorithm, MinisignLayout::legacyAlgorithm, MinisignLayout::algorithmSize) == 0)
        result.prehashed = false;
    else
    {
        error = "its signature is of an unknown algorithm";
        return {};
    }

    result.keyId = MinisignText::keyIdAt (line);
    std::memcpy (result.signature.data(), line + MinisignLayout::signatureOffset, result.signature.size());
    // Copied, because trusted is a view into the caller's data, which may be gone before the
    // result is.
    result.trustedComment.assign (trusted.data(), trusted.size());
    return result;
}
