#pragma once

#include "firmware/MinisignText.h"

#include <optional>

//==============================================================================
/**
    A minisign signature file (FILE.minisig), as `minisign -S` writes it: four lines,

        untrusted comment: ...
        the signature's line in base64 (MinisignLayout)
        trusted comment: ...
        the global signature in base64 (over the signature and the trusted comment)

    Anything else is refused, and a file above maxFileBytes is refused unread. Parsing checks
    no signature: ImageSignature does, against the trusted keys. A value; any thread.
*/
class MinisignSignature
{
public:
    /** The largest signature file read. A trusted comment may take most of it. */
    static constexpr juce::int64 maxFileBytes = 4096;

    /** The signature in this file's bytes; nothing, with why in error (English), when they are
        no minisign signature.
    */
    static std::optional<MinisignSignature> parse (const void* data, size_t size, juce::String& error);

    const MinisignText::KeyId& getKeyId() const noexcept    { return keyId; }
    juce::String getKeyIdText() const                       { return MinisignText::keyIdText (keyId); }

    /** True for "ED": the signature signs the file's BLAKE2b-512 hash. False for minisign's
        legacy "Ed", which signs the file itself.
    */
    bool isPrehashed() const noexcept                       { return prehashed; }

    /** The Ed25519 signature of the file (or its hash): MinisignLayout::signatureSize bytes. */
    const uint8_t* getSignature() const noexcept            { return signature.data(); }

    /** The global signature, over getSignature() followed by the trusted comment. */
    const uint8_t* getGlobalSignature() const noexcept      { return globalSignature.data(); }

    /** The trusted comment's bytes as the file holds them (after "trusted comment: "): outside
        text, to be escaped wherever it is shown.
    */
    const std::string& getTrustedComment() const noexcept   { return trustedComment; }

private:
    MinisignSignature() = default;

    MinisignText::KeyId keyId {};
    bool prehashed = true;
    std::array<uint8_t, MinisignLayout::signatureSize> signature {};
    std::array<uint8_t, MinisignLayout::globalSignatureSize> globalSignature {};
    std::string trustedComment;

    JUCE_LEAK_DETECTOR (MinisignSignature)
};
