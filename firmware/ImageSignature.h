#pragma once

#include "firmware/MinisignSignature.h"
#include "firmware/TrustedKeys.h"

//==============================================================================
/**
    What an image's minisign signature says of the bytes it was checked against: whether a
    trusted key signed exactly these bytes and this trusted comment, and if not, why not.
    Signatures are minisign's prehashed form ("ED": Ed25519 over the BLAKE2b-512 hash of the
    file), which `minisign -S` makes; the legacy form ("Ed", `minisign -S -l`) is taken as
    damaged, so that one form alone is ever trusted.

    A value; check() any thread.
*/
struct ImageSignature
{
    enum class State
    {
        notChecked,         // no trusted key is configured: nothing was looked at
        missing,            // no signature file
        damaged,            // a signature file that is no minisign signature the updater takes (problem says why)
        unknownKey,         // signed by a key that is not trusted (keyId says which)
        mismatch,           // the signature is not of these bytes: the file changed since it was signed
        commentAltered,     // the trusted comment is not the one that was signed
        valid               // a trusted key signed these bytes and this comment
    };

    State state = State::notChecked;

    /** The signer's key ID as minisign prints it (upper-case hex digits); empty without a
        readable signature.
    */
    juce::String keyId;

    /** The trusted comment's bytes, as the signature file holds them (outside text: escape it
        wherever it is shown); vouched for only when the state is valid.
    */
    std::string trustedComment;

    /** Why the signature is damaged or missing (English, for vyn-dfu's messages). */
    juce::String problem;

    bool isValid() const noexcept           { return state == State::valid; }

    /** The state's name in vyn-dfu's JSON: "notChecked", "missing", "damaged", "unknownKey",
        "mismatch", "commentAltered" or "valid".
    */
    static const char* nameOf (State state) noexcept;

    /** The signature beside an image: its file's name with ".minisig" added, as minisign puts it. */
    static juce::File besideImage (const juce::String& imagePath);

    /** Checks the signature in this file against these bytes and keys (the file is read only
        when it is at most MinisignSignature::maxFileBytes).
    */
    static ImageSignature check (const void* data, size_t size, const juce::File& signatureFile, const TrustedKeys& keys);

    /** Checks a signature already read against these bytes and keys. */
    static ImageSignature check (const void* data, size_t size, const MinisignSignature& signature, const TrustedKeys& keys);

    /** Reads and parses the signature in this file without checking it: the state is missing,
        damaged or (when it could be read) unknownKey, with its key ID and trusted comment.
    */
    static ImageSignature read (const juce::File& signatureFile, std::optional<MinisignSignature>& signature);
};
