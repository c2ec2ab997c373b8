#pragma once

#include "firmware/MinisignText.h"

#include <optional>

//==============================================================================
/**
    A minisign public key, as `minisign -G` writes its file: a line "untrusted comment: ..."
    and the key's line in base64 (MinisignLayout). Anything else is refused, and a file above
    maxFileBytes is refused unread. A value; any thread.
*/
class MinisignPublicKey
{
public:
    /** The largest key file read: minisign's are about 100 bytes. */
    static constexpr juce::int64 maxFileBytes = 2048;

    /** The key in this file's bytes; nothing, with why in error (English), when they are no
        minisign public key.
    */
    static std::optional<MinisignPublicKey> parse (const void* data, size_t size, juce::String& error);

    /** The key in this file: read only when it is a file of at most maxFileBytes. */
    static std::optional<MinisignPublicKey> load (const juce::File& file, juce::String& error);

    const MinisignText::KeyId& getKeyId() const noexcept    { return keyId; }

    /** The key ID as minisign prints it (upper-case hex digits). */
    juce::String getKeyIdText() const                       { return MinisignText::keyIdText (keyId); }

    /** The Ed25519 public key's MinisignLayout::publicKeySize bytes. */
    const uint8_t* getKey() const noexcept                  { return key.data(); }

    /** The file the key was loaded from; empty for parsed bytes. */
    const juce::File& getFile() const noexcept              { return file; }

private:
    MinisignPublicKey() = default;

    MinisignText::KeyId keyId {};
    std::array<uint8_t, MinisignLayout::publicKeySize> key {};
    juce::File file;

    JUCE_LEAK_DETECTOR (MinisignPublicKey)
};
