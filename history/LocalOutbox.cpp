#include "history/LocalOutbox.h"

#include "history/EntryColumns.h"

#include <fstream>
#include <iterator>
#include <string>

namespace
{
    /** 16 bytes of the system's random source as hex: two stations made in the same
        millisecond still differ.
    */
    juce::String newStationId()
    {
        std::ifstream random ("/dev/urandom", std::ios::binary);
        unsigned char bytes[16] {};
        random.read (reinterpret_cast<char*> (bytes), sizeof (bytes));

        if (! random)
        {
            const auto uuid = juce::Uuid();
            std::memcpy (bytes, uuid.getRawData(), sizeof (bytes));
        }

        return juce::String::toHexString (bytes, (int) sizeof (bytes), 0);
    }

    // A row enters the outbox, or has its revision raised, in its own write's transaction.
    constexpr const char* enqueue =
        " BEGIN INSERT OR REPLACE INTO site_outbox (update_id, revision)"
        " VALUES (new.id, coalesce ((SELECT revision FROM site_outbox WHERE update_id = new.id), 0) + 1); END";

    // The station that recorded a row: a former one of this record (a copy made on another
    // machine) for the rows before it moved, else this one.
    constexpr const char* stationOfRow =
        "coalesce ((SELECT f.id FROM site_former_stations f WHERE f.until_id > u.id ORDER BY f.until_id LIMIT 1),"
        " (SELECT id FROM site_station))";

    // The first row this station recorded itself.
    constexpr const char* firstOwnRow = "coalesce ((SELECT max (until_id) FROM site_former_stations), 0)";

    juce::String readSmallFile (const juce::String& path)
    {
        std::ifstream in (path.toStdString());
        std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
        return juce::String::fromUTF8 (text.data(), (int) text.size()).trim();
    }
}

juce::String LocalOutbox::thisMachine()
{
    const auto chosen = juce::SystemStats::getEnvironmentVariable (machineIdVariable, {});
    const auto machineId = readSmallFile (chosen.isNotEmpty() ? chosen : juce::String ("/etc/machine-id"));
    return machineId.substring (0, 64) + " " + juce::SystemStats::getComputerName();
}

LocalOutbox::LocalOutbox (const juce::File& localRecord)
    : file (localRecord)
{
}

LocalOutbox::~LocalOutbox()
{
    close();
}

void LocalOutbox::close()
{
    db.close();
    hasOutbox = false;
    stationId.clear();
    note.clear();
}

bool LocalOutbox::readStationId()
{
    SqliteConnection::Rows rows;

    if (! db.execute ("SELECT id FROM site_station", {}, &rows))
        return false;

    stationId = rows.empty() ? juce::String() : rows[0][0];
    return true;
}

bool LocalOutbox::openForSending()
{
    close();
    error.clear();

    if (! db.open (file, SqliteConnection::Mode::readWrite))
        return false;

    // The local record makes its table with its first row.
    if (! db.has ("updates"))
    {
        error = "the local record holds no update yet";
        db.close();
        return false;
    }

    auto created = [this]
    {
        return db.has ("site_outbox") && db.has ("site_outbox_on_update") && db.has ("site_station")
               && db.has ("site_former_stations") && db.has ("site_interrupted");
    };

    // Created at once with the rows recorded so far, so that none is written in between
    // and left out. The station's machine is kept by followMachine(); a record of an earlier
    // version, without it, is taken to be on its station's machine.
    if (! created()
        && ! (db.execute ("BEGIN IMMEDIATE")
              && db.execute ("CREATE TABLE IF NOT EXISTS site_station (one INTEGER PRIMARY KEY CHECK (one = 1), id TEXT NOT NULL,"
                             " machine TEXT)")
              && db.execute ("INSERT OR IGNORE INTO site_station (one, id) VALUES (1, ?1)", { newStationId() })
              && db.execute ("CREATE TABLE IF NOT EXISTS site_former_stations (id TEXT NOT NULL, until_id INTEGER NOT NULL)")
              && db.execute ("CREATE TABLE IF NOT EXISTS site_interrupted (update_id INTEGER PRIMARY KEY)")
              && (db.has ("site_outbox")
                      || (db.execute ("CREATE TABLE site_outbox (update_id INTEGER PRIMARY KEY, revision INTEGER NOT NULL)")
                          && db.execute ("INSERT INTO site_outbox (update_id, revision) SELECT id, 1 FROM updates")))
              && db.execute ((juce::String ("CREATE TRIGGER IF NOT EXISTS site_outbox_on_insert AFTER INSERT ON updates") + enqueue).toRawUTF8())
              && db.execute ((juce::String ("CREATE TRIGGER IF NOT EXISTS site_outbox_on_update AFTER UPDATE ON updates") + enqueue).toRawUTF8())
              && db.execute ("COMMIT")))
    {
        const auto why = db.getError();
        db.execute ("ROLLBACK");
        error = why;
        db.close();
        return false;
    }

    hasOutbox = true;

    if (! followMachine() || ! queueInterruptedRows() || ! readStationId())
    {
        if (error.isEmpty())
            error = db.getError();

        db.close();
        hasOutbox = false;
        return false;
    }

    return true;
}

bool LocalOutbox::followMachine()
{
    return followMachine (db, file, note, error);
}

bool LocalOutbox::followMachine (SqliteConnection& db, const juce::File& file, juce::String& note, juce::String& error)
{
    const auto machine = thisMachine();
    SqliteConnection::Rows rows;

    if (! db.execute ("SELECT id, machine FROM site_station", {}, &rows))
    {
        // A record of an earlier version: the column is added (by one sender; another may
        // have done it meanwhile), and the machine kept below.
        db.execute ("ALTER TABLE site_station ADD COLUMN machine TEXT");
        rows.clear();

        if (! db.execute ("SELECT id, machine FROM site_station", {}, &rows))
        {
            error = db.getError();
            return false;
        }
    }

    if (rows.empty() || rows[0][1] == machine)
        return true;

    if (! db.execute ("BEGIN IMMEDIATE"))
    {
        error = db.getError();
        return false;
    }

    // Read again under the write lock: another program may have done it meanwhile.
    rows.clear();
    bool done = db.execute ("SELECT id, machine FROM site_station", {}, &rows) && ! rows.empty();

    if (done && rows[0][1].isEmpty())
    {
        done = db.execute ("UPDATE site_station SET machine = ?1", { machine });
    }
    else if (done && rows[0][1] != machine)
    {
        // Every row so far is the other machine's: a writer asks before its first row here.
        const auto newId = newStationId();
        done = db.execute ("INSERT INTO site_former_stations (id, until_id) SELECT ?1, coalesce (max (id), 0) + 1 FROM updates",
                           { rows[0][0] })
            && db.execute ("UPDATE site_station SET id = ?1, machine = ?2", { newId, machine });

        note = "the local record " + file.getFullPathName() + " was kept by station " + rows[0][0].substring (0, 8)
               + " on another machine; this machine is a station of its own, " + newId.substring (0, 8)
               + ", and the rows recorded before stay the other station's";
    }

    if (done && db.execute ("COMMIT"))
        return true;

    error = db.getError();
    db.execute ("ROLLBACK");
    note.clear();
    return false;
}

bool LocalOutbox::queueInterruptedRows()
{
    SqliteConnection::Rows rows;

    if (! db.execute ((juce::String ("SELECT id, pid, boot_id, process_start FROM updates WHERE outcome = 'writing' AND id >= ")
                       + firstOwnRow + " AND id NOT IN (SELECT update_id FROM site_interrupted)").toRawUTF8(),
                      {}, &rows))
        return false;

    juce::Array<juce::int64> interrupted;

    for (const auto& r : rows)
        if (! UpdateHistory::isProcessRunning (r[1].getIntValue(), r[2], r[3].getLargeIntValue()))
            interrupted.add (r[0].getLargeIntValue());

    if (interrupted.isEmpty())
        return true;

    bool done = db.execute ("BEGIN IMMEDIATE");

    for (const auto id : interrupted)
        done = done
            && db.execute ("INSERT OR IGNORE INTO site_interrupted (update_id) VALUES (?1)", { id })
            && db.execute ("INSERT OR REPLACE INTO site_outbox (update_id, revision)"
                           " VALUES (?1, coalesce ((SELECT revision FROM site_outbox WHERE update_id = ?1), 0) + 1)", { id });

    if (done && db.execute ("COMMIT"))
        return true;

    error = db.getError();
    db.execute ("ROLLBACK");
    return false;
}

bool LocalOutbox::openForReading()
{
    close();
    error.clear();

    if (! db.open (file, SqliteConnection::Mode::readOnly))
        return false;

    hasOutbox = db.has ("site_outbox") && db.has ("updates");

    if (db.has ("site_station"))
        readStationId();

    return db.getError().isEmpty();
}

juce::Array<LocalOutbox::Pending> LocalOutbox::pending (int limit)
{
    juce::Array<Pending> result;
    SqliteConnection::Rows rows;

    // Records of earlier versions have neither the interrupted rows nor former stations.
    const bool marked = db.has ("site_interrupted") && db.has ("site_former_stations");
    const juce::String interruptedColumn = marked ? "EXISTS (SELECT 1 FROM site_interrupted i WHERE i.update_id = u.id)" : "0";
    const juce::String stationColumn = marked ? stationOfRow : "(SELECT id FROM site_station)";

    // The row and its revision are read together, in one statement's snapshot.
    if (! hasOutbox
        || ! db.execute (("SELECT o.revision, " + interruptedColumn + ", " + stationColumn + ", "
                          + localEntryColumns (db, "u.")
                          + " FROM site_outbox o JOIN updates u ON u.id = o.update_id ORDER BY o.update_id LIMIT ?1").toRawUTF8(),
                         { limit > 0 ? (juce::int64) limit : (juce::int64) -1 }, &rows))
        return result;

    for (const auto& r : rows)
    {
        Pending p;
        p.revision = r[0].getLargeIntValue();
        p.entry = entryFromColumns (r, 3);
        p.entry.interrupted = r[1].getIntValue() != 0 && p.entry.outcome == "writing";
        p.station = r[2];
        result.add (p);
    }

    return result;
}

int LocalOutbox::countPending()
{
    SqliteConnection::Rows rows;

    if (! hasOutbox || ! db.execute ("SELECT count(*) FROM site_outbox", {}, &rows) || rows.empty())
        return 0;

    return rows[0][0].getIntValue();
}

bool LocalOutbox::markSent (const Pending& row)
{
    return db.execute ("DELETE FROM site_outbox WHERE update_id = ?1 AND revision = ?2", { row.entry.id, row.revision });
}
