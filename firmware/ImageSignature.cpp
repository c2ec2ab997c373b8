/*
 * Checks bytes in memory against a detached minisign signature and reports the outcome as a state
 * with its explanatory text. The check() that takes a file goes through read(), which only parses,
 * and hands a parsed signature to the other check(), which does the cryptography. There each
 * failed step returns at once, so valid is reached only after both the file's signature and the
 * comment's have verified.
 */
#include "firmware/ImageSignature.h"

#include "firmware/MinisignFile.h"
#include "firmware/SodiumLibrary.h"

#include <vector>

juce::File ImageSignature::besideImage (const juce::String& imagePath)
{
    // The suffix follows the whole name, extension included: "fw.bin" gives "fw.bin.minisig".
    return juce::File (imagePath + ".minisig");
}

const char* ImageSignature::nameOf (State state) noexcept
{
    switch (state)
    {
        case State::missing:        return "missing";
        case State::damaged:        return "damaged";
        case State::unknownKey:     return "unknownKey";
        case State::mismatch:       return "mismatch";
        case State::commentAltered: return "commentAltered";
        case State::valid:          return "valid";
        // Shares the default branch, so a value outside the enum still gets a name.
        case State::notChecked:
        default:                    return "notChecked";
    }
}

ImageSignature ImageSignature::read (const juce::File& signatureFile, std::optional<MinisignSignature>& signature)
{
    ImageSignature result;
    juce::MemoryBlock bytes;
    juce::String why;
    // Cleared first, so an early return leaves no older signature behind: check() goes on only if
    // this holds a value.
    signature.reset();

    const auto problem = MinisignFile::read (signatureFile, MinisignSignature::maxFileBytes, bytes, why);

    if (problem != MinisignFile::Problem::none)
    {
        result.state = problem == MinisignFile::Problem::missing ? State::missing : State::damaged;
        result.problem = why;
        return result;
    }

    signature = MinisignSignature::parse (bytes.getData(), bytes.getSize(), why);

    if (! signature.has_value())
    {
        result.state = State::damaged;
        result.problem = why;
        return result;
    }

    // No key is consulted here, so even a trusted signer gets this state; check() builds its own
    // result instead.
    result.state = State::unknownKey;
    result.keyId = signature->getKeyIdText();
    result.trustedComment = signature->getTrustedComment();
    return result;
}

ImageSignature ImageSignature::check (const void* data, size_t size, const juce::File& signatureFile, const TrustedKeys& keys)
{
    std::optional<MinisignSignature> signature;
    const auto result = read (signatureFile, signature);
    return signature.has_value() ? check (data, size, *signature, keys) : result;
}

ImageSignature ImageSignature::check (const void* data, size_t size, const MinisignSignature& signature, const TrustedKeys& keys)
{
    ImageSignature result;
    result.keyId = signature.getKeyIdText();
    result.trustedComment = signature.getTrustedComment();

    // Tested before the key lookup, so a legacy signature is damaged whoever signed it.
    if (! signature.isPrehashed())
    {
        result.state = State::damaged;
        result.problem = "it is minisign's legacy signature (minisign -S -l), which the updater does not take: sign the file again without -l";
        return result;
    }

    const auto* key = keys.find (signature.getKeyId());

    if (key == nullptr)
    {
        result.state = State::unknownKey;
        return result;
    }

    const auto* sodium = SodiumLibrary::get();

    // Without the library nothing can be verified, so the answer is damaged, with the key ID and
    // comment still filled in.
    if (sodium == nullptr)
    {
        result.state = State::damaged;
        result.problem = juce::String ("it cannot be checked: ") + SodiumLibrary::fileName + " cannot be opened";
        return result;
    }

    uint8_t hash[MinisignLayout::prehashSize];

    // A null key of length 0 selects the unkeyed hash. If hashing fails, || skips the
    // verification, so an unfilled hash is never used.
    if (sodium->genericHash (hash, sizeof (hash), static_cast<const unsigned char*> (data), (unsigned long long) size, nullptr, 0) != 0
        || sodium->verifyDetached (signature.getSignature(), hash, sizeof (hash), key->getKey()) != 0)
    {
        result.state = State::mismatch;
        return result;
    }

    // The global signature covers the signature and the trusted comment, byte for byte.
    std::vector<uint8_t> signedComment (signature.getSignature(), signature.getSignature() + MinisignLayout::signatureSize);
    // The order matters: a 64-byte signature and then a 20-byte comment make the 84 bytes
    // verified.
    signedComment.insert (signedComment.end(), signature.getTrustedComment().begin(), signature.getTrustedComment().end());

    if (sodium->verifyDetached (signature.getGlobalSignature(), signedComment.data(), signedComment.size(), key->getKey()) != 0)
    {
        result.state = State::commentAltered;
        return result;
    }

    result.state = State::valid;
    return result;
}
