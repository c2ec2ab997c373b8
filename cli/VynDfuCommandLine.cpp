#include "cli/VynDfuCommandLine.h"

#include "cli/CommandOptions.h"
#include "cli/ConsoleOutput.h"
#include "cli/FlashCommand.h"
#include "cli/InputFile.h"
#include "devices/DeviceSearch.h"
#include "engine/ExitCode.h"
#include "firmware/FirmwareSnapshot.h"
#include "engine/TransferFailures.h"
#include "history/UpdateHistory.h"
#include "engine/UpdateSession.h"
#include "cli/SignatureInput.h"
#include "firmware/ImageSignature.h"
#include "platform/OutsideText.h"
#include "history/LocalOutbox.h"
#include "history/SiteConnection.h"
#include "history/SiteRecord.h"
#include "shell/LanguageSettings.h"
#include "shell/UpdaterLanguages.h"

#include <juce_cryptography/juce_cryptography.h>
#include <juce_events/juce_events.h>

#include <csignal>
#include <iostream>
#include <limits>

namespace
{
    using Value = CommandOptions::Value;

    const char* const helpIntro =
        "vyn-dfu " VYN_UPDATER_VERSION ": writes firmware images into VYN devices in their update mode.\n"
        "\n"
        "Exit status: 0 success, 1 transfer failed, 2 usage error, 3 image refused,\n"
        "4 no matching device (or several without a selector), 5 no permission to open the device,\n"
        "6 interrupted before anything was written, 7 already up to date: the image's version or a\n"
        "newer one (nothing written).\n"
        "\n"
        "Options of every command: -h, --help  describe it;  -V, --version  print the version.\n"
        "\n"
        "Commands (\"vyn-dfu help COMMAND\" describes one):";

    /** "a, b or c" */
    juce::String listedWithOr (const juce::StringArray& items)
    {
        return items.size() < 2 ? items.joinIntoString ({})
                                : items.joinIntoString (", ", 0, items.size() - 1) + " or " + items[items.size() - 1];
    }

    /** The record the options choose: --no-history none, --history PATH that file, else the default. */
    juce::File historyFileOf (const CommandOptions& options)
    {
        if (options.has ("--no-history"))
            return {};

        if (options.has ("--history"))
            return juce::File::getCurrentWorkingDirectory().getChildFile (options.get ("--history"));

        return UpdateHistory::defaultFile();
    }

    /** The trusted keys: those of both folders, and each --trusted-key FILE, which must be a
        minisign public key (else error says why: a usage error).
    */
    bool trustedKeysOf (const CommandOptions& options, TrustedKeys& keys, juce::String& error)
    {
        juce::Array<juce::File> files;

        for (const auto& argument : options.getAll ("--trusted-key"))
        {
            const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (argument);
            juce::String why;

            if (! MinisignPublicKey::load (file, why).has_value())
            {
                error = "--trusted-key " + ConsoleOutput::printable (file.getFullPathName()) + ": " + ConsoleOutput::printable (why);
                return false;
            }

            files.add (file);
        }

        keys = TrustedKeys::load (files);
        return true;
    }

    /** Says once each key file of the folders that trusts nothing. */
    void tellKeyProblems (ConsoleOutput& output, const TrustedKeys& keys)
    {
        for (const auto& problem : keys.getProblems())
            output.error ("Note: a file of the trusted keys is no key, and trusts nothing (a signature is still required): "
                          + ConsoleOutput::printable (problem));
    }

    juce::String describeInterrupted (const UpdateHistory::Entry& e)
    {
        return "interrupted update to version " + ConsoleOutput::printable (e.imageVersion) + " on "
               + UpdateHistory::localTime (e.started) + ": " + ConsoleOutput::interruptedProgress (e)
               + "; write it again";
    }
}

//==============================================================================
VynDfuCommandLine::VynDfuCommandLine()
{
    app.addCommand ({ "list", "list [--all] [-j|--json] [--history PATH|--no-history]",
                      "Lists the attached devices the updater serves",
                      "Shows each attached HID interface of the devices the updater serves (vendor:product\n"
                      + usbIdPairText (DeviceSearch::servedDevices[0].vendorId, DeviceSearch::servedDevices[0].productId) + " and "
                      + usbIdPairText (DeviceSearch::servedDevices[1].vendorId, DeviceSearch::servedDevices[1].productId)
                      + "): path, vendor:product, manufacturer, product, serial number, USB port,\n"
                        "interface, usage page and, for a device in its update mode, the version it reports\n"
                        "and whether its last update was interrupted (the update history says so).\n"
                        "  --all            every HID interface of the system (only devices in their update\n"
                        "                   mode are asked for their versions)\n"
                        "  -j, --json       one JSON object: {\"devices\": [...]}\n"
                        "  --history PATH   the update history to look in; --no-history: none\n"
                        "Without a device, standard output stays empty.",
                      [this] (const juce::ArgumentList& args) { exitStatus = list (args); } });

    app.addCommand ({ "history", "history [--serial SERIAL] [--limit N] [-j|--json|--csv] [--history PATH] [--pending]\n"
                                 "                [--export csv]\n"
                                 "        history --site-record CONNINFO [--serial SERIAL] [--since TIME] [--station ID] [--limit N]\n"
                                 "                [-j|--json|--csv]",
                      "Shows the record of every update",
                      "Lists the updates this user's updaters (window and vyn-dfu) made, newest first: when\n"
                      "(local time and zone; UTC in JSON and CSV),\n"
                      "the device (serial number) and its version before, the image's version and SHA-256,\n"
                      "the outcome and the blocks written. An update whose program ended while it wrote is\n"
                      "shown as interrupted, with at least how many blocks were written (its progress is\n"
                      "saved at each tenth and at least once a second): that device must be written again.\n"
                      "  --serial SERIAL  only the updates of this device\n"
                      "  --limit N        at most N updates\n"
                      "  -j, --json       one JSON object: {\"file\": PATH, \"updates\": [...], \"station\": ID}\n"
                      "  --csv            CSV (RFC 4180, UTF-8, a header row), as spreadsheets read it\n"
                      "  --export csv     the same: the whole record as CSV\n"
                      "  --history PATH   another history file (default: $XDG_STATE_HOME/vyn-device-updater/\n"
                      "                   history.sqlite, or the file VYN_UPDATER_HISTORY names)\n"
                      "  --pending        only the updates not yet sent to the site record\n"
                      "  --site-record CONNINFO  read the site record instead: the updates of every station on\n"
                      "                   the PostgreSQL server this libpq connection string or URI names\n"
                      "  --since TIME     (site record) only updates started at or after TIME (2024-05-01,\n"
                      "                   \"2024-05-01 08:00+02\"; without a zone the server's)\n"
                      "  --station ID     (site record) only the updates of this station: its ID or the\n"
                      "                   start of it (the 8 digits history shows will do)\n"
                      "A site record that cannot be read ends with status 2.",
                      [this] (const juce::ArgumentList& args) { exitStatus = history (args); } });

    app.addCommand ({ "info", "info FILE [--lang " + getUpdaterLanguageCodes().joinIntoString ("|") + "] [-j|--json]\n"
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
                      "  --signature SIGFILE    the image's signature (default: FILE.minisig)",
                      [this] (const juce::ArgumentList& args) { exitStatus = info (args); } });

    app.addCommand ({ "flash", "flash FILE [-d|--device PATH]... [--serial SERIAL]... [--port PORT]... [--all]\n"
                               "              [-w|--wait[=SECONDS]] [--repeat] [--check] [--sha256 HEX] [-y|--yes] [-f|--force] [-j|--json] [-q|--quiet]\n"
                               "              [-v|--verbose] [--history PATH|--no-history] [--site-record CONNINFO]\n"
                               "              [--trusted-key KEYFILE]... [--signature SIGFILE]",
                      "Writes a firmware image into its device",
                      "Finds the device the image is for, as the window does, shows the device's and the\n"
                      "image's versions and writes the image, showing its progress. FILE \"-\" reads the image\n"
                      "from standard input (then nothing is asked: give --yes on a terminal).\n"
                      "  -d, --device PATH   write into the device at this hidraw path\n"
                      "  --serial SERIAL     write into the device with this USB serial number\n"
                      "  --port PORT         write into the device on this USB port (as \"vyn-dfu list\" shows it)\n"
                      "  -w, --wait[=SECONDS] wait for the device to be plugged in (at most SECONDS); writing\n"
                      "                      starts once the bus has been quiet for 1 s after the last arrival\n"
                      "  --all               write every matching device at once\n"
                      "  --repeat            a station: each device plugged in is written, once per plug\n"
                      "                      (with --all several at once), again only after it was removed;\n"
                      "                      ends with Ctrl+C (running transfers finish), or after\n"
                      "                      --wait=SECONDS without a transfer or a new device\n"
                      "  --check             do everything up to the write (image, device, version,\n"
                      "                      permission, lock), write nothing, and end with the status\n"
                      "                      the update would have\n"
                      "  --sha256 HEX        refuse a file whose SHA-256 is not HEX, before looking for a device\n"
                      "  -y, --yes           do not ask before writing (never asked without a terminal)\n"
                      "  -f, --force         write even when the device already runs the image's version or\n"
                      "                      a newer one, or when the file ends inside the payload's last block\n"
                      "                      (a device whose last update was interrupted is written anyway)\n"
                      "  -j, --json          one JSON object per line: device, start, progress, finish or fail\n"
                      "  -q, --quiet         print only errors\n"
                      "  -v, --verbose       print details too (the image's SHA-256, the device's port)\n"
                      "  --history PATH      record the update in this file; --no-history: record nothing\n"
                      "  --site-record CONNINFO also send each update to the site record: the PostgreSQL\n"
                      "                      server this libpq connection string or URI names (default: the\n"
                      "                      environment's VYN_UPDATER_SITE_RECORD). Sent in the background,\n"
                      "                      from the local record: a server that is away never stops an\n"
                      "                      update (a note says so once; the updates are sent later).\n"
                      "                      Passwords only through ~/.pgpass, PGPASSFILE or a service file\n"
                      "  --trusted-key KEYFILE  trust this minisign public key too, for this run\n"
                      "  --signature SIGFILE the image's minisign signature (default: FILE.minisig; needed\n"
                      "                      for standard input when keys are trusted)\n"
                      "Trusted keys: the minisign public keys (*.pub) in /etc/vyn-device-updater/trusted-keys\n"
                      "and ~/.config/vyn-device-updater/trusted-keys, and --trusted-key. With any of them an\n"
                      "image is written only with a valid signature by one of them (else refused, status 3,\n"
                      "before any device is opened); without any, images are not checked.\n"
                      "Several matching devices: choose one with --device, --serial or --port (given together,\n"
                      "all must match; given more than once, each picks one more), or write all with --all.\n"
                      "While the image is written,\n"
                      "Ctrl+C, SIGTERM and SIGHUP do not stop the transfer: the update finishes first and\n"
                      "its outcome is the exit status.\n"
                      "Exit status, one rule for every run: 6 after \"no\" at the question; without any device\n"
                      "dealt with 6 when a signal ended it, else 4; else the lowest status of a failed device or\n"
                      "of a selector value that found nothing (1-5); else 7 when nothing was written; else 0.",
                      [this] (const juce::ArgumentList& args) { exitStatus = flash (args); } });
}

int VynDfuCommandLine::run (int argc, char* argv[])
{
    // juce::ArgumentList would read each argument as Latin-1: a file named in Chinese would
    // become a name that does not exist. Arguments are UTF-8, as the locale and file names
    // are; a name in another encoding keeps its bytes (InputFile::argumentText).
    auto textOf = [] (const char* argument) { return InputFile::argumentText (argument); };

    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (textOf (argv[i]));

    return run (juce::ArgumentList (argc > 0 ? textOf (argv[0]) : juce::String ("vyn-dfu"), arguments));
}

int VynDfuCommandLine::run (const juce::ArgumentList& args)
{
    // A reader that goes away (vyn-dfu flash ... | head) must not end the process in the
    // middle of a transfer; a failed write to the output is noticed instead.
    std::signal (SIGPIPE, SIG_IGN);

    // Nor may a file size limit (ulimit -f) that the update history reaches: a write past it
    // fails instead, and the record says it was not kept.
    std::signal (SIGXFSZ, SIG_IGN);

    // A message loop without any window: device events, the write thread's events and
    // signals arrive on it.
    juce::ScopedJuceInitialiser_GUI messageLoop;
    VynDfuCommandLine commandLine;
    return commandLine.dispatch (args);
}

//==============================================================================
juce::String VynDfuCommandLine::commandList() const
{
    juce::String text;

    for (const auto& c : app.getCommands())
        text << "  vyn-dfu " << c.argumentDescription << "\n      " << c.shortDescription << "\n";

    return text;
}

juce::String VynDfuCommandLine::commandDetails (const juce::ConsoleApplication::Command& command) const
{
    return "vyn-dfu " + command.argumentDescription + "\n\n" + command.shortDescription + ".\n"
           + command.longDescription + "\n";
}

const juce::ConsoleApplication::Command* VynDfuCommandLine::findCommand (const juce::String& name) const
{
    for (const auto& c : app.getCommands())
        if (c.commandOption == name)
            return &c;

    return nullptr;
}

int VynDfuCommandLine::dispatch (const juce::ArgumentList& args)
{
    // Without a command it is a usage error, all of it said on standard error.
    if (args.size() == 0)
    {
        std::cerr << helpIntro << "\n" << commandList() << std::flush;
        return ExitCode::usageError;
    }

    const auto first = args[0].text;

    if (first == "--version" || first == "-V")
    {
        ConsoleOutput output (false);
        output.text ("vyn-dfu " VYN_UPDATER_VERSION);
        return output.finalStatus (ExitCode::success);
    }

    if (first == "--help" || first == "-h" || first == "help")
    {
        ConsoleOutput output (false);

        if (args.size() > 1 && args[1].text == "help")
        {
            output.text ("vyn-dfu help [COMMAND]\n\nDescribes vyn-dfu, or one of its commands.\n"
                         "\"vyn-dfu COMMAND --help\" (or -h) does the same for COMMAND.");
        }
        else if (args.size() > 1)
        {
            const auto* command = findCommand (args[1].text);

            if (command == nullptr)
                return usageError ("unknown command \"" + ConsoleOutput::printable (args[1].text) + "\"");

            output.text (commandDetails (*command).trimEnd());
        }
        else
        {
            output.text (juce::String (helpIntro) + "\n" + commandList().trimEnd());
        }

        return output.finalStatus (ExitCode::success);
    }

    const auto* command = findCommand (first);

    if (command == nullptr)
        return usageError ("unknown command \"" + ConsoleOutput::printable (first) + "\"");

    // "vyn-dfu flash --help" describes the command instead of running it; "list -V" prints
    // the version, as the help promises of every command.
    for (int i = 1; i < args.size(); ++i)
    {
        if (args[i].text == "--")
            break;

        const bool help = args[i].text == "--help" || args[i].text == "-h";

        if (help || args[i].text == "--version" || args[i].text == "-V")
        {
            ConsoleOutput output (false);
            output.text (help ? commandDetails (*command).trimEnd() : juce::String ("vyn-dfu " VYN_UPDATER_VERSION));
            return output.finalStatus (ExitCode::success);
        }
    }

    exitStatus = ExitCode::success;
    command->command (args);
    return exitStatus;
}

int VynDfuCommandLine::usageError (const juce::String& message)
{
    std::cerr << "vyn-dfu: " << message << "\nTry \"vyn-dfu --help\"." << std::endl;
    return ExitCode::usageError;
}

//==============================================================================
int VynDfuCommandLine::list (const juce::ArgumentList& args)
{
    CommandOptions options (args, { { "--all", Value::none }, { "--json", Value::none, "-j" },
                                    { "--history", Value::required }, { "--no-history", Value::none } });

    if (options.getError().isNotEmpty())
        return usageError (options.getError());

    if (! options.getPlainArguments().isEmpty())
        return usageError ("list takes no arguments");

    if (options.has ("--history") && options.has ("--no-history"))
        return usageError ("--history and --no-history contradict each other");

    ConsoleOutput output (options.has ("--json"));
    const bool all = options.has ("--all");
    HidDeviceScanner scanner;
    const auto devices = DeviceSearch::listDevices (scanner, all);

    // Asked by the engine's rule: a device in its update mode tells its version; asking
    // every HID interface of the system would send other devices a report they do not know.
    juce::StringArray pathsToAsk;

    for (const auto& d : devices)
        pathsToAsk.add (UpdateSession::asksVersionOf (d, nullptr) ? d.path : juce::String());

    const auto versions = scanner.readDeviceVersions (pathsToAsk);

    // Devices whose last update was interrupted, as the record knows them; looking never
    // changes the record, and one that cannot be read is said once.
    juce::Array<UpdateHistory::Entry> interrupted;

    if (! devices.isEmpty())
    {
        juce::String problem;
        interrupted = UpdateHistory::readInterruptedUpdates (historyFileOf (options), problem);

        if (problem.isNotEmpty())
            output.error ("Note: interrupted updates are not shown: " + problem);
    }

    auto interruptedUpdateOf = [&] (const HidDeviceEntry& d) { return UpdateHistory::interruptedUpdateOf (d, interrupted); };

    if (output.isJson())
    {
        juce::Array<juce::var> list;

        for (int i = 0; i < devices.size(); ++i)
        {
            auto object = ConsoleOutput::deviceObject (devices.getReference (i));
            object.getDynamicObject()->setProperty ("version", versions[i]);

            if (const auto e = interruptedUpdateOf (devices.getReference (i)); e.id != 0)
                object.getDynamicObject()->setProperty ("interruptedUpdate", ConsoleOutput::historyObject (e));

            list.add (object);
        }

        output.jsonLine (ConsoleOutput::object ({ { "devices", list } }));
        return output.finalStatus (ExitCode::success);
    }

    // Standard output holds devices only, so that a script reading it gets nothing to parse.
    if (devices.isEmpty())
        output.error (all ? "No HID device is attached." : "No device the updater serves is attached.");

    for (int i = 0; i < devices.size(); ++i)
    {
        const auto& d = devices.getReference (i);
        output.text (ConsoleOutput::printable (d.path) + "  " + usbIdPairText (d.vendorId, d.productId)
                     + "  " + ConsoleOutput::quoted (d.manufacturer) + "  " + ConsoleOutput::quoted (d.product)
                     + "  serial " + ConsoleOutput::quoted (d.serialNumber)
                     + "  port " + (d.port.isNotEmpty() ? ConsoleOutput::printable (d.port) : juce::String ("-"))
                     + "  interface " + juce::String (d.interfaceNumber)
                     + "  usage page " + usbIdText (d.usagePage)
                     + "  version " + (versions[i].isNotEmpty() ? ConsoleOutput::printable (versions[i]) : juce::String ("-"))
                     + [&] { const auto e = interruptedUpdateOf (d); return e.id != 0 ? "  " + describeInterrupted (e) : juce::String(); }());
    }

    return output.finalStatus (ExitCode::success);
}

//==============================================================================
int VynDfuCommandLine::info (const juce::ArgumentList& args)
{
    CommandOptions options (args, { { "--lang", Value::required }, { "--json", Value::none, "-j" },
                                    { "--trusted-key", Value::required, nullptr, true }, { "--signature", Value::required } });

    if (options.getError().isNotEmpty())
        return usageError (options.getError());

    if (options.getPlainArguments().size() != 1)
        return usageError ("info needs exactly one FILE");

    if (options.get ("--signature") == "-")
        return usageError ("--signature takes a file: standard input can hold the image only");

    TrustedKeys trustedKeys;

    if (juce::String why; ! trustedKeysOf (options, trustedKeys, why))
        return usageError (why);

    auto code = options.get ("--lang");

    if (const auto languageCodes = getUpdaterLanguageCodes(); options.has ("--lang") && ! languageCodes.contains (code))
        return usageError ("--lang takes " + languageCodes.joinIntoString (", "));

    // The window's setting is read, never written: the tool leaves no files behind.
    if (code.isEmpty())
        code = LanguageSettings::readLanguageCode (LanguageSettings::settingsSubFolder, LanguageSettings::settingsFileName);

    const auto language = LanguageSettings::findLanguageIn (getUpdaterLanguages(), code);
    LanguageSettings::installTranslations (language);

    ConsoleOutput output (options.has ("--json"));
    const InputFile input (options.getPlainArguments()[0], FirmwareSnapshot::maxFileBytes);

    if (! input.isOk())
    {
        output.failure (ExitCode::usageError, input.getReason(), input.getError());
        return ExitCode::usageError;
    }

    // Nothing larger than what a transfer would read is hashed: the file's size is its only bound.
    if (const auto size = juce::File (input.getPath()).getSize(); size > FirmwareSnapshot::maxFileBytes)
    {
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
        output.error (TransferFailures::notAnImageMessage (ConsoleOutput::printable (input.getDisplayName())));
        output.jsonLine (ConsoleOutput::object ({ { "file", input.getDisplayName() }, { "valid", false } }));
        return output.finalStatus (TransferFailures::of (HID_Write_Thread::Failure::imageRefused).exitStatus);
    }

    const auto& header = image.getHeader();
    const auto blocks = (juce::int64) header.blockCount();
    const auto unsentBytes = (juce::int64) FirmwareReportLayout::remainderOf (header.payloadLength());
    const auto missingBytes = header.payloadBytesMissingIn (juce::File (input.getPath()).getSize());
    const auto targetIds = usbIdPairText (header.effectiveVendorId(), header.effectiveProductId());
    const auto description = image.getDescription();
    const auto sha256 = juce::SHA256 (juce::File (input.getPath())).toHexString();

    // The signature is read (bounded) and, when it can be, checked against the file's bytes.
    const SignatureInput signatureInput (options.getPlainArguments()[0], options.get ("--signature"));

    if (signatureInput.getError().isNotEmpty())
    {
        output.failure (ExitCode::usageError, signatureInput.getReason(), signatureInput.getError());
        return ExitCode::usageError;
    }

    tellKeyProblems (output, trustedKeys);
    ImageSignature signature;

    if (signatureInput.getPath().isNotEmpty())
    {
        std::optional<MinisignSignature> parsed;
        signature = ImageSignature::read (juce::File (signatureInput.getPath()), parsed);

        if (parsed.has_value())
        {
            juce::MemoryBlock bytes;
            juce::File (input.getPath()).loadFileAsData (bytes);
            signature = ImageSignature::check (bytes.getData(), bytes.getSize(), *parsed, trustedKeys);
        }
    }

    const auto trustedComment = OutsideText::fromBytes (signature.trustedComment.data(), signature.trustedComment.size());
    const bool keyTrusted = signature.state == ImageSignature::State::valid || signature.state == ImageSignature::State::mismatch
                            || signature.state == ImageSignature::State::commentAltered;

    if (output.isJson())
    {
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
    output.text ("Finish wait:     " + juce::String (image.getOptions().effectiveFinishWaitSeconds()) + " s"
                 + (image.getOptions().finishWaitSeconds() > FirmwareOptions::maxFinishWaitSeconds
                        ? " (the image asks for " + juce::String (image.getOptions().finishWaitSeconds()) + " s; "
                              + juce::String (FirmwareOptions::maxFinishWaitSeconds) + " s is the most that is kept)"
                        : juce::String()));
    output.text ("Complete:        " + (missingBytes == 0 ? juce::String ("yes")
                                                          : "no: the file ends " + juce::String (missingBytes)
                                                                + " bytes before its payload does"));
    output.text ("SHA-256:         " + sha256 + "  " + (input.isStandardInput() ? juce::String ("-") : ConsoleOutput::printable (input.getDisplayName())));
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
    return output.finalStatus (ExitCode::success);
}

//==============================================================================
int VynDfuCommandLine::flash (const juce::ArgumentList& args)
{
    CommandOptions options (args, { { "--device", Value::required, "-d", true }, { "--serial", Value::required, nullptr, true },
                                    { "--port", Value::required, nullptr, true }, { "--wait", Value::optional, "-w" },
                                    { "--repeat", Value::none }, { "--check", Value::none }, { "--all", Value::none },
                                    { "--yes", Value::none, "-y" }, { "--force", Value::none, "-f" },
                                    { "--json", Value::none, "-j" }, { "--quiet", Value::none, "-q" },
                                    { "--verbose", Value::none, "-v" }, { "--sha256", Value::required },
                                    { "--history", Value::required }, { "--no-history", Value::none },
                                    { "--site-record", Value::required },
                                    { "--trusted-key", Value::required, nullptr, true }, { "--signature", Value::required } });

    if (options.getError().isNotEmpty())
        return usageError (options.getError());

    const auto& plain = options.getPlainArguments();

    if (plain.size() != 1)
    {
        // "--wait 5 FILE": the seconds belong after an equals sign.
        if (options.has ("--wait") && options.get ("--wait").isEmpty())
            for (const auto& argument : plain)
                if (argument.isNotEmpty() && argument.containsOnly ("0123456789"))
                    return usageError ("--wait takes its seconds after an equals sign: --wait=" + argument);

        return usageError ("flash needs exactly one FILE");
    }

    if (options.has ("--check") && options.has ("--repeat"))
        return usageError ("--check writes nothing, so no device is waited for after it: it does not go with --repeat");

    if (options.has ("--quiet") && options.has ("--verbose"))
        return usageError ("--quiet and --verbose contradict each other");

    if (options.has ("--history") && options.has ("--no-history"))
        return usageError ("--history and --no-history contradict each other");

    // The site record is sent from the local record's outbox: without one there is nothing to send.
    if (options.has ("--site-record") && options.has ("--no-history"))
        return usageError ("--site-record sends the rows of the local record: it does not go with --no-history");

    if (options.get ("--signature") == "-")
        return usageError ("--signature takes a file: standard input can hold the image only");

    TrustedKeys trustedKeys;

    if (juce::String why; ! trustedKeysOf (options, trustedKeys, why))
        return usageError (why);

    const auto expectedSha256 = options.get ("--sha256").toLowerCase();

    if (options.has ("--sha256") && (expectedSha256.length() != 64 || ! expectedSha256.containsOnly ("0123456789abcdef")))
        return usageError ("--sha256 takes the 64 hex digits sha256sum prints");

    FlashCommand::Options flashOptions;
    flashOptions.fileArgument = plain[0];
    flashOptions.devicePaths = options.getAll ("--device");
    flashOptions.serials = options.getAll ("--serial");
    flashOptions.ports = options.getAll ("--port");
    flashOptions.all = options.has ("--all");
    flashOptions.repeat = options.has ("--repeat");
    flashOptions.wait = options.has ("--wait") || flashOptions.repeat;
    flashOptions.check = options.has ("--check");
    flashOptions.yes = options.has ("--yes");
    flashOptions.force = options.has ("--force");
    flashOptions.sha256 = expectedSha256;
    flashOptions.historyFile = historyFileOf (options);
    flashOptions.trustedKeys = trustedKeys;
    flashOptions.signatureArgument = options.get ("--signature");
    flashOptions.siteRecord = options.has ("--site-record") ? options.get ("--site-record")
                                                            : juce::SystemStats::getEnvironmentVariable (SiteConnection::environmentVariable, {});

    const auto seconds = options.get ("--wait");

    if (seconds.isNotEmpty())
    {
        if (! seconds.containsOnly ("0123456789") || seconds.length() > 6 || seconds.getIntValue() <= 0)
            return usageError ("--wait=SECONDS takes a whole number of seconds from 1 to 999999");

        flashOptions.waitSeconds = seconds.getIntValue();
    }

    ConsoleOutput output (options.has ("--json"));
    output.setQuiet (options.has ("--quiet"));
    output.setVerbose (options.has ("--verbose"));
    tellKeyProblems (output, trustedKeys);

    FlashCommand command (flashOptions, output);
    return command.run();
}

//==============================================================================
int VynDfuCommandLine::history (const juce::ArgumentList& args)
{
    CommandOptions options (args, { { "--serial", Value::required }, { "--limit", Value::required },
                                    { "--json", Value::none, "-j" }, { "--csv", Value::none },
                                    { "--export", Value::required }, { "--history", Value::required },
                                    { "--pending", Value::none }, { "--site-record", Value::required },
                                    { "--since", Value::required }, { "--station", Value::required } });

    if (options.getError().isNotEmpty())
        return usageError (options.getError());

    if (! options.getPlainArguments().isEmpty())
        return usageError ("history takes no arguments");

    const auto limitText = options.get ("--limit");

    if (options.has ("--limit") && (! limitText.containsOnly ("0123456789") || limitText.length() > 9 || limitText.getIntValue() <= 0))
        return usageError ("--limit takes a whole number above 0");

    if (options.has ("--export") && options.get ("--export") != "csv")
        return usageError ("--export takes csv");

    const bool csv = options.has ("--csv") || options.has ("--export");
    const bool site = options.has ("--site-record");

    if (csv && options.has ("--json"))
        return usageError ("--csv and --json contradict each other");

    if (! site && (options.has ("--since") || options.has ("--station")))
        return usageError ("--since and --station read the site record: give --site-record CONNINFO");

    if (site && (options.has ("--history") || options.has ("--pending")))
        return usageError ("--site-record reads the site record, not a local one: it does not go with --history or --pending");

    ConsoleOutput output (options.has ("--json"));
    juce::Array<SiteRecord::Row> rows;
    juce::String where;     // where the rows come from, as messages name it
    juce::String station;   // the local record's station, when it has one

    if (site)
    {
        where = "the site record";
        const auto conninfo = options.get ("--site-record");

        if (const auto why = SiteConnection::checkConnectionString (conninfo); why.isNotEmpty())
            return usageError (why);

        SiteConnection connection;
        SiteRecord record (connection);
        SiteRecord::Query query;
        query.serial = options.get ("--serial");
        query.since = options.get ("--since");
        query.station = options.get ("--station").toLowerCase();
        query.limit = limitText.getIntValue();

        if (options.has ("--station") && (query.station.isEmpty() || ! query.station.containsOnly ("0123456789abcdef")))
            return usageError ("--station takes a station's ID, or the start of it, as history shows it");

        juce::StringArray stations;
        const auto connected = connection.connect (conninfo);

        if (connection.getWarning().isNotEmpty())
            output.error ("vyn-dfu: note: " + connection.getWarning() + ".");

        if (! connected || (query.station.isNotEmpty() && ! record.findStations (query.station, stations))
            || ! record.read (query, rows))
        {
            output.failure (ExitCode::usageError, "siteRecordUnreadable", "vyn-dfu: the site record cannot be read: " + ConsoleOutput::printable (record.getError()));
            return ExitCode::usageError;
        }

        // The start of an ID names one station, or it names none.
        if (stations.size() > 1)
            return usageError ("--station " + query.station + " is the start of the IDs of several stations ("
                               + stations.joinIntoString (", ") + "): give more of it");

        if (const auto note = record.getReadNote(); note.isNotEmpty())
            output.error ("vyn-dfu: note: " + note + ".");
    }
    else
    {
        const auto file = historyFileOf (options);
        where = ConsoleOutput::printable (file.getFullPathName());

        // Looking must not create, change or move the record: it is opened read-only.
        if (file.exists())
        {
            LocalOutbox outbox (file);

            if (outbox.openForReading())
                station = outbox.getStationId();

            if (options.has ("--pending"))
            {
                if (! outbox.getError().isEmpty())
                {
                    output.failure (ExitCode::usageError, "historyUnreadable",
                                    "vyn-dfu: the update history " + file.getFullPathName() + " cannot be read: " + outbox.getError());
                    return ExitCode::usageError;
                }

                for (const auto& p : outbox.pending (0))
                    if ((options.get ("--serial").isEmpty() || p.entry.serial == options.get ("--serial"))
                        && (limitText.isEmpty() || rows.size() < limitText.getIntValue()))
                        rows.add ({ p.station.isNotEmpty() ? p.station : station, p.entry });
            }
            else
            {
                UpdateHistory record (file, UpdateHistory::Access::readOnly);

                for (const auto& e : record.list (options.get ("--serial"), limitText.getIntValue()))
                    rows.add ({ station, e });

                if (const auto problem = record.getProblem(); problem.isNotEmpty())
                {
                    output.failure (ExitCode::usageError, "historyUnreadable", "vyn-dfu: " + problem);
                    return ExitCode::usageError;
                }
            }
        }

        if (output.isJson())
        {
            juce::Array<juce::var> list;

            for (const auto& row : rows)
                list.add (ConsoleOutput::historyObject (row.entry));

            output.jsonLine (ConsoleOutput::object ({ { "file", file.getFullPathName() }, { "station", station },
                                                      { options.has ("--pending") ? "pending" : "updates", list } }));
            return output.finalStatus (ExitCode::success);
        }
    }

    if (output.isJson())
    {
        juce::Array<juce::var> list;

        for (const auto& row : rows)
        {
            auto object = ConsoleOutput::historyObject (row.entry);
            object.getDynamicObject()->setProperty ("station", row.station);

            if (row.notFinished)
                object.getDynamicObject()->setProperty ("notFinished", true);

            list.add (object);
        }

        output.jsonLine (ConsoleOutput::object ({ { "siteRecord", true }, { "updates", list } }));
        return output.finalStatus (ExitCode::success);
    }

    if (csv)
    {
        output.csvLine (ConsoleOutput::historyCsvHeader());

        for (const auto& row : rows)
            output.csvLine (ConsoleOutput::historyCsvFields (row.entry, row.station));

        return output.finalStatus (ExitCode::success);
    }

    if (rows.isEmpty())
    {
        const auto what = options.has ("--pending") ? juce::String ("No update waits to be sent to the site record in ")
                                                    : juce::String ("No update is recorded in ");
        output.error (options.has ("--serial")
                          ? "No update of the device with serial " + ConsoleOutput::quoted (options.get ("--serial")) + " is "
                                + (options.has ("--pending") ? "waiting to be sent from " : "recorded in ") + where + "."
                          : what + where + ".");
    }

    for (const auto& row : rows)
    {
        const auto& e = row.entry;

        // An interruption is shouted until its device has been written successfully again.
        const auto outcome = e.interrupted ? juce::String (e.writtenAgain ? "interrupted" : "INTERRUPTED")
                                           : (row.notFinished ? juce::String ("not finished") : e.outcome);
        output.text ((site ? "station " + ConsoleOutput::printable (row.station.substring (0, 8)) + "  host " + ConsoleOutput::printable (e.host) + "  "
                           : juce::String())
                     + UpdateHistory::localTime (e.started) + "  " + ConsoleOutput::printable (outcome).paddedRight (' ', 12)
                     + "  " + (e.interrupted ? ConsoleOutput::interruptedProgress (e)
                                                   + (e.writtenAgain ? juce::String (" (written again since)") : juce::String())
                                             : juce::String (e.blocksWritten) + "/" + juce::String (e.blocks) + " blocks"
                                                   + (row.notFinished ? juce::String ("; its end has not reached the site") : juce::String()))
                     + "  " + ConsoleOutput::printable (e.manufacturer) + " " + ConsoleOutput::printable (e.product)
                     + " (" + ConsoleOutput::printable (e.deviceIds) + ")  serial " + ConsoleOutput::quoted (e.serial)
                     + "  " + ConsoleOutput::printable (e.versionBefore.isNotEmpty() ? e.versionBefore : juce::String ("?"))
                     + " -> " + ConsoleOutput::printable (e.imageVersion)
                     + "  sha256 " + ConsoleOutput::printable (e.imageSha256)
                     + (e.signerKeyId.isNotEmpty() ? "  signed by " + ConsoleOutput::printable (e.signerKeyId) : juce::String())
                     + "  " + ConsoleOutput::printable (e.frontEnd));
    }

    return output.finalStatus (ExitCode::success);
}
