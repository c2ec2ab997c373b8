#include "cli/SignatureInput.h"

#include "firmware/MinisignSignature.h"

SignatureInput::SignatureInput (const juce::String& imageArgument, const juce::String& signatureArgument)
{
    const bool named = signatureArgument.isNotEmpty();

    if (! named && imageArgument == "-")
        return;

    const auto argument = named ? signatureArgument : imageArgument + ".minisig";
    file = std::make_unique<InputFile> (argument, MinisignSignature::maxFileBytes);
    displayName = juce::File::getCurrentWorkingDirectory().getChildFile (argument).getFullPathName();

    if (file->isOk())
    {
        path = file->getPath();
        return;
    }

    // A FILE.minisig that is not there is an unsigned image; one that is no file is damaged.
    path = displayName;

    if (named)
    {
        error = file->getError();
        reason = file->getReason();
    }
}
