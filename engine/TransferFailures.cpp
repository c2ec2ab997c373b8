#include "engine/TransferFailures.h"

#include "engine/ExitCode.h"

using Failure = HID_Write_Thread::Failure;

const TransferFailures::Row TransferFailures::rows[numRows] =
{
    { Failure::none, ExitCode::transferFailed, "writeFailed",
      "Update failed: the device did not take the image (was it unplugged?); it was not written completely. "
      "Keep it in its update mode and try again.",
      "step.err.alert.comment" },

    { Failure::cannotOpen, ExitCode::transferFailed, "cannotOpen",
      "Update failed: {device} could not be opened (was it unplugged?); nothing was written.",
      "step.err.alert.comment" },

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

    { Failure::writeFailed, ExitCode::transferFailed, "writeFailed",
      "Update failed: the device refused the image's reports; it was not written completely. "
      "Check its USB cable, keep it in its update mode and try again.",
      "step.err.alert.comment" },

    { Failure::stopped, ExitCode::transferFailed, "stopped",
      "Update failed: the transfer was stopped; the device was not written completely.",
      "step.err.alert.comment" },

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
};

static_assert (TransferFailures::numRows == (int) Failure::stalled + 1, "one row per failure: a new failure goes last, with its row");
static_assert (FirmwareSnapshot::maxPayloadBytes == 64 * 1024 * 1024, "the imageTooLarge message names the bound");

const TransferFailures::Row& TransferFailures::of (Failure failure) noexcept
{
    for (const auto& row : rows)
        if (row.failure == failure)
            return row;

    return rows[6];
}

juce::String TransferFailures::messageFor (Failure failure, const juce::String& devicePath)
{
    return juce::String (of (failure).message).replace ("{device}", devicePath);
}
