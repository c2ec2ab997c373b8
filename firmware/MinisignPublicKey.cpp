/*
 * Turns the two lines of a public key file into a key ID and the key's bytes. load() reads the
 * file within the size bound and hands its bytes to parse(), which checks the text, the base64 and
 * the algorithm in turn. Either step fills in error when it fails, and no partly filled key is
 * returned.
 */
#include "firmware/MinisignPublicKey.h"

#include "firmware/MinisignFile.h"

#include <cstring>

std::optional<MinisignPublicKey> MinisignPublicKey::parse (const void* data, size_t size, juce::String& error)
{
    const std::string_view text (static_cast<const char*> (data), size);
    std::vector<std::string_view> lines;
    std::string_view comment;

    // The order matters: lines[0] may be read only once two lines are known to exist. The comment
    // must have its prefix, but its text is not kept.
    if (size > (size_t) maxFileBytes || ! MinisignText::splitLines (text, 2, lines) || lines.size() != 2
        || ! MinisignText::textAfter (lines[0], MinisignLayout::untrustedCommentPrefix, comment))
    {
        error = "not a minisign public key (two lines: \"untrusted comment: ...\" and the key)";
        return {};
    }

    uint8_t line[MinisignLayout::publicKeyLineSize];

    if (! MinisignText::decodeBase64 (lines[1], line, sizeof (line)))
    {
        error = "its key line is not the base64 of a minisign public key";
        return {};
    }

    if (std::memcmp (line + MinisignLayout::algorithmOffset, MinisignLayout::keyAlgorithm, MinisignLayout::algorithmSize) != 0)
    {
        error = "it is no Ed25519 key";
        return {};
    }

    MinisignPublicKey result;
    result.keyId = MinisignText::keyIdAt (line);
    std::memcpy (result.key.data(), line + MinisignLayout::publicKeyOffset, result.key.size());
    return result;
}

std::optional<MinisignPublicKey> MinisignPublicKey::load (const juce::File& file, juce::String& error)
{
    juce::MemoryBlock bytes;

    if (MinisignFile::read (file, maxFileBytes, bytes, error) != MinisignFile::Problem::none)
        return {};

    auto key = parse (bytes.getData(), bytes.getSize(), error);

    // Set here because parse() sees bytes alone and leaves the file empty.
    if (key.has_value())
        key->file = file;

    return key;
}
