/*
 * Turns what an update run finds out into terminal lines and JSON for "vyn-dfu flash".
 * FlashCommand forwards the engine's callbacks here; these methods write to the one ConsoleOutput
 * they share, word things by the options, and decide nothing about the run, which goes on or ends
 * elsewhere. A failure that explains why nothing was written goes through output.failure with a
 * status and a reason word, while remarks about a run that continues go through output.error or
 * output.text, some with a JSON event beside them. Names taken from files and devices pass through
 * printable or quoted for the terminal, but JSON carries them as they came.
 */
#include "cli/FlashMessages.h"

#include "devices/DeviceFilter.h"
#include "engine/ExitCode.h"
#include "engine/TransferFailures.h"
#include "firmware/FirmwareSnapshot.h"
#include "platform/OutsideText.h"

// Both arguments are kept as references, so they must outlive this object. FlashCommand ensures
// that by declaring its options and output before its messages member.
FlashMessages::FlashMessages (ConsoleOutput& o, const FlashOptions& opts)
    : output (o), options (opts)
{
}

// Either one refusal is reported and the method returns, or the image is described, followed by
// notes on its signature and on bytes that are missing or left over. It returns nothing to the
// caller: the run itself ends through the outcome's own verdict, for which FlashCommand::runEnded
// adds no second message.
void FlashMessages::imageJudged (const UpdateAdmission::Image& image, const FirmwareFile& file,
                                 const juce::String& fileName, const juce::String& signatureName)
{
    const auto name = ConsoleOutput::printable (fileName);
    const auto& header = file.getHeader();
    const auto totalBlocks = header.blockCount();

    // Refused before any device is looked for, with the status and reason of the failure it
    // would meet (the run's outcome gives the same status).
    const auto refuse = [&] (const juce::String& message, std::initializer_list<std::pair<const char*, juce::var>> extra = {})
    {
        const auto& row = TransferFailures::of (UpdateAdmission::failureOf (image.verdict));
        output.failure (row.exitStatus, row.reason, message, extra);
    };

    using Verdict = UpdateAdmission::ImageVerdict;

    // Each refusing case returns, so the lines after the switch describe a writable image only.
    // There is no default: a verdict added to the enum needs its own case here, or it would fall
    // through and be announced like a writable image.
    switch (image.verdict)
    {
        case Verdict::writable:
            break;

        case Verdict::payloadTooLarge:
            return refuse (name + " is refused: it is larger than the " + juce::String (FirmwareSnapshot::maxPayloadBytes / (1024 * 1024))
                               + " MiB of payload the updater writes.");

        // Two situations share this verdict and the block count tells them apart: a count of 0
        // means the payload is shorter than one block, and with a count above 0 it is the file
        // that is too short.
        case Verdict::cannotBeWritten:
            return refuse (name + " is refused: "
                               + (totalBlocks == 0 ? juce::String ("its payload holds no whole block of ")
                                                         + juce::String (FirmwareReportLayout::blockSize) + " bytes."
                                                   : juce::String ("the file ends before its payload does.")));

        // This case does not use refuse because it has a reason word of its own, which scripts can
        // tell from other refusals. The expected sum is shown in lower case, as FlashOptions::read
        // stored it.
        case Verdict::checksumMismatch:
            output.failure (ExitCode::imageRefused, TransferFailures::checksumMismatchReason,
                            name + " is refused: its SHA-256 is " + image.sha256 + ", not " + options.sha256 + "; nothing was written.");
            return;

        case Verdict::changed:
        case Verdict::missing:
        case Verdict::unreadable:
            return refuse (TransferFailures::messageFor (UpdateAdmission::failureOf (image.verdict), name));

        case Verdict::notSigned:
        case Verdict::signatureDamaged:
        case Verdict::unknownSigner:
        case Verdict::signatureMismatch:
        case Verdict::commentAltered:
        {
            // The five signature verdicts differ only in the failure they map to, which picks the
            // wording. The message begins with the signature file's name rather than the image's,
            // and the parser's own problem text is added in brackets only when there is one.
            const auto failure = UpdateAdmission::failureOf (image.verdict);
            const auto& s = image.signature;
            return refuse (ConsoleOutput::printable (signatureName) + ": "
                               + TransferFailures::signatureMessageFor (failure, s.keyId)
                               + (s.problem.isNotEmpty() ? " (" + ConsoleOutput::printable (s.problem) + ")" : juce::String()),
                           { { "signature", signatureName }, { "keyId", s.keyId } });
        }

        // This refusal can be overridden, so the message names --force. With it the file is judged
        // writable while missingBytes stays above 0, and the note further down reports the zeros
        // instead.
        case Verdict::incomplete:
            // An interrupted download would leave zeros in the device where the missing bytes belong.
            return refuse (name + " is refused: the file ends " + juce::String (image.missingBytes)
                               + " bytes before its payload does (an interrupted download?). --force writes zeros in their place.",
                           { { "missingBytes", image.missingBytes } });
    }

    // The block count is widened to 64 bits before the multiplication, so the byte total cannot
    // wrap at 32 bits. It counts whole blocks only and can therefore be smaller than the payload
    // length in the header.
    output.text ("Image: " + ConsoleOutput::printable (header.manufacturerName()) + " " + ConsoleOutput::printable (header.productName())
                 + ", version " + ConsoleOutput::printable (header.versionText()) + ", " + juce::String (totalBlocks) + " blocks ("
                 + juce::String ((juce::int64) totalBlocks * FirmwareReportLayout::blockSize) + " bytes)");

    // A writable image without a valid signature means that no key is configured, as the other
    // signature verdicts have returned above. That is said as a detail, not as a warning.
    if (image.signature.isValid())
        output.text ("Signature: signed by " + image.signature.keyId + " (a trusted key); trusted comment: "
                     + ConsoleOutput::quoted (OutsideText::fromBytes (image.signature.trustedComment.data(), image.signature.trustedComment.size())));
    else
        output.detail ("Signature: not checked (no trusted key is configured).");

    if (image.missingBytes > 0)
        output.error ("Note: the file ends " + juce::String (image.missingBytes) + " bytes before its payload does; zeros are written in their place (--force).");

    // Only whole blocks are sent, so a tail shorter than a block stays behind. With a remainder of
    // 0 nothing is said.
    if (const auto unsent = FirmwareReportLayout::remainderOf (header.payloadLength()); unsent > 0)
        output.error ("Note: the last " + juce::String (unsent) + " bytes of the payload are no whole block of "
                      + juce::String (FirmwareReportLayout::blockSize) + " bytes and are not written.");
}

// Called for each device the run takes. An interrupted entry whose id is 0 means there is no
// interrupted update to tell of, and both the note and the JSON property are left out.
void FlashMessages::deviceFound (const MatchingDevice& device, const juce::String& imageVersion, const UpdateHistory::Entry& interrupted)
{
    const auto& deviceVersion = device.version;

    // The tests run from the least known to the most: a version never asked for gives no note at
    // all, an answer is shown, and a missing answer is explained by whether the device could be
    // opened.
    const auto versionNote = ! device.versionAsked ? juce::String()
                           : deviceVersion.isNotEmpty() ? ", version " + ConsoleOutput::printable (deviceVersion)
                           : device.opened ? juce::String (", version unknown (no answer)")
                                           : juce::String (", version unknown (it cannot be opened)");

    output.text ("Device: " + ConsoleOutput::deviceName (device.entry) + " at " + ConsoleOutput::printable (device.entry.path) + versionNote);
    output.detail ("Serial number: " + ConsoleOutput::quoted (device.entry.serialNumber) + ", USB port: "
                   + (device.entry.port.isNotEmpty() ? ConsoleOutput::printable (device.entry.port) : juce::String ("unknown")));
    output.text ("Image version: " + ConsoleOutput::printable (imageVersion));

    // The ending depends on how far the last update got. With 200 of 200 blocks written the
    // firmware is not called incomplete; with 120 of 200, or when the total was never recorded
    // (0), it is.
    if (interrupted.id != 0)
        output.error ("Note: the last update of this device, started " + UpdateHistory::localTime (interrupted.started)
                      + ", was interrupted (" + ConsoleOutput::interruptedProgress (interrupted)
                      + (interrupted.blocks > 0 && interrupted.blocksWritten >= interrupted.blocks
                             ? juce::String ("): it is written again.")
                             : juce::String ("): its firmware is incomplete and is written again.")));

    // The var refers to a shared object, so properties set through getDynamicObject appear in the
    // line printed at the end. The versions are added raw, without the terminal's printable form.
    auto description = ConsoleOutput::deviceObject (device.entry);
    description.getDynamicObject()->setProperty ("event", "device");
    description.getDynamicObject()->setProperty ("deviceVersion", deviceVersion);
    description.getDynamicObject()->setProperty ("imageVersion", imageVersion);

    if (interrupted.id != 0)
        description.getDynamicObject()->setProperty ("interruptedUpdate", ConsoleOutput::historyObject (interrupted));

    output.jsonLine (description);
}

void FlashMessages::valuesFoundNothing (const juce::Array<DeviceSelection::Value>& values)
{
    juce::Array<juce::var> list;

    for (const auto& v : values)
    {
        // The ending follows the kind of run. Repeat or wait is tested first because such a run
        // has given the devices time to come; otherwise the other devices are still checked or
        // written, which is why this is an error line and not a failure.
        output.error ("No matching device " + valueText (v) + " is attached"
                      + (options.repeat || options.wait ? juce::String (" (none came).")
                         : options.check ? juce::String ("; the others are checked.")
                                         : juce::String ("; the others are written.")));
        list.add (ConsoleOutput::object ({ { "kind", v.kind == DeviceSelection::Kind::serial ? "serial"
                                                     : v.kind == DeviceSelection::Kind::port ? "port" : "device" },
                                           { "value", v.text } }));
    }

    // One event lists all the values together, whereas the terminal gets a line for each. The exit
    // code in it is the one these values stand for; the run's final status comes from its outcome.
    output.jsonLine (ConsoleOutput::object ({ { "event", "notFound" }, { "values", list }, { "exitCode", ExitCode::noDevice } }));
}

// FlashCommand::mayStartWriting calls this at most once, and only while no device has been
// written, which is what makes "nothing was written" true.
void FlashMessages::outputFailedBeforeWriting()
{
    output.failure (ExitCode::usageError, "outputFailed", output.takeOutputFailureMessage() + "; nothing was written.");
}

// When devices were dealt with, their results decide the exit status, so running out of time is
// plain text and no failure. Only a wait that brought no device at all fails with noDevice.
void FlashMessages::waitRanOut (bool devicesDealtWith)
{
    if (devicesDealtWith)
    {
        output.text ("No further device came within " + juce::String (options.waitSeconds) + " s.");
        return;
    }

    output.failure (ExitCode::noDevice, "noDevice",
                    "No matching device appeared within " + juce::String (options.waitSeconds) + " s.");
}

// Both branches end with the same status, but the reason word differs: "otherDevice" when a
// selector hit a device of another kind, "noDevice" when nothing fitted. The pointer is only read
// during the call, and null selects the second branch.
void FlashMessages::noMatchingDevice (const FirmwareHeader& header, const HidDeviceEntry* otherDevice)
{
    const auto wanted = usbIdPairText (header.effectiveVendorId(), header.effectiveProductId());

    // A selector that names an attached device of another kind says so, rather than "nothing".
    if (otherDevice != nullptr)
    {
        output.failure (ExitCode::noDevice, "otherDevice",
                        "The device " + selectorText() + " is " + ConsoleOutput::deviceName (*otherDevice)
                            + ", but the image is for " + wanted
                            + (header.manufacturerName().isNotEmpty() || header.productName().isNotEmpty()
                                   ? " " + ConsoleOutput::quoted (header.manufacturerName()) + " "
                                         + ConsoleOutput::quoted (header.productName())
                                   : juce::String())
                            + "; nothing was written.");
        return;
    }

    // With a port selector the text reads, for example, "No matching device (9527:c157 on port
    // 1-1.2) is attached in its update mode."
    output.failure (ExitCode::noDevice, "noDevice",
                    "No matching device (" + wanted + (options.hasSelector() ? " " + selectorText() : juce::String())
                        + ") is attached in its update mode.");
}

// Each device gets a line with its path, name, serial and port, the values a user needs for the
// selectors named in the first line. The same loop collects the JSON list.
void FlashMessages::severalDevices (const juce::Array<MatchingDevice>& devices)
{
    output.error (juce::String (devices.size()) + " matching devices are attached; choose one with --device PATH, "
                  "--serial SERIAL or --port PORT, or write them all at once with --all:");

    juce::Array<juce::var> list;

    for (const auto& d : devices)
    {
        output.error ("  " + ConsoleOutput::printable (d.entry.path) + "  " + ConsoleOutput::deviceName (d.entry)
                      + "  serial " + ConsoleOutput::quoted (d.entry.serialNumber)
                      + "  port " + (d.entry.port.isNotEmpty() ? ConsoleOutput::printable (d.entry.port) : juce::String ("-")));
        list.add (ConsoleOutput::deviceObject (d.entry));
    }

    // The message is empty because the lines above have already said it; the failure adds the
    // status, the reason and the list.
    output.failure (ExitCode::noDevice, "severalDevices", {}, { { "devices", list } });
}

void FlashMessages::stoppedBeforeAnyDevice (const juce::String& signalName)
{
    output.failure (ExitCode::interrupted, "interrupted", signalName + ": stopped; nothing was written.",
                    { { "signal", signalName } });
}

// The full stop is added here, so a note should come without one.
void FlashMessages::recordNote (const juce::String& note)
{
    output.error ("Note: " + ConsoleOutput::printable (note) + ".");
    output.jsonLine (ConsoleOutput::object ({ { "event", "recordNote" }, { "message", note } }));
}

void FlashMessages::recordNotKept (const juce::String& why)
{
    // A record can fail while progress is being shown, so the status line is closed first and the
    // note starts on a line of its own.
    output.endStatusLine();
    output.error ("Note: the update could not be recorded in the update history: " + ConsoleOutput::printable (why));
    output.jsonLine (ConsoleOutput::object ({ { "event", "recordNotKept" }, { "message", why } }));
}

// Gives the USB id pair alone, or followed by a space and the selectors. Testing hasSelector first
// avoids a trailing space.
juce::String FlashMessages::waitedFor (const FirmwareHeader& header) const
{
    return usbIdPairText (header.effectiveVendorId(), header.effectiveProductId())
           + (options.hasSelector() ? " " + selectorText() : juce::String());
}

// The wording mirrors how selectors combine: values of one kind are alternatives joined by "or",
// while different kinds must all match and are joined by commas. Two serials and a port give: with
// serial "SN1" or "SN2", on port 1-1.2. Without any values the result is empty.
juce::String FlashMessages::selectorText() const
{
    auto joined = [] (const juce::StringArray& values, bool quoted)
    {
        juce::StringArray shown;

        for (const auto& v : values)
            shown.add (quoted ? ConsoleOutput::quoted (v) : ConsoleOutput::printable (v));

        return shown.joinIntoString (" or ");
    };

    juce::StringArray parts;

    if (! options.devicePaths.isEmpty())   parts.add ("at " + joined (options.devicePaths, false));
    if (! options.serials.isEmpty())       parts.add ("with serial " + joined (options.serials, true));
    if (! options.ports.isEmpty())         parts.add ("on port " + joined (options.ports, false));

    return parts.joinIntoString (", ");
}

juce::String FlashMessages::valueText (const DeviceSelection::Value& value)
{
    switch (value.kind)
    {
        case DeviceSelection::Kind::serial:  return "with serial " + ConsoleOutput::quoted (value.text);
        case DeviceSelection::Kind::port:    return "on port " + ConsoleOutput::printable (value.text);
        // The path case shares the default, so a value of any other kind still yields a text.
        case DeviceSelection::Kind::path:
        default:                             return "at " + ConsoleOutput::printable (value.text);
    }
}
