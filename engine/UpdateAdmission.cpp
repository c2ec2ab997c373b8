/*
 * Decides in stages whether an image may be written, and separately whether a device may take it.
 * judgeImage() needs only the header and the file's size; its result goes into judgeReading(),
 * which adds what the bytes themselves show: read problems, checksum, signature. judgeDevice()
 * weighs the maker, an interrupted update and the two versions. Nothing is kept between calls, so
 * the caller carries the Image from one stage to the next.
 */
#include "engine/UpdateAdmission.h"

#include "devices/DeviceSearch.h"

namespace
{
    /** The numbers of a dotted version text, or none when it is not one. */
    juce::Array<juce::int64> numbersOf (const juce::String& text)
    {
        juce::Array<juce::int64> numbers;
        const auto parts = juce::StringArray::fromTokens (text.trim(), ".", {});

        for (const auto& p : parts)
        {
            // One bad part voids the whole text: "1..2" has an empty part and "1.2b" a letter, so
            // neither gets any numbers, rather than being ordered by the parts that can be read.
            if (p.isEmpty() || p.length() > 9 || ! p.containsOnly ("0123456789"))
                return {};

            numbers.add (p.getLargeIntValue());
        }

        return numbers;
    }
}

int UpdateAdmission::compareVersions (const juce::String& a, const juce::String& b)
{
    // Comes before the parsing so that equal texts without numbers, such as "beta" and "beta",
    // still compare as the same.
    if (a == b)
        return 0;

    const auto x = numbersOf (a), y = numbersOf (b);

    if (x.isEmpty() || y.isEmpty())
        return unknownOrder;

    // Runs to the longer text's end: for "2.0.1" against "2.0" the third round compares 1 with 0
    // and returns 1.
    for (int i = 0; i < juce::jmax (x.size(), y.size()); ++i)
    {
        const auto p = x[i], q = y[i];    // a missing part is 0

        if (p != q)
            return p < q ? -1 : 1;
    }

    return 0;
}

UpdateAdmission::Image UpdateAdmission::judgeImage (const FirmwareFile& image, juce::int64 fileSize, const Rules& rules)
{
    Image result;
    const auto& header = image.getHeader();

    // The first case that applies wins, so an image above the bounds is reported as too large even
    // if it is also cut short. The last condition stores missingBytes before it looks at force: a
    // forced image stays writable but still says how many bytes it lacks.
    if ((juce::int64) header.payloadLength() > FirmwareSnapshot::maxPayloadBytes || fileSize > FirmwareSnapshot::maxFileBytes)
        result.verdict = ImageVerdict::payloadTooLarge;
    else if (! image.isValid() || ! header.holdsEveryBlockIn (fileSize))
        result.verdict = ImageVerdict::cannotBeWritten;
    else if ((result.missingBytes = header.payloadBytesMissingIn (fileSize)) > 0 && ! rules.force)
        result.verdict = ImageVerdict::incomplete;

    return result;
}

UpdateAdmission::Image UpdateAdmission::judgeReading (const Image& fromHeader, const FirmwareSnapshot* reading,
                                                      FirmwareSnapshot::Problem problem, const Rules& rules)
{
    auto result = fromHeader;

    // A refusal from the header stands; the reading cannot lift or replace it.
    if (result.verdict != ImageVerdict::writable)
        return result;

    if (reading == nullptr)
    {
        switch (problem)
        {
            case FirmwareSnapshot::Problem::tooLarge:    result.verdict = ImageVerdict::payloadTooLarge; break;
            case FirmwareSnapshot::Problem::changed:     result.verdict = ImageVerdict::changed; break;
            // Not ImageVerdict::incomplete, which means a file short only within its last block
            // and is the one force lets through in judgeImage().
            case FirmwareSnapshot::Problem::incomplete:  result.verdict = ImageVerdict::cannotBeWritten; break;
            case FirmwareSnapshot::Problem::missing:     result.verdict = ImageVerdict::missing; break;
            case FirmwareSnapshot::Problem::unreadable:  result.verdict = ImageVerdict::unreadable; break;
            case FirmwareSnapshot::Problem::refused:
            case FirmwareSnapshot::Problem::none:
            default:                                     result.verdict = ImageVerdict::cannotBeWritten; break;
        }

        return result;
    }

    // Set before the comparison, so a checksum refusal also carries the sum that was found.
    result.sha256 = reading->getSha256();

    // Compares the texts exactly, so rules.sha256 has to be in lower case already. A mismatch
    // returns here and leaves the signature unchecked.
    if (rules.sha256.isNotEmpty() && result.sha256 != rules.sha256)
    {
        result.verdict = ImageVerdict::checksumMismatch;
        return result;
    }

    // The bytes checked are the snapshot's, which are the ones written.
    if (rules.trustedKeys.isConfigured())
    {
        const auto signatureFile = rules.signaturePath.isNotEmpty() ? juce::File (rules.signaturePath)
                                                                    : ImageSignature::besideImage (reading->getPath());
        result.signature = ImageSignature::check (reading->getBytes().getData(), reading->getBytes().getSize(),
                                                  signatureFile, rules.trustedKeys);
        result.verdict = verdictOf (result.signature);
    }

    return result;
}

HID_Write_Thread::Failure UpdateAdmission::failureOf (ImageVerdict verdict) noexcept
{
    using Failure = HID_Write_Thread::Failure;

    switch (verdict)
    {
        case ImageVerdict::writable:            return Failure::none;
        case ImageVerdict::incomplete:          return Failure::imageIncomplete;
        case ImageVerdict::payloadTooLarge:     return Failure::imageTooLarge;
        case ImageVerdict::changed:             return Failure::imageChanged;
        case ImageVerdict::missing:             return Failure::imageMissing;
        case ImageVerdict::unreadable:          return Failure::readFailed;
        case ImageVerdict::notSigned:           return Failure::notSigned;
        case ImageVerdict::signatureDamaged:    return Failure::signatureDamaged;
        case ImageVerdict::unknownSigner:       return Failure::unknownSigner;
        case ImageVerdict::signatureMismatch:   return Failure::signatureMismatch;
        case ImageVerdict::commentAltered:      return Failure::commentAltered;
        case ImageVerdict::cannotBeWritten:
        case ImageVerdict::checksumMismatch:
        // A refused checksum shares this failure with an image that cannot be written, so only the
        // verdict still tells the two apart.
        default:                                return Failure::imageRefused;
    }
}

UpdateAdmission::ImageVerdict UpdateAdmission::verdictOf (const ImageSignature& signature) noexcept
{
    using State = ImageSignature::State;

    switch (signature.state)
    {
        case State::valid:
        case State::notChecked:     return ImageVerdict::writable;
        case State::missing:        return ImageVerdict::notSigned;
        case State::unknownKey:     return ImageVerdict::unknownSigner;
        case State::mismatch:       return ImageVerdict::signatureMismatch;
        case State::commentAltered: return ImageVerdict::commentAltered;
        case State::damaged:
        // A state not named above refuses the image instead of letting it through.
        default:                    return ImageVerdict::signatureDamaged;
    }
}

UpdateAdmission::DeviceVerdict UpdateAdmission::judgeDevice (const MatchingDevice& device, const juce::String& imageVersion,
                                                             bool interrupted, const Rules& rules)
{
    // Tested first, so not even an interrupted update opens another maker's device. The path must
    // be listed in namedPaths exactly as the entry gives it.
    if (! DeviceSearch::isMakersDevice (device.entry) && ! rules.namedPaths.contains (device.entry.path))
        return DeviceVerdict::otherMaker;

    // Whatever it says of itself, a device that holds part of an image must be written.
    if (interrupted)
        return DeviceVerdict::interruptedUpdate;

    // With either version unknown there is nothing to compare, and the device may be written
    // without force.
    if (device.version.isEmpty() || imageVersion.isEmpty())
        return DeviceVerdict::writable;

    const auto order = compareVersions (device.version, imageVersion);

    if (order == 0)
        return DeviceVerdict::sameVersion;

    // unknownOrder is itself a positive number, so it must be ruled out before the sign is read.
    // Without that, a device reporting "beta" would count as newer than an image of version "1.2";
    // as it is, it falls through to writable.
    if (order != unknownOrder && order > 0)
        return DeviceVerdict::newerVersion;

    return DeviceVerdict::writable;
}
