/*
 * Reads the command line of "vyn-dfu flash" into one FlashOptions value and holds the help text
 * that describes it. CommandOptions splits the arguments by a table of known options; read then
 * refuses combinations that make no sense, loads the trusted keys, checks the values and fills the
 * result last. The first problem found ends the reading with a single message, so the order of the
 * checks decides which one a user sees. Whether the image, the signature file or a device exists
 * is not looked at here; FlashCommand does that with the finished options.
 */
#include "cli/FlashOptions.h"

#include "cli/CommandOptions.h"
#include "history/SiteConnection.h"

// The text is written by hand and nothing ties it to the table in read or to the engine's rules.
// An option added, renamed or given another limit must be changed in both places, in the usage
// lines as well as in the long description.
CommandHelp FlashOptions::help()
{
    return { "flash", "flash FILE [-d|--device PATH]... [--serial SERIAL]... [--port PORT]... [--all]\n"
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
             "of a selector value that found nothing (1-5); else 7 when nothing was written; else 0." };
}

// On failure it returns false with the message in usageError and leaves result as it was;
// FlashCommand::run then ends with a usage error before any command object exists. On success
// usageError is not touched.
bool FlashOptions::read (const juce::ArgumentList& args, FlashOptions& result, juce::String& usageError)
{
    // Sets the message and returns false, so that each check below can leave with one return
    // statement.
    const auto fail = [&usageError] (const juce::String& message)
    {
        usageError = message;
        return false;
    };

    using Value = CommandOptions::Value;
    // Each entry gives the name, whether a value follows, the short form (nullptr for none) and
    // whether the option may be repeated. Only the device selectors and --trusted-key are
    // repeatable. --wait has an optional value, which counts only when joined with an equals sign.
    CommandOptions options (args, { { "--device", Value::required, "-d", true }, { "--serial", Value::required, nullptr, true },
                                    { "--port", Value::required, nullptr, true }, { "--wait", Value::optional, "-w" },
                                    { "--repeat", Value::none }, { "--check", Value::none }, { "--all", Value::none },
                                    { "--yes", Value::none, "-y" }, { "--force", Value::none, "-f" },
                                    { "--json", Value::none, "-j" }, { "--quiet", Value::none, "-q" },
                                    { "--verbose", Value::none, "-v" }, { "--sha256", Value::required },
                                    { "--history", Value::required }, { "--no-history", Value::none },
                                    { "--site-record", Value::required },
                                    { "--trusted-key", Value::required, nullptr, true }, { "--signature", Value::required } });

    // The parser's own errors come first, since the checks below rely on arguments that were split
    // properly.
    if (options.getError().isNotEmpty())
        return fail (options.getError());

    const auto& plain = options.getPlainArguments();

    // "flash --wait 5 fw.bin" leaves two plain arguments, "5" and "fw.bin", and bare --wait has no
    // value. The first argument made of digits is then named in a hint, --wait=5, instead of the
    // general message. The test for empty is needed because containsOnly is true for an empty
    // string.
    if (plain.size() != 1)
    {
        // "--wait 5 FILE": the seconds belong after an equals sign.
        if (options.has ("--wait") && options.get ("--wait").isEmpty())
            for (const auto& argument : plain)
                if (argument.isNotEmpty() && argument.containsOnly ("0123456789"))
                    return fail ("--wait takes its seconds after an equals sign: --wait=" + argument);

        return fail ("flash needs exactly one FILE");
    }

    // --repeat implies waiting for one device after another, so the two cannot be combined even
    // when --wait itself was not typed.
    if (options.has ("--check") && options.has ("--repeat"))
        return fail ("--check writes nothing, so no device is waited for after it: it does not go with --repeat");

    if (options.has ("--quiet") && options.has ("--verbose"))
        return fail ("--quiet and --verbose contradict each other");

    if (options.has ("--history") && options.has ("--no-history"))
        return fail ("--history and --no-history contradict each other");

    // The site record is sent from the local record's outbox: without one there is nothing to send.
    if (options.has ("--site-record") && options.has ("--no-history"))
        return fail ("--site-record sends the rows of the local record: it does not go with --no-history");

    // A lone "-" stands for standard input in the FILE argument, and that stream can be read for
    // one purpose only.
    if (options.get ("--signature") == "-")
        return fail ("--signature takes a file: standard input can hold the image only");

    TrustedKeys trustedKeys;

    // A problem with the keys must end the command here. If it went on with an empty set,
    // FlashCommand::loadImage would find no keys configured and would not ask for a signature at
    // all.
    if (juce::String why; ! options.readTrustedKeys (trustedKeys, why))
        return fail (why);

    // Lower case first, so that a sum typed in capitals is accepted by the digit test and later
    // shown in the same form as the computed one.
    const auto expectedSha256 = options.get ("--sha256").toLowerCase();

    // The test for the option itself separates two empty strings: without --sha256 an empty value
    // passes and no sum is asked for, while --sha256 with an empty value has length 0, not 64, and
    // is refused.
    if (options.has ("--sha256") && (expectedSha256.length() != 64 || ! expectedSha256.containsOnly ("0123456789abcdef")))
        return fail ("--sha256 takes the 64 hex digits sha256sum prints");

    // The values are gathered in a local object and copied to result at the very end, because the
    // check of the seconds below can still fail.
    FlashOptions flashOptions;
    flashOptions.fileArgument = plain[0];
    flashOptions.devicePaths = options.getAll ("--device");
    flashOptions.serials = options.getAll ("--serial");
    flashOptions.ports = options.getAll ("--port");
    flashOptions.all = options.has ("--all");
    flashOptions.repeat = options.has ("--repeat");
    // A station waits by nature, so --repeat switches waiting on by itself. Code that reads the
    // options can then test wait alone.
    flashOptions.wait = options.has ("--wait") || flashOptions.repeat;
    flashOptions.check = options.has ("--check");
    flashOptions.yes = options.has ("--yes");
    flashOptions.force = options.has ("--force");
    flashOptions.sha256 = expectedSha256;
    flashOptions.historyFile = options.historyFile();
    flashOptions.trustedKeys = trustedKeys;
    flashOptions.signatureArgument = options.get ("--signature");
    // The option wins over the environment variable, which is read only when the option is absent.
    // With neither, the string is empty.
    flashOptions.siteRecord = options.has ("--site-record") ? options.get ("--site-record")
                                                            : juce::SystemStats::getEnvironmentVariable (SiteConnection::environmentVariable, {});

    // Empty both without --wait and with a bare --wait; in either case waitSeconds keeps its
    // default and only the wait flag tells the two apart.
    const auto seconds = options.get ("--wait");

    if (seconds.isNotEmpty())
    {
        // The digit test rules out signs and fractions, and the limit of six digits keeps the
        // number well inside an int. So "090" gives 90, "000" is refused as 0, and "1000000" is
        // refused for its length.
        if (! seconds.containsOnly ("0123456789") || seconds.length() > 6 || seconds.getIntValue() <= 0)
            return fail ("--wait=SECONDS takes a whole number of seconds from 1 to 999999");

        flashOptions.waitSeconds = seconds.getIntValue();
    }

    flashOptions.json = options.has ("--json");
    flashOptions.quiet = options.has ("--quiet");
    flashOptions.verbose = options.has ("--verbose");
    // Reached only when every check has passed, so a caller never sees options that are half
    // filled.
    result = flashOptions;
    return true;
}
