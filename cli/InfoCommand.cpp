/*
 * Describes one firmware image on the console, as text or as a single JSON object, without
 * touching a device. Control runs straight down through run(): the command line is checked first,
 * then the language is installed, then the image is opened, bounded in size, loaded and hashed,
 * and last its signature is looked up and checked. Each stage returns early with its own exit
 * status, so later code can rely on what earlier stages established. Both output forms are built
 * from the same values, computed once before the split. The InputFile object has to stay alive
 * throughout, because the path it hands out may name a descriptor that it owns.
 */
#include "cli/InfoCommand.h"

#include "cli/CommandOptions.h"
#include "cli/ConsoleOutput.h"
#include "cli/InputFile.h"
#include "cli/SignatureInput.h"
#include "devices/DeviceFilter.h"
#include "engine/ExitCode.h"
#include "engine/TransferFailures.h"
#include "firmware/FirmwareSnapshot.h"
#include "firmware/ImageSignature.h"
#include "platform/OutsideText.h"
#include "shell/LanguageSettings.h"
#include "shell/UpdaterLanguages.h"

#include <juce_cryptography/juce_cryptography.h>

namespace
{
    /** "a, b or c" */
    juce::String listedWithOr (const juce::StringArray& items)
    {
        // With three items the join takes the first two and the last is added by hand: "en", "de",
        // "fr" gives "en, de or fr". Lists of fewer than two items take the other branch, since a
        // single "en" would otherwise come out as " or en".
        return items.size() < 2 ? items.joinIntoString ({})
                                : items.joinIntoString (", ", 0, items.size() - 1) + " or " + items[items.size() - 1];
    }
}

CommandHelp InfoCommand::help()
{
    return { "info", "info FILE [--lang " + getUpdaterLanguageCodes().joinIntoString ("|") + "] [-j|--json]\n"
                     "             [--trusted-key KEYFILE]... [--signature SIGFILE]",
             "Describes a firmware image",
             "Shows what the updater's window shows about the image (product, version and release\n"
             "notes in the chosen language; by default the one of the window's settings, else the\n"
             "system's), its target device, format version, payload size and blocks, bytes after\n"
             "the last whole block (never written), finish wait, whether the file holds its whole\n"
             "payload (how many bytes it lacks), its SHA-256 as sha256sum prints it, and its minisign\n"
             "signature (FILE.minisig): the key ID, whether that key is trusted, whether it signed this\n"
             "file, and the trusted comment.\n"
             "FILE \"-\" reads the image from standard input.\n"
             "  --lang CODE      the release notes' language: " + listedWithOr (getUpdaterLanguageCodes()) + "\n"
             "  -j, --json       one JSON object\n"
             "  --trusted-key KEYFILE  trust this minisign public key too\n"
             "  --signature SIGFILE    the image's signature (default: FILE.minisig)" };
}

int InfoCommand::run (const juce::ArgumentList& args)
{
    using Value = CommandOptions::Value;
    CommandOptions options (args, { { "--lang", Value::required }, { "--json", Value::none, "-j" },
                                    { "--trusted-key", Value::required, nullptr, true }, { "--signature", Value::required } });

    if (options.getError().isNotEmpty())
        return CommandOptions::usageError (options.getError());

    // The checks up to the language run before the ConsoleOutput exists, so a wrong command line
    // is reported through CommandOptions::usageError and not as a failure of the image.
    if (options.getPlainArguments().size() != 1)
        return CommandOptions::usageError ("info needs exactly one FILE");

    if (options.get ("--signature") == "-")
        return CommandOptions::usageError ("--signature takes a file: standard input can hold the image only");

    TrustedKeys trustedKeys;

    if (juce::String why; ! options.readTrustedKeys (trustedKeys, why))
        return CommandOptions::usageError (why);

    auto code = options.get ("--lang");

    // The has() test is needed because get() yields an empty code when the option is absent, and
    // that must fall through to the window's setting below instead of being refused here.
    if (const auto languageCodes = getUpdaterLanguageCodes(); options.has ("--lang") && ! languageCodes.contains (code))
        return CommandOptions::usageError ("--lang takes " + languageCodes.joinIntoString (", "));

    // The window's setting is read, never written: the tool leaves no files behind.
    if (code.isEmpty())
        code = LanguageSettings::readLanguageCode (LanguageSettings::settingsSubFolder, LanguageSettings::settingsFileName);

    // The code can still be empty here, when neither the option nor the settings name a language,
    // and findLanguageIn then makes the choice. The translations have to be installed before the
    // image is described: neither load() nor getDescription() is passed a language, so this is how
    // the choice reaches them. The JSON object reports the code of the language found, not the one
    // asked for.
    const auto language = LanguageSettings::findLanguageIn (getUpdaterLanguages(), code);
    LanguageSettings::installTranslations (language);

    ConsoleOutput output (options.has ("--json"));
    // For standard input, or a name that is not UTF-8, getPath() is a /proc/self/fd path that
    // works only until this object is destroyed, so it must outlive every later use of the path.
    const InputFile input (options.getPlainArguments()[0], FirmwareSnapshot::maxFileBytes);

    if (! input.isOk())
    {
        output.failure (ExitCode::usageError, input.getReason(), input.getError());
        return ExitCode::usageError;
    }

    // Nothing larger than what a transfer would read is hashed: the file's size is its only bound.
    if (const auto size = juce::File (input.getPath()).getSize(); size > FirmwareSnapshot::maxFileBytes)
    {
        // The status and the reason come from the table of transfer failures, so they stay those
        // of a transfer that fails for the same cause. An image from standard input also ends up
        // here, with a size of maxFileBytes + 1 at most, because InputFile stops reading there.
        const auto& row = TransferFailures::of (HID_Write_Thread::Failure::imageTooLarge);
        output.failure (row.exitStatus, row.reason,
                        "vyn-dfu: " + ConsoleOutput::printable (input.getDisplayName()) + " is refused: its " + juce::String (size)
                            + " bytes are more than the " + juce::String (FirmwareSnapshot::maxFileBytes / (1024 * 1024))
                            + " MiB an image file may have; it was not read.",
                        { { "fileBytes", size }, { "maxFileBytes", FirmwareSnapshot::maxFileBytes } });
        return output.finalStatus (row.exitStatus);
    }

    FirmwareFile image;

    if (! image.load (input.getPath()))
    {
        // A file that is no image still gets a JSON result, with "valid" false, in place of the
        // failure object used for files that cannot be read or are too large.
        output.error (TransferFailures::notAnImageMessage (ConsoleOutput::printable (input.getDisplayName())));
        output.jsonLine (ConsoleOutput::object ({ { "file", input.getDisplayName() }, { "valid", false } }));
        return output.finalStatus (TransferFailures::of (HID_Write_Thread::Failure::imageRefused).exitStatus);
    }

    const auto& header = image.getHeader();
    const auto blocks = (juce::int64) header.blockCount();
    // These are the payload bytes left over after the last whole block. If blocks held 32 bytes, a
    // payload of 100 bytes would leave 4.
    const auto unsentBytes = (juce::int64) FirmwareReportLayout::remainderOf (header.payloadLength());
    // The length the header promises is compared with the real size of the file, so a truncated
    // download shows up here even though its header loaded. Zero means that the payload is
    // complete.
    const auto missingBytes = header.payloadBytesMissingIn (juce::File (input.getPath()).getSize());
    const auto targetIds = usbIdPairText (header.effectiveVendorId(), header.effectiveProductId());
    const auto description = image.getDescription();
    // The hash covers the whole file, header included, and not just the payload, which is what
    // makes it comparable with sha256sum.
    const auto sha256 = juce::SHA256 (juce::File (input.getPath())).toHexString();

    // The signature is read (bounded) and, when it can be, checked against the file's bytes.
    const SignatureInput signatureInput (options.getPlainArguments()[0], options.get ("--signature"));

    // SignatureInput was given the argument as typed, not input.getPath(): the default signature
    // name has to follow the user's file name, and a /proc/self/fd path would lead nowhere useful.
    if (signatureInput.getError().isNotEmpty())
    {
        output.failure (ExitCode::usageError, signatureInput.getReason(), signatureInput.getError());
        return ExitCode::usageError;
    }

    output.keyProblems (trustedKeys);
    ImageSignature signature;

    if (signatureInput.getPath().isNotEmpty())
    {
        std::optional<MinisignSignature> parsed;
        // This first step fills parsed only when there is a signature to check; otherwise its own
        // result, such as missing or damaged, is the final one. Only with a parsed signature is
        // the image loaded into memory, and check() then replaces the result. The size test above
        // bounds that load.
        signature = ImageSignature::read (juce::File (signatureInput.getPath()), parsed);

        if (parsed.has_value())
        {
            juce::MemoryBlock bytes;
            juce::File (input.getPath()).loadFileAsData (bytes);
            signature = ImageSignature::check (bytes.getData(), bytes.getSize(), *parsed, trustedKeys);
        }
    }

    const auto trustedComment = OutsideText::fromBytes (signature.trustedComment.data(), signature.trustedComment.size());
    // This speaks of the key, not of the signature: a file changed after signing has a trusted key
    // and still an invalid signature, so the JSON object then says "trusted" true and "valid"
    // false.
    const bool keyTrusted = signature.state == ImageSignature::State::valid || signature.state == ImageSignature::State::mismatch
                            || signature.state == ImageSignature::State::commentAltered;

    if (output.isJson())
    {
        // The release notes are whatever follows the first blank line of the description, so
        // "Product 1.2\n\nFixes" gives "Fixes", and a description without a blank line gives an
        // empty text. Signature fields without a value hold an empty var instead of an empty
        // string. The trusted comment depends on the key ID, so a signature whose comment is empty
        // still reports an empty string.
        output.jsonLine (ConsoleOutput::object ({
            { "file", input.getDisplayName() },
            { "valid", true },
            { "language", language.code() },
            { "product", header.productName() },
            { "manufacturer", header.manufacturerName() },
            { "version", header.versionText() },
            { "releaseNotes", description.fromFirstOccurrenceOf ("\n\n", false, false) },
            { "description", description },
            { "vendorId", usbIdText (header.effectiveVendorId()) },
            { "productId", usbIdText (header.effectiveProductId()) },
            { "formatVersion", (int) header.formatVersion() },
            { "payloadBytes", (juce::int64) header.payloadLength() },
            { "blocks", blocks },
            { "blockSize", FirmwareReportLayout::blockSize },
            { "unsentBytes", unsentBytes },
            { "finishWaitSeconds", (int) image.getOptions().effectiveFinishWaitSeconds() },
            { "complete", missingBytes == 0 },
            { "missingBytes", missingBytes },
            { "sha256", sha256 },
            { "signature", ConsoleOutput::object ({
                  { "file", signatureInput.getPath().isNotEmpty() ? juce::var (signatureInput.getDisplayName()) : juce::var() },
                  { "state", ImageSignature::nameOf (signature.state) },
                  { "keyId", signature.keyId.isNotEmpty() ? juce::var (signature.keyId) : juce::var() },
                  { "trusted", keyTrusted },
                  { "valid", signature.isValid() },
                  { "trustedComment", signature.keyId.isNotEmpty() ? juce::var (ConsoleOutput::printable (trustedComment)) : juce::var() },
                  { "problem", signature.problem.isNotEmpty() ? juce::var (signature.problem) : juce::var() } }) } }));
        return output.finalStatus (ExitCode::success);
    }

    output.text (ConsoleOutput::printableLines (description));
    output.text ("");
    // A zero in either ID of the header marks the pair as the default one, while the IDs printed
    // are the effective ones. "any names" appears only if both names are empty; if just one is, it
    // is shown as an empty quoted text.
    output.text ("Target device:   " + targetIds
                 + (header.vendorId() == 0 || header.productId() == 0 ? juce::String (" (default IDs)") : juce::String())
                 + (header.manufacturerName().isNotEmpty() || header.productName().isNotEmpty()
                        ? ", manufacturer " + ConsoleOutput::quoted (header.manufacturerName())
                              + ", product " + ConsoleOutput::quoted (header.productName())
                        : juce::String (", any names")));
    output.text ("Format version:  " + juce::String ((int) header.formatVersion()));
    output.text ("Payload:         " + juce::String ((juce::int64) header.payloadLength()) + " bytes, "
                 + juce::String (blocks) + " blocks of " + juce::String (FirmwareReportLayout::blockSize) + " bytes"
                 + (unsentBytes > 0 ? "; the last " + juce::String (unsentBytes) + " bytes are no whole block and are not written"
                                    : juce::String()));
    // The first number is the wait that is really kept. The header's own number is added only when
    // it exceeds the maximum, so that the difference is explained.
    output.text ("Finish wait:     " + juce::String (image.getOptions().effectiveFinishWaitSeconds()) + " s"
                 + (image.getOptions().finishWaitSeconds() > FirmwareOptions::maxFinishWaitSeconds
                        ? " (the image asks for " + juce::String (image.getOptions().finishWaitSeconds()) + " s; "
                              + juce::String (FirmwareOptions::maxFinishWaitSeconds) + " s is the most that is kept)"
                        : juce::String()));
    output.text ("Complete:        " + (missingBytes == 0 ? juce::String ("yes")
                                                          : "no: the file ends " + juce::String (missingBytes)
                                                                + " bytes before its payload does"));
    // Digest, two spaces and name follow the layout of a sha256sum line, including "-" as the name
    // of standard input.
    output.text ("SHA-256:         " + sha256 + "  " + (input.isStandardInput() ? juce::String ("-") : ConsoleOutput::printable (input.getDisplayName())));
    // The lambda is called on the spot so that each state can return its own wording. The trusted
    // comment is left out of the text for the two states where the check failed, though the JSON
    // object still carries it.
    output.text ("Signature:       " + [&]() -> juce::String
    {
        using State = ImageSignature::State;
        const auto by = "by key " + signature.keyId;
        const auto comment = "; trusted comment: " + ConsoleOutput::quoted (trustedComment);

        switch (signature.state)
        {
            case State::notChecked:     return "not looked for (standard input: --signature SIGFILE names it)";
            case State::missing:        return "none (no " + ConsoleOutput::printable (signatureInput.getDisplayName()) + ")";
            case State::damaged:        return "damaged: " + ConsoleOutput::printable (signature.problem);
            case State::unknownKey:     return by + ", not trusted (so not checked)" + comment;
            case State::mismatch:       return by + ", trusted, but it does not match the file (changed since it was signed)";
            case State::commentAltered: return by + ", trusted, but its trusted comment was changed since it was signed";
            case State::valid:
            default:                    return by + ", trusted: valid" + comment;
        }
    }());
    // Success here means that the image could be described. A missing, untrusted or mismatching
    // signature and an incomplete payload do not change the status passed on, so a script has to
    // read those fields.
    return output.finalStatus (ExitCode::success);
}
