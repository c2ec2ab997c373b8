#pragma once

#include "engine/ExitCode.h"
#include "firmware/HID_Write_Thread.h"

#include <iterator>

//==============================================================================
/**
    What each way a transfer can fail means to the people and scripts that see it: the one
    table behind vyn-dfu's exit statuses, JSON reasons and messages and the window's alerts,
    and the reasons vyn-dfu gives for an image it refuses before any transfer.
*/
struct TransferFailures
{
    using Failure = HID_Write_Thread::Failure;

    /** One failure, as every front end shows it. */
    struct Row
    {
        Failure failure;
        int exitStatus;                 /**< vyn-dfu's exit status (ExitCode) */
        const char* reason;             /**< the "reason" of vyn-dfu's JSON fail event, and the record's outcome */
        const char* message;            /**< English, for vyn-dfu; "{device}" stands for the device's path */
        const char* windowTextKey;      /**< the key of the window's failure alert text */
    };

    /** The row of this failure; a value outside Failure gets the row of a failed write. Each
        cause the user can act on (the file, the permission, another program, the device or
        its cable) has a window text of its own.
    */
    static const Row& of (Failure failure) noexcept;

    /** The row's English message about the device at this path. */
    static juce::String messageFor (Failure failure, const juce::String& devicePath);

    /** The row's English message about an image signed by this key ID (as minisign prints it). */
    static juce::String signatureMessageFor (Failure failure, const juce::String& keyId);

    /** vyn-dfu's message for a file that holds no firmware image; the name as it may be shown. */
    static juce::String notAnImageMessage (const juce::String& shownFileName);

    /** The JSON reason of an image whose SHA-256 is not the one asked for (--sha256): it is
        refused before any transfer, so no Failure stands for it; its status is ExitCode::imageRefused.
    */
    static constexpr const char* checksumMismatchReason = "checksumMismatch";

    /** A failed write's reason, and the window's alert for a failure that has no text of its own. */
    static constexpr const char* writeFailedReason = "writeFailed";
    static constexpr const char* generalAlertKey   = "step.err.alert.comment";

    /** Every row, at the index of its Failure value. */
    static constexpr Row rows[] =
    {
        // A transfer that failed without a cause of its own (the engine could not start it for
        // no reason it knows): scripts and the record see a failed write, the window its
        // general alert; the message guesses no cause.
        { Failure::none, ExitCode::transferFailed, writeFailedReason,
          "Update failed: the device did not take the image (was it unplugged?); it was not written completely. "
          "Keep it in its update mode and try again.",
          generalAlertKey },

        { Failure::cannotOpen, ExitCode::transferFailed, "cannotOpen",
          "Update failed: {device} could not be opened (was it unplugged?); nothing was written.",
          generalAlertKey },

        { Failure::noPermission, ExitCode::noPermission, "noPermission",
          "Cannot open {device}: permission denied; nothing was written. The udev rule 70-vyn-updater.rules, "
          "installed with the updater, gives the user at the seat access to the device: install it "
          "(udevadm control --reload-rules), then unplug and replug the device.",
          "step.err.alert.noPermission" },

        { Failure::deviceBusy, ExitCode::transferFailed, "deviceBusy",
          "Update failed: another program is writing to {device}; nothing was written.",
          "step.err.alert.deviceBusy" },

        { Failure::imageRefused, ExitCode::imageRefused, "imageRefused",
          "Update refused: the image cannot be written whole (it holds no whole block); nothing was written.",
          "step.err.alert.imageIncomplete" },

        { Failure::readFailed, ExitCode::usageError, "readFailed",
          "Update failed: the image file could not be read; nothing was written.",
          "step.err.alert.imageUnreadable" },

        { Failure::writeFailed, ExitCode::transferFailed, writeFailedReason,
          "Update failed: the device refused the image's reports; it was not written completely. "
          "Check its USB cable, keep it in its update mode and try again.",
          generalAlertKey },

        { Failure::stopped, ExitCode::transferFailed, "stopped",
          "Update failed: the transfer was stopped; the device was not written completely.",
          generalAlertKey },

        { Failure::imageTooLarge, ExitCode::imageRefused, "imageTooLarge",
          "Update refused: the image's payload is larger than the 64 MiB the updater writes; nothing was written.",
          "step.err.alert.imageTooLarge" },

        { Failure::imageIncomplete, ExitCode::imageRefused, "incomplete",
          "Update refused: the image file now ends before its payload does (cut short since it was chosen?); "
          "nothing was written.",
          "step.err.alert.imageIncomplete" },

        { Failure::imageChanged, ExitCode::imageRefused, "imageChanged",
          "Update refused: the image file changed since it was checked; nothing was written.",
          "step.err.alert.imageChanged" },

        { Failure::imageMissing, ExitCode::usageError, "noSuchFile",
          "Update failed: the image file is gone; nothing was written.",
          "step.err.alert.imageMissing" },

        { Failure::unplugged, ExitCode::transferFailed, "unplugged",
          "Update failed: {device} was unplugged while it was written; it was not written completely. "
          "Check its USB cable, plug it in again in its update mode and try again.",
          "step.err.alert.unplugged" },

        { Failure::stalled, ExitCode::transferFailed, "stalled",
          "Update failed: {device} stopped taking reports (it no longer read them); it was not written completely. "
          "Unplug it, plug it in again in its update mode and try again.",
          "step.err.alert.stalled" },

        // The signature an image must have once a trusted key is configured (ImageSignature);
        // "{key}" stands for the signer's key ID.
        { Failure::notSigned, ExitCode::imageRefused, "notSigned",
          "Update refused: the image has no signature, and trusted keys are configured; nothing was written.",
          "step.err.alert.notSigned" },

        { Failure::signatureDamaged, ExitCode::imageRefused, "signatureDamaged",
          "Update refused: the image's signature file is damaged (no minisign signature the updater takes); nothing was written.",
          "step.err.alert.signatureDamaged" },

        { Failure::unknownSigner, ExitCode::imageRefused, "unknownSigner",
          "Update refused: the image is signed by key {key}, which is not trusted; nothing was written.",
          "step.err.alert.unknownSigner" },

        { Failure::signatureMismatch, ExitCode::imageRefused, "signatureMismatch",
          "Update refused: the image's signature does not match the file (changed since it was signed); nothing was written.",
          "step.err.alert.signatureMismatch" },

        { Failure::commentAltered, ExitCode::imageRefused, "signatureCommentAltered",
          "Update refused: the trusted comment of the image's signature was changed since it was signed; nothing was written.",
          "step.err.alert.commentAltered" },
    };

    static constexpr int numRows = (int) std::size (rows);
};
