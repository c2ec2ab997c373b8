#pragma once

#include "cli/InputFile.h"

#include <memory>

//==============================================================================
/**
    Where vyn-dfu finds an image's signature: the file --signature names, else the image's
    own name with ".minisig" added, as minisign writes it. An image read from standard input
    has no name beside which to look: it needs --signature. A name that is no UTF-8 is read
    through a descriptor, as the image is (InputFile); the file itself is read, bounded,
    only when the signature is checked.
*/
class SignatureInput
{
public:
    /** imageArgument: FILE as typed; signatureArgument: --signature's value, or empty. */
    SignatureInput (const juce::String& imageArgument, const juce::String& signatureArgument);

    /** The path to read the signature from; empty when there is none to look for (standard
        input without --signature).
    */
    const juce::String& getPath() const noexcept            { return path; }

    /** How messages name it: its full path. */
    const juce::String& getDisplayName() const noexcept     { return displayName; }

    /** Why a signature named with --signature cannot be read (a usage error), with its JSON
        reason; empty when it can, or when it was not named (a missing FILE.minisig is an
        image without a signature, which the engine judges).
    */
    const juce::String& getError() const noexcept           { return error; }
    const juce::String& getReason() const noexcept          { return reason; }

private:
    std::unique_ptr<InputFile> file;
    juce::String path, displayName, error, reason;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SignatureInput)
};
