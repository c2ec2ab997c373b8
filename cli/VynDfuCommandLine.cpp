#include "cli/VynDfuCommandLine.h"

#include "cli/CommandOptions.h"
#include "cli/ConsoleOutput.h"
#include "firmware/ExitCode.h"
#include "cli/FlashCommand.h"
#include "devices/DeviceSearch.h"
#include "firmware/FirmwareFile.h"
#include "shell/LanguageSettings.h"
#include "shell/UpdaterLanguages.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <iostream>

namespace
{
    using Value = CommandOptions::Value;

    const char* const helpIntro =
        "vyn-dfu " VYN_UPDATER_VERSION ": writes firmware images into VYN devices in their update mode.\n"
        "\n"
        "Exit status: 0 success, 1 transfer failed, 2 usage error, 3 image refused,\n"
        "4 no matching device (or several without --device), 5 no permission to open the device,\n"
        "6 interrupted before anything was written.\n"
        "\n"
        "Commands (\"vyn-dfu COMMAND --help\" describes one):";

    /** The language codes --lang accepts, as the window's language menu offers them. */
    const juce::StringArray languageCodes { "en", "zh-CN", "zh-TW" };
}

//==============================================================================
VynDfuCommandLine::VynDfuCommandLine()
{
    app.addCommand ({ "list", "list [--all] [--json]",
                      "Lists the attached devices the updater serves",
                      "Shows each attached HID interface of the devices the updater serves (vendor:product\n"
                      + juce::String::formatted ("%04x:%04x and %04x:%04x", DeviceSearch::servedDevices[0].vendorId,
                                                 DeviceSearch::servedDevices[0].productId,
                                                 DeviceSearch::servedDevices[1].vendorId,
                                                 DeviceSearch::servedDevices[1].productId)
                      + "): path, vendor:product, manufacturer, product, serial number,\n"
                        "interface and usage page. --all lists every HID interface of the system.",
                      [this] (const juce::ArgumentList& args) { exitStatus = list (args); } });

    app.addCommand ({ "info", "info FILE [--lang en|zh-CN|zh-TW] [--json]",
                      "Describes a firmware image",
                      "Shows what the updater's window shows about the image (product, version and release\n"
                      "notes in the chosen language; by default the one of the window's settings, else the\n"
                      "system's), its target device, format version, payload size and blocks, finish wait,\n"
                      "and whether the file holds its whole payload.",
                      [this] (const juce::ArgumentList& args) { exitStatus = info (args); } });

    app.addCommand ({ "flash", "flash FILE [--device PATH] [--wait[=SECONDS]] [--repeat] [--yes] [--force] [--json]",
                      "Writes a firmware image into its device",
                      "Finds the device the image is for, as the window does, shows the device's and the\n"
                      "image's versions and writes the image, showing its progress.\n"
                      "  --device PATH    write into this device (needed when several match)\n"
                      "  --wait[=SECONDS] wait for the device to be plugged in (at most SECONDS)\n"
                      "  --repeat         after each update wait for the next device (production line);\n"
                      "                   ends with Ctrl+C\n"
                      "  --yes            do not ask before writing (never asked without a terminal)\n"
                      "  --force          write even when the device already runs the image's version\n"
                      "  --json           one JSON object per line: device, start, progress, finish or fail\n"
                      "While the image is written, Ctrl+C, SIGTERM and SIGHUP do not stop the transfer:\n"
                      "the update finishes first and its outcome is the exit status.",
                      [this] (const juce::ArgumentList& args) { exitStatus = flash (args); } });

    app.addVersionCommand ("--version", "vyn-dfu " VYN_UPDATER_VERSION);
    app.addHelpCommand ("--help|-h|help", helpIntro, false);
}

int VynDfuCommandLine::run (int argc, char* argv[])
{
    return run (juce::ArgumentList (argc, argv));
}

int VynDfuCommandLine::run (const juce::ArgumentList& args)
{
    // A reader that goes away (vyn-dfu flash ... | head) must not end the process in the
    // middle of a transfer; a failed write to the output is simply lost.
    std::signal (SIGPIPE, SIG_IGN);

    // A message loop without any window: device events, the write thread's events and
    // signals arrive on it.
    juce::ScopedJuceInitialiser_GUI messageLoop;
    VynDfuCommandLine commandLine;
    return commandLine.dispatch (args);
}

int VynDfuCommandLine::dispatch (const juce::ArgumentList& args)
{
    if (args.size() == 0)
    {
        std::cerr << helpIntro << std::endl;
        app.printCommandList (args);
        return ExitCode::usageError;
    }

    const auto* command = app.findCommand (args, true);

    if (command == nullptr)
        return usageError ("unknown command \"" + args[0].text + "\"");

    // "vyn-dfu flash --help" describes the command instead of running it.
    if (args.size() > 1 && args.containsOption ("--help|-h") && ! (args[0] == "--help|-h|help"))
    {
        app.printCommandDetails (args, *command);
        return ExitCode::success;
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
    CommandOptions options (args, { { "--all", Value::none }, { "--json", Value::none } });

    if (options.getError().isNotEmpty())
        return usageError (options.getError());

    if (! options.getPlainArguments().isEmpty())
        return usageError ("list takes no arguments");

    ConsoleOutput output (options.has ("--json"));
    HidDeviceScanner scanner;
    const auto devices = DeviceSearch::listDevices (scanner, options.has ("--all"));

    if (output.isJson())
    {
        juce::Array<juce::var> list;

        for (const auto& d : devices)
            list.add (ConsoleOutput::deviceObject (d));

        output.jsonLine (ConsoleOutput::object ({ { "devices", list } }));
        return ExitCode::success;
    }

    if (devices.isEmpty())
    {
        output.text (options.has ("--all") ? "No HID device is attached." : "No device the updater serves is attached.");
        return ExitCode::success;
    }

    for (const auto& d : devices)
    {
        output.text (d.path + "  " + ConsoleOutput::hexId (d.vendorId) + ":" + ConsoleOutput::hexId (d.productId)
                     + "  \"" + d.manufacturer + "\"  \"" + d.product + "\"  serial \"" + d.serialNumber + "\""
                     + "  interface " + juce::String (d.interfaceNumber)
                     + "  usage page " + ConsoleOutput::hexId (d.usagePage));
    }

    return ExitCode::success;
}

//==============================================================================
int VynDfuCommandLine::info (const juce::ArgumentList& args)
{
    CommandOptions options (args, { { "--lang", Value::required }, { "--json", Value::none } });

    if (options.getError().isNotEmpty())
        return usageError (options.getError());

    if (options.getPlainArguments().size() != 1)
        return usageError ("info needs exactly one FILE");

    auto code = options.get ("--lang");

    if (options.has ("--lang") && ! languageCodes.contains (code))
        return usageError ("--lang takes " + languageCodes.joinIntoString (", "));

    // The window's setting is read, never written: the tool leaves no files behind.
    if (code.isEmpty())
        code = LanguageSettings::readLanguageCode (LanguageSettings::settingsSubFolder, LanguageSettings::settingsFileName);

    const auto language = LanguageSettings::findLanguageIn (getUpdaterLanguages(), code);
    LanguageSettings::installTranslations (language);

    ConsoleOutput output (options.has ("--json"));
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (options.getPlainArguments()[0]);

    if (! file.existsAsFile())
    {
        output.error ("No such file: " + file.getFullPathName());
        return ExitCode::usageError;
    }

    FirmwareFile image;

    if (! image.load (file.getFullPathName()))
    {
        output.error (file.getFullPathName() + " is not a firmware image (no valid \"" + FirmwareHeader::magicText + "\" header).");
        output.jsonLine (ConsoleOutput::object ({ { "file", file.getFullPathName() }, { "valid", false } }));
        return ExitCode::imageRefused;
    }

    const auto& header = image.getHeader();
    const auto blocks = (juce::int64) header.blockCount();
    const auto complete = header.isCompleteIn (file.getSize());
    const auto targetIds = ConsoleOutput::hexId (header.effectiveVendorId()) + ":" + ConsoleOutput::hexId (header.effectiveProductId());
    const auto description = image.getDescription();

    if (output.isJson())
    {
        output.jsonLine (ConsoleOutput::object ({
            { "file", file.getFullPathName() },
            { "valid", true },
            { "language", language.localeCodes.upToFirstOccurrenceOf ("|", false, false).isNotEmpty()
                              ? language.localeCodes.upToFirstOccurrenceOf ("|", false, false) : juce::String ("en") },
            { "product", header.productName() },
            { "manufacturer", header.manufacturerName() },
            { "version", header.versionText() },
            { "releaseNotes", description.fromFirstOccurrenceOf ("\n\n", false, false) },
            { "description", description },
            { "vendorId", ConsoleOutput::hexId (header.effectiveVendorId()) },
            { "productId", ConsoleOutput::hexId (header.effectiveProductId()) },
            { "formatVersion", (int) header.formatVersion() },
            { "payloadBytes", (juce::int64) header.payloadLength() },
            { "blocks", blocks },
            { "blockSize", FirmwareReportLayout::blockSize },
            { "finishWaitSeconds", (int) juce::jmax (0, image.getOptions().finishWaitSeconds()) },
            { "complete", complete } }));
        return ExitCode::success;
    }

    output.text (description);
    output.text ("");
    output.text ("Target device:   " + targetIds
                 + (header.vendorId() == 0 || header.productId() == 0 ? juce::String (" (default IDs)") : juce::String())
                 + (header.manufacturerName().isNotEmpty() || header.productName().isNotEmpty()
                        ? ", manufacturer \"" + header.manufacturerName() + "\", product \"" + header.productName() + "\""
                        : juce::String (", any names")));
    output.text ("Format version:  " + juce::String ((int) header.formatVersion()));
    output.text ("Payload:         " + juce::String ((juce::int64) header.payloadLength()) + " bytes, "
                 + juce::String (blocks) + " blocks of " + juce::String (FirmwareReportLayout::blockSize) + " bytes");
    output.text ("Finish wait:     " + juce::String (juce::jmax (0, image.getOptions().finishWaitSeconds())) + " s");
    output.text ("Complete:        " + juce::String (complete ? "yes" : "no: the file ends before its payload does"));
    return ExitCode::success;
}

//==============================================================================
int VynDfuCommandLine::flash (const juce::ArgumentList& args)
{
    CommandOptions options (args, { { "--device", Value::required }, { "--wait", Value::optional },
                                    { "--repeat", Value::none }, { "--yes", Value::none },
                                    { "--force", Value::none }, { "--json", Value::none } });

    if (options.getError().isNotEmpty())
        return usageError (options.getError());

    if (options.getPlainArguments().size() != 1)
        return usageError ("flash needs exactly one FILE");

    FlashCommand::Options flashOptions;
    flashOptions.file = juce::File::getCurrentWorkingDirectory().getChildFile (options.getPlainArguments()[0]);
    flashOptions.devicePath = options.get ("--device");
    flashOptions.repeat = options.has ("--repeat");
    flashOptions.wait = options.has ("--wait") || flashOptions.repeat;
    flashOptions.yes = options.has ("--yes");
    flashOptions.force = options.has ("--force");

    const auto seconds = options.get ("--wait");

    if (seconds.isNotEmpty())
    {
        if (! seconds.containsOnly ("0123456789") || seconds.length() > 6 || seconds.getIntValue() <= 0)
            return usageError ("--wait=SECONDS takes a whole number of seconds above 0");

        flashOptions.waitSeconds = seconds.getIntValue();
    }

    ConsoleOutput output (options.has ("--json"));
    FlashCommand command (flashOptions, output);
    return command.run();
}
