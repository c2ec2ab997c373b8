/*
 * Finds a failure's row by using its enum value as the index into the table, then puts the device
 * path, key ID or file name into the message. The checks at compile time keep index and row in
 * step, so of() needs no search.
 */
#include "engine/TransferFailures.h"

namespace
{
    constexpr bool eachRowAtItsFailure()
    {
        for (int i = 0; i < TransferFailures::numRows; ++i)
            if (TransferFailures::rows[i].failure != (TransferFailures::Failure) i)
                return false;

        // The loop alone would accept a table that lacks its last rows; comparing the count
        // catches that.
        return TransferFailures::numRows == (int) TransferFailures::Failure::numFailures;
    }
}

static_assert (eachRowAtItsFailure(), "one row per failure, in the order of Failure: a new failure gets its row");
static_assert (FirmwareSnapshot::maxPayloadBytes == 64 * 1024 * 1024, "the imageTooLarge message names the bound");

const TransferFailures::Row& TransferFailures::of (Failure failure) noexcept
{
    const auto index = (int) failure;
    return rows[index >= 0 && index < numRows ? index : (int) Failure::writeFailed];
}

juce::String TransferFailures::messageFor (Failure failure, const juce::String& devicePath)
{
    // A message without the placeholder comes back unchanged.
    return juce::String (of (failure).message).replace ("{device}", devicePath);
}

juce::String TransferFailures::signatureMessageFor (Failure failure, const juce::String& keyId)
{
    return juce::String (of (failure).message).replace ("{key}", keyId);
}

juce::String TransferFailures::notAnImageMessage (const juce::String& shownFileName)
{
    return shownFileName + " is not a firmware image (no valid \"" + FirmwareHeader::magicText + "\" header).";
}
