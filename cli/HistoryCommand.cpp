/*
 * Lists recorded updates, taken either from the local history file or from the site record's
 * server, as text, CSV or JSON. run() first refuses options that contradict each other, then
 * gathers rows from the chosen source and prints them in a shared part at the end; only the local
 * JSON form is printed within its own branch. A source whose updates cannot be read ends the
 * command before any row is printed, while one with no matching update still counts as success.
 */
#include "cli/HistoryCommand.h"

#include "cli/CommandOptions.h"
#include "cli/ConsoleOutput.h"
#include "engine/ExitCode.h"
#include "history/LocalOutbox.h"
#include "history/SiteConnection.h"
#include "history/SiteRecord.h"
#include "history/UpdateHistory.h"

CommandHelp HistoryCommand::help()
{
    return { "history", "history [--serial SERIAL] [--limit N] [-j|--json|--csv] [--history PATH] [--pending]\n"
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
             "A site record that cannot be read ends with status 2." };
}

int HistoryCommand::run (const juce::ArgumentList& args)
{
    using Value = CommandOptions::Value;
    CommandOptions options (args, { { "--serial", Value::required }, { "--limit", Value::required },
                                    { "--json", Value::none, "-j" }, { "--csv", Value::none },
                                    { "--export", Value::required }, { "--history", Value::required },
                                    { "--pending", Value::none }, { "--site-record", Value::required },
                                    { "--since", Value::required }, { "--station", Value::required } });

    if (options.getError().isNotEmpty())
        return CommandOptions::usageError (options.getError());

    if (! options.getPlainArguments().isEmpty())
        return CommandOptions::usageError ("history takes no arguments");

    const auto limitText = options.get ("--limit");

    // At most nine digits keeps the number within an int: 999999999 fits, while ten digits could
    // pass 2147483647. containsOnly() refuses a sign but accepts an empty text, which then reads
    // as 0 and is refused like any other zero.
    if (options.has ("--limit") && (! limitText.containsOnly ("0123456789") || limitText.length() > 9 || limitText.getIntValue() <= 0))
        return CommandOptions::usageError ("--limit takes a whole number above 0");

    if (options.has ("--export") && options.get ("--export") != "csv")
        return CommandOptions::usageError ("--export takes csv");

    // --export has csv as its one value, so from here on both spellings are a single flag, and the
    // clash with --json is tested once for the two.
    const bool csv = options.has ("--csv") || options.has ("--export");
    const bool site = options.has ("--site-record");

    if (csv && options.has ("--json"))
        return CommandOptions::usageError ("--csv and --json contradict each other");

    // The two sources take different filters. One that belongs to the other source is refused
    // instead of ignored, since a list that only looked filtered would mislead its reader.
    if (! site && (options.has ("--since") || options.has ("--station")))
        return CommandOptions::usageError ("--since and --station read the site record: give --site-record CONNINFO");

    if (site && (options.has ("--history") || options.has ("--pending")))
        return CommandOptions::usageError ("--site-record reads the site record, not a local one: it does not go with --history or --pending");

    ConsoleOutput output (options.has ("--json"));
    juce::Array<SiteRecord::Row> rows;
    juce::String where;     // where the rows come from, as messages name it
    juce::String station;   // the local record's station, when it has one

    if (site)
    {
        where = "the site record";
        const auto conninfo = options.get ("--site-record");

        // Checked before connecting, so a string that fails here is reported as a usage error and
        // not as a site record that cannot be read.
        if (const auto why = SiteConnection::checkConnectionString (conninfo); why.isNotEmpty())
            return CommandOptions::usageError (why);

        // The record is built on this connection, so the connection is declared first: locals are
        // destroyed in reverse order, and it then outlives the record.
        SiteConnection connection;
        SiteRecord record (connection);
        SiteRecord::Query query;
        query.serial = options.get ("--serial");
        query.since = options.get ("--since");
        // Lower case first, because the test below admits only 0-9 and a-f: "3FA9" passes as
        // "3fa9". An empty value needs its own test there, since containsOnly() is true for an
        // empty text.
        query.station = options.get ("--station").toLowerCase();
        query.limit = limitText.getIntValue();

        if (options.has ("--station") && (query.station.isEmpty() || ! query.station.containsOnly ("0123456789abcdef")))
            return CommandOptions::usageError ("--station takes a station's ID, or the start of it, as history shows it");

        juce::StringArray stations;
        const auto connected = connection.connect (conninfo);

        // Said before the result is looked at, so that the warning appears also when the
        // connection failed.
        if (connection.getWarning().isNotEmpty())
            output.error ("vyn-dfu: note: " + connection.getWarning() + ".");

        // Evaluated left to right: without a connection nothing is searched or read, and the
        // station search runs only when --station was given. The rows are already read when the
        // stations are counted below; with several matches they are dropped.
        if (! connected || (query.station.isNotEmpty() && ! record.findStations (query.station, stations))
            || ! record.read (query, rows))
        {
            output.failure (ExitCode::usageError, "siteRecordUnreadable", "vyn-dfu: the site record cannot be read: " + ConsoleOutput::printable (record.getError()));
            return ExitCode::usageError;
        }

        // The start of an ID names one station, or it names none.
        if (stations.size() > 1)
            return CommandOptions::usageError ("--station " + query.station + " is the start of the IDs of several stations ("
                               + stations.joinIntoString (", ") + "): give more of it");

        if (const auto note = record.getReadNote(); note.isNotEmpty())
            output.error ("vyn-dfu: note: " + note + ".");
    }
    else
    {
        // A file that does not exist is no error: both readers are skipped, the rows stay empty
        // and the output shows that nothing is recorded.
        const auto file = options.historyFile();
        where = ConsoleOutput::printable (file.getFullPathName());

        // Looking must not create, change or move the record: it is opened read-only.
        if (file.exists())
        {
            LocalOutbox outbox (file);

            // Without --pending the outbox is wanted only for the station's ID, so failing to open
            // it leaves station empty and the list goes on. With --pending the outbox is the
            // source itself, and its error ends the command.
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

                // Serial and limit are applied here, serial first, so the limit counts matching
                // updates: with --limit 2 the third match is left out. An entry's own station goes
                // before the outbox's, which fills in only where the entry has none.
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

                // Asked after list(), so that a problem met while reading is caught as well; rows
                // gathered so far are then dropped unprinted.
                if (const auto problem = record.getProblem(); problem.isNotEmpty())
                {
                    output.failure (ExitCode::usageError, "historyUnreadable", "vyn-dfu: " + problem);
                    return ExitCode::usageError;
                }
            }
        }

        // Here file and station stand once at the top, and the list's key tells pending updates
        // from recorded ones. Returning from this branch leaves the JSON part below to the site
        // record, whose updates can come from many stations.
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
            // The object is made from the entry alone, so the row's station is added to it.
            // notFinished is set only when true: a reader must take its absence as false.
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
        // The header goes out even when there are no rows, so an empty result is still a CSV
        // table; the message about finding nothing further down is not reached.
        output.csvLine (ConsoleOutput::historyCsvHeader());

        for (const auto& row : rows)
            output.csvLine (ConsoleOutput::historyCsvFields (row.entry, row.station));

        return output.finalStatus (ExitCode::success);
    }

    // Finding nothing is told as a message, not handled as a failure: the loop below has no rows
    // to print and the success status is passed on as usual.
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
        // A site line starts with the first 8 digits of the station's ID, which --station accepts,
        // and the host; a local line starts with the time. The outcome is padded to 12 columns,
        // the length of "not finished". An interrupted update shows interruptedProgress() in place
        // of a plain "120/512 blocks", and interrupted goes before notFinished when both are set.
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
