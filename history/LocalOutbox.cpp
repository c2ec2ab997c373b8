#include "history/LocalOutbox.h"

#include "history/EntryColumns.h"

#include <fstream>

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

    if (! db.open (file, false))
        return false;

    // The local record makes its table with its first row.
    if (! db.has ("updates"))
    {
        error = "the local record holds no update yet";
        db.close();
        return false;
    }

    if (db.has ("site_outbox") && db.has ("site_outbox_on_update") && db.has ("site_station"))
    {
        hasOutbox = true;

        if (readStationId() && stationId.isNotEmpty())
            return true;
    }

    // Created at once with the rows recorded so far, so that none is written in between
    // and left out.
    const bool created = db.execute ("BEGIN IMMEDIATE")
        && db.execute ("CREATE TABLE IF NOT EXISTS site_station (one INTEGER PRIMARY KEY CHECK (one = 1), id TEXT NOT NULL)")
        && db.execute ("INSERT OR IGNORE INTO site_station (one, id) VALUES (1, ?1)", { newStationId() })
        && (db.has ("site_outbox")
                || (db.execute ("CREATE TABLE site_outbox (update_id INTEGER PRIMARY KEY, revision INTEGER NOT NULL)")
                    && db.execute ("INSERT INTO site_outbox (update_id, revision) SELECT id, 1 FROM updates")))
        && db.execute ((juce::String ("CREATE TRIGGER IF NOT EXISTS site_outbox_on_insert AFTER INSERT ON updates") + enqueue).toRawUTF8())
        && db.execute ((juce::String ("CREATE TRIGGER IF NOT EXISTS site_outbox_on_update AFTER UPDATE ON updates") + enqueue).toRawUTF8())
        && db.execute ("COMMIT");

    if (! created)
    {
        const auto why = db.getError();
        db.execute ("ROLLBACK");
        error = why;
        db.close();
        return false;
    }

    hasOutbox = true;
    return readStationId();
}

bool LocalOutbox::openForReading()
{
    close();
    error.clear();

    if (! db.open (file, true))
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

    // The row and its revision are read together, in one statement's snapshot.
    if (! hasOutbox
        || ! db.execute (("SELECT o.revision, " + localEntryColumns ("u.")
                          + " FROM site_outbox o JOIN updates u ON u.id = o.update_id ORDER BY o.update_id LIMIT ?1").toRawUTF8(),
                         { limit > 0 ? (juce::int64) limit : (juce::int64) -1 }, &rows))
        return result;

    for (const auto& r : rows)
    {
        Pending p;
        p.revision = r[0].getLargeIntValue();
        p.entry = entryFromColumns (r, 1);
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
