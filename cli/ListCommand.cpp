/*
 * Lists the attached HID devices, one line or one JSON entry for each, and joins three sources:
 * the scan itself, the versions the devices report and the update history. The devices are found
 * first, then the ones that may be asked are queried in one call, then the history is read, and
 * only after that is anything listed. Versions are matched to devices by index, so the arrays must
 * stay in step. Trouble with the history costs only the notes on interrupted updates, not the
 * listing.
 */
#include "cli/ListCommand.h"

#include "cli/CommandOptions.h"
#include "cli/ConsoleOutput.h"
#include "devices/DeviceSearch.h"
#include "devices/DeviceFilter.h"
#include "engine/ExitCode.h"
#include "engine/UpdateSession.h"
#include "history/UpdateHistory.h"

namespace
{
    // Expects an entry that was really found (id other than 0); the callers test that first.
    juce::String describeInterrupted (const UpdateHistory::Entry& e)
    {
        return "interrupted update to version " + ConsoleOutput::printable (e.imageVersion) + " on "
               + UpdateHistory::localTime (e.started) + ": " + ConsoleOutput::interruptedProgress (e)
               + "; write it again";
    }
}

CommandHelp ListCommand::help()
{
    // The text names the first two rows of servedDevices by index, so the table needs at least
    // two, and a further row would not show up here until this text is extended.
    return { "list", "list [--all] [-j|--json] [--history PATH|--no-history]",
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
               "Without a device, standard output stays empty." };
}

int ListCommand::run (const juce::ArgumentList& args)
{
    using Value = CommandOptions::Value;
    CommandOptions options (args, { { "--all", Value::none }, { "--json", Value::none, "-j" },
                                    { "--history", Value::required }, { "--no-history", Value::none } });

    if (options.getError().isNotEmpty())
        return CommandOptions::usageError (options.getError());

    if (! options.getPlainArguments().isEmpty())
        return CommandOptions::usageError ("list takes no arguments");

    if (options.has ("--history") && options.has ("--no-history"))
        return CommandOptions::usageError ("--history and --no-history contradict each other");

    ConsoleOutput output (options.has ("--json"));
    const bool all = options.has ("--all");
    HidDeviceScanner scanner;
    const auto devices = DeviceSearch::listDevices (scanner, all);

    // Asked by the engine's rule: a device in its update mode tells its version; asking
    // every HID interface of the system would send other devices a report they do not know.
    juce::StringArray pathsToAsk;

    // A device that is not to be asked gets an empty path instead of being skipped, which keeps
    // versions[i] belonging to devices[i]. With three devices of which only the second is in its
    // update mode, the list is "", its path, "".
    for (const auto& d : devices)
        pathsToAsk.add (UpdateSession::asksVersionOf (d, nullptr) ? d.path : juce::String());

    const auto versions = scanner.readDeviceVersions (pathsToAsk);

    // Devices whose last update was interrupted, as the record knows them; looking never
    // changes the record, and one that cannot be read is said once.
    juce::Array<UpdateHistory::Entry> interrupted;

    // Without devices there is nothing to match, so the history is not opened and cannot cause a
    // note either.
    if (! devices.isEmpty())
    {
        juce::String problem;
        interrupted = UpdateHistory::readInterruptedUpdates (options.historyFile(), problem);

        if (problem.isNotEmpty())
            output.error ("Note: interrupted updates are not shown: " + problem);
    }

    // Both output forms look up the history through this one lambda. An entry with id 0 means that
    // no interrupted update is known for the device.
    auto interruptedUpdateOf = [&] (const HidDeviceEntry& d) { return UpdateHistory::interruptedUpdateOf (d, interrupted); };

    if (output.isJson())
    {
        juce::Array<juce::var> list;

        for (int i = 0; i < devices.size(); ++i)
        {
            auto object = ConsoleOutput::deviceObject (devices.getReference (i));
            // The version is set for each device, and is empty if none was read, whereas
            // "interruptedUpdate" below is present only if there is one. Readers of the JSON must
            // therefore test for that key.
            object.getDynamicObject()->setProperty ("version", versions[i]);

            if (const auto e = interruptedUpdateOf (devices.getReference (i)); e.id != 0)
                object.getDynamicObject()->setProperty ("interruptedUpdate", ConsoleOutput::historyObject (e));

            list.add (object);
        }

        // Without a device this still prints an object, with an empty list, and returns before the
        // message meant for text output.
        output.jsonLine (ConsoleOutput::object ({ { "devices", list } }));
        return output.finalStatus (ExitCode::success);
    }

    // Standard output holds devices only, so that a script reading it gets nothing to parse.
    if (devices.isEmpty())
        output.error (all ? "No HID device is attached." : "No device the updater serves is attached.");

    for (int i = 0; i < devices.size(); ++i)
    {
        const auto& d = devices.getReference (i);
        // Missing values are printed as "-" for the port and the version, so the columns before
        // the optional note on an interrupted update keep their order. Text from the device passes
        // through printable() or quoted() before it reaches the terminal.
        output.text (ConsoleOutput::printable (d.path) + "  " + usbIdPairText (d.vendorId, d.productId)
                     + "  " + ConsoleOutput::quoted (d.manufacturer) + "  " + ConsoleOutput::quoted (d.product)
                     + "  serial " + ConsoleOutput::quoted (d.serialNumber)
                     + "  port " + (d.port.isNotEmpty() ? ConsoleOutput::printable (d.port) : juce::String ("-"))
                     + "  interface " + juce::String (d.interfaceNumber)
                     + "  usage page " + usbIdText (d.usagePage)
                     + "  version " + (versions[i].isNotEmpty() ? ConsoleOutput::printable (versions[i]) : juce::String ("-"))
                     + [&] { const auto e = interruptedUpdateOf (d); return e.id != 0 ? "  " + describeInterrupted (e) : juce::String(); }());
    }

    // Finding no device also counts as success, so a script has to look at the output, not at the
    // status, to tell.
    return output.finalStatus (ExitCode::success);
}
