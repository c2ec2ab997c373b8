#pragma once

#include "firmware/FirmwareFile.h"
#include "firmware/FirmwareSnapshot.h"
#include "firmware/HID_Write_Thread.h"
#include "firmware/ImageSignature.h"
#include "engine/MatchingDevice.h"

//==============================================================================
/**
    Whether an image may be written, and into which devices: the verdicts both front ends
    present before any device is opened. vyn-dfu turns them into its statuses and --force;
    the window refuses an image when it is chosen and asks once for a device that already
    runs the image's version or a newer one.
*/
struct UpdateAdmission
{
    /** What stands against writing the image, whatever the device. */
    enum class ImageVerdict
    {
        writable,
        incomplete,         // the file ends inside the payload's last block (missingBytes say how much)
        cannotBeWritten,    // no whole block, or the file ends before the payload's last block
        checksumMismatch,   // its SHA-256 is not the one asked for
        payloadTooLarge,    // above FirmwareSnapshot::maxPayloadBytes
        changed,            // the file is not the one checked when it was chosen
        missing,            // the file is gone
        unreadable,         // the file cannot be read
        notSigned,          // trusted keys are configured and the image has no signature
        signatureDamaged,   // its signature file is no signature the updater takes
        unknownSigner,      // signed by a key that is not trusted
        signatureMismatch,  // the signature is not of the bytes read: changed since it was signed
        commentAltered      // the signature's trusted comment is not the one signed
    };

    /** What stands against writing one device. */
    enum class DeviceVerdict
    {
        writable,
        interruptedUpdate,  // its last update was interrupted: written, whatever version it reports
        sameVersion,        // it reports the image's version text
        newerVersion,       // it reports a higher version than the image's: writing would downgrade it
        otherMaker          // the image names a device of another maker's: written only when the user names it
    };

    /** What the caller allows beyond the rules. */
    struct Rules
    {
        bool force = false;         // write a same or newer version, and an image that ends inside its last block
        juce::String sha256;        // lower-case hex the image's SHA-256 must be; empty: any
        juce::StringArray namedPaths;   // devices the user named by their paths: another maker's device among them may be written

        /** The keys an image must be signed by; none configured: any image, as without signatures. */
        TrustedKeys trustedKeys;

        /** The image's signature file; empty: beside the image (ImageSignature::besideImage). */
        juce::String signaturePath;
    };

    /** The image's verdict and, where it is incomplete, how many bytes the file lacks. */
    struct Image
    {
        ImageVerdict verdict = ImageVerdict::writable;
        juce::int64 missingBytes = 0;
        juce::String sha256;                    // when it was read for the checksum or the signature
        ImageSignature signature;               // checked against the bytes read when trusted keys are configured; else notChecked
    };

    /** The image's verdict for a file of this size, from its header only (no read): force
        lets an incomplete file through (its missing bytes go out as zeros).
    */
    static Image judgeImage (const FirmwareFile& image, juce::int64 fileSize, const Rules& rules);

    /** The image's verdict after the bytes a transfer would write have been read: a read
        that failed, a checksum that differs, and, when trusted keys are configured, a
        signature that is not a trusted key's of exactly these bytes.
    */
    static Image judgeReading (const Image& fromHeader, const FirmwareSnapshot* reading,
                               FirmwareSnapshot::Problem problem, const Rules& rules);

    /** The failure a transfer of an image with this verdict would meet, whose status and
        reason a refusal gives (a checksum that differs is a refused image); none when writable.
    */
    static HID_Write_Thread::Failure failureOf (ImageVerdict verdict) noexcept;

    /** Whether the image must be read before any device is opened: for a checksum, or for
        a signature when trusted keys are configured.
    */
    static bool readsImage (const Rules& rules) noexcept
    {
        return rules.sha256.isNotEmpty() || rules.trustedKeys.isConfigured();
    }

    /** True for the verdicts of a signature that is not a trusted key's of the image. */
    static bool isSignatureRefusal (ImageVerdict verdict) noexcept
    {
        return verdict == ImageVerdict::notSigned || verdict == ImageVerdict::signatureDamaged
            || verdict == ImageVerdict::unknownSigner || verdict == ImageVerdict::signatureMismatch
            || verdict == ImageVerdict::commentAltered;
    }

    /** The verdict a checked signature gives: writable only when a trusted key signed the bytes. */
    static ImageVerdict verdictOf (const ImageSignature& signature) noexcept;

    /** A device's verdict: another maker's device that the user did not name by its path
        outranks everything (an image must not choose which device it is written into); an
        interrupted update outranks a same or newer version.
    */
    static DeviceVerdict judgeDevice (const MatchingDevice& device, const juce::String& imageVersion, bool interrupted,
                                      const Rules& rules);

    /** judgeDevice() with no device named by the user. */
    static DeviceVerdict judgeDevice (const MatchingDevice& device, const juce::String& imageVersion, bool interrupted)
    {
        return judgeDevice (device, imageVersion, interrupted, Rules());
    }

    /** True when the verdict lets the device be written under these rules (--force never
        covers another maker's device).
    */
    static bool writes (DeviceVerdict verdict, const Rules& rules) noexcept
    {
        return verdict == DeviceVerdict::writable || verdict == DeviceVerdict::interruptedUpdate
            || (rules.force && verdict != DeviceVerdict::otherMaker);
    }

    /** Compares two version texts: dotted numbers compare number by number ("1.10" above
        "1.9", "1.2" the same as "1.2.0"); texts that are not dotted numbers only compare equal
        when they are the same text. Negative, 0 or positive as a is below, the same as or
        above b; unknownOrder when the two cannot be ordered.
    */
    static int compareVersions (const juce::String& a, const juce::String& b);

    static constexpr int unknownOrder = 0x7fffffff;
};
