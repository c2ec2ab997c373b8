/*
 * Turns update entries into SQL on a borrowed connection and turns the rows that come back into
 * entries again. A sender calls createSchema() once per connection and then store() for each row,
 * since store() expects the table and its later columns to exist. findStations() and read() also
 * work on a database without the table and then find nothing. Each of these calls clears the error
 * first, so getError() speaks of the last one only. The column order is shared by the column list,
 * the values store() binds and the positions read() picks out, so they must change together.
 */
#include "history/SiteRecord.h"

#include "history/EntryColumns.h"

namespace
{
    // The local record's columns (UpdateHistory), with "user" named user_name, which
    // PostgreSQL reserves, and times as timestamptz.
    constexpr const char* storedColumns =
        "started, ended, host, user_name, front_end, program_version, device_ids, manufacturer, product, serial, "
        "path, version_before, image_path, image_product, image_version, image_sha256, payload_bytes, blocks, "
        "blocks_written, outcome, duration_ms, pid, boot_id, process_start, signer_key_id";

    // Times read back exactly as the local record writes them.
    constexpr const char* utcText = "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'";

    /** A key for pg_advisory_xact_lock: one station at a time creates the schema. */
    constexpr juce::int64 schemaLockKey = 0x76796e2d646675;   // "vyn-dfu"
}

// Only the reference is kept, so the connection must outlive this object; connecting it is left to
// the caller.
SiteRecord::SiteRecord (SiteConnection& c)
    : connection (c)
{
}

juce::String SiteRecord::getError() const
{
    // The own text is set only where the server accepted the statements but the answer is refused
    // here: a newer schema or a collision. Otherwise the connection has the reason.
    return error.isNotEmpty() ? error : connection.getError();
}

juce::String SiteRecord::getReadNote() const
{
    juce::StringArray notes;

    if (rowsCut)
        notes.add ("only the newest " + juce::String (maxRowsRead) + " rows of the site record are shown");

    // Counts values, not rows: one row with two long texts adds two.
    if (valuesCut > 0)
        notes.add (juce::String (valuesCut) + " value(s) from the site record were longer than "
                   + juce::String ((int) (SiteConnection::maxValueBytes / 1024)) + " KiB and are cut");

    return notes.joinIntoString ("; ");
}

// Runs as one transaction, so a station that fails halfway leaves no half-made schema behind. On a
// complete schema each step finds its work done, which makes it fit to run on each new connection.
bool SiteRecord::createSchema()
{
    error.clear();

    auto run = [this] (const char* sql, const juce::Array<juce::var>& parameters = {})
    {
        return connection.execute (sql, parameters);
    };

    SiteConnection::Rows version, hasInterrupted, hasSigner;

    // The result says only that the query ran; the column exists when found has a row. The two are
    // kept apart so that a failed query ends the chain below instead of leading to an ALTER TABLE.
    auto hasColumn = [this] (const char* name, SiteConnection::Rows& found)
    {
        return connection.execute ("SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()"
                                   " AND table_name = 'vyn_updates' AND column_name = $1", { juce::String (name) }, &found);
    };

    // The && chain stops at the first failure. The advisory lock comes before the first CREATE,
    // because IF NOT EXISTS alone can still fail when two stations create at once; it is held
    // until the transaction ends. Version rows are added, never replaced: with schemaVersion 2, a
    // table holding 1 gains a 2, one holding 2 or 3 stays as it is, and max() gives the version in
    // force.
    const bool created = run ("BEGIN")
        && run ("SELECT pg_advisory_xact_lock ($1)", { schemaLockKey })
        && run ("CREATE TABLE IF NOT EXISTS vyn_updater_schema (version integer NOT NULL)")
        && run ("CREATE TABLE IF NOT EXISTS vyn_updates ("
                " station_id text NOT NULL, local_id bigint NOT NULL,"
                " started timestamptz NOT NULL, ended timestamptz,"
                " host text, user_name text, front_end text, program_version text,"
                " device_ids text, manufacturer text, product text, serial text, path text, version_before text,"
                " image_path text, image_product text, image_version text, image_sha256 text,"
                " payload_bytes bigint, blocks integer, blocks_written integer,"
                " outcome text NOT NULL, duration_ms bigint, pid integer, boot_id text, process_start bigint,"
                " received timestamptz NOT NULL DEFAULT now(),"
                " PRIMARY KEY (station_id, local_id))")
        // Added to a table of an earlier version, whose programs leave them alone: interrupted
        // (version 1), the signer's key ID (version 2).
        && hasColumn ("interrupted", hasInterrupted)
        && (! hasInterrupted.empty() || run ("ALTER TABLE vyn_updates ADD COLUMN interrupted boolean NOT NULL DEFAULT false"))
        && hasColumn ("signer_key_id", hasSigner)
        && (! hasSigner.empty() || run ("ALTER TABLE vyn_updates ADD COLUMN signer_key_id text"))
        && run ("CREATE INDEX IF NOT EXISTS vyn_updates_by_serial ON vyn_updates (serial, started)")
        && run ("CREATE INDEX IF NOT EXISTS vyn_updates_by_time ON vyn_updates (started)")
        && run ("INSERT INTO vyn_updater_schema (version) SELECT $1 WHERE NOT EXISTS"
                " (SELECT 1 FROM vyn_updater_schema WHERE version >= $1)", { schemaVersion })
        && connection.execute ("SELECT max(version) FROM vyn_updater_schema", {}, &version)
        && run ("COMMIT");

    if (! created)
    {
        // After a failed statement PostgreSQL refuses all others until the transaction is rolled
        // back, so without this the connection would be of no further use. A lost connection has
        // ended its transaction already.
        if (connection.isConnected())
            connection.execute ("ROLLBACK");

        return false;
    }

    if (! version.empty() && version[0][0].getIntValue() > schemaVersion)
    {
        error = "the site record's schema is version " + version[0][0] + ", newer than this program's "
                + juce::String (schemaVersion);
        return false;
    }

    return true;
}

bool SiteRecord::store (const juce::String& station, const UpdateHistory::Entry& e)
{
    error.clear();
    collision = false;

    // An empty text cannot be cast to timestamptz, and a NULL end is what marks a row as still
    // being written.
    auto textOrNull = [] (const juce::String& text) { return text.isEmpty() ? juce::var() : juce::var (text); };

    // The order fixes the parameter numbers: these four are $1 to $4, the fourteen texts $5 to
    // $18, the next eight $19 to $26, then the signer's key ID $27 and interrupted $28.
    juce::Array<juce::var> values { station, e.id, e.started, textOrNull (e.ended) };

    for (const auto* text : { &e.host, &e.user, &e.frontEnd, &e.programVersion, &e.deviceIds, &e.manufacturer,
                              &e.product, &e.serial, &e.path, &e.versionBefore, &e.imagePath, &e.imageProduct,
                              &e.imageVersion, &e.imageSha256 })
        values.add (*text);

    values.add (e.payloadBytes, e.blocks, e.blocksWritten, e.outcome, e.durationMs, e.pid, e.bootId, e.processStart);
    values.add (textOrNull (e.signerKeyId));
    values.add (e.interrupted ? "true" : "false");

    // Only the same update is brought up to date (the same start, process and boot), and only
    // by a copy that is as far along: an end, or more blocks, or the station's word that it
    // was interrupted. A finished row never changes again.
    SiteConnection::Rows changed;

    // Say the stored row has no end and 40 blocks. A copy with 30 blocks and no end changes
    // nothing, one with 40 or 50 updates it, and one with an end does so whatever its count. Each
    // update also moves received, which read() compares between rows. RETURNING yields a row only
    // for an insert or an update, so an empty result means the WHERE turned the copy away.
    if (! connection.execute ((juce::String ("INSERT INTO vyn_updates (station_id, local_id, ") + storedColumns + ", interrupted)"
                               " VALUES ($1, $2, $3::timestamptz, $4::timestamptz, $5, $6, $7, $8, $9, $10, $11, $12, $13,"
                               " $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25, $26, $27, $28::boolean)"
                               " ON CONFLICT (station_id, local_id) DO UPDATE SET"
                               " ended = EXCLUDED.ended, blocks_written = EXCLUDED.blocks_written,"
                               " outcome = EXCLUDED.outcome, duration_ms = EXCLUDED.duration_ms,"
                               " interrupted = vyn_updates.interrupted OR EXCLUDED.interrupted, received = now()"
                               " WHERE vyn_updates.ended IS NULL"
                               " AND vyn_updates.started = EXCLUDED.started"
                               " AND vyn_updates.pid IS NOT DISTINCT FROM EXCLUDED.pid"
                               " AND vyn_updates.boot_id IS NOT DISTINCT FROM EXCLUDED.boot_id"
                               " AND (EXCLUDED.ended IS NOT NULL OR EXCLUDED.blocks_written >= vyn_updates.blocks_written"
                               " OR (EXCLUDED.interrupted AND NOT vyn_updates.interrupted))"
                               " RETURNING 1").toRawUTF8(),
                              values, &changed))
        return false;

    if (! changed.empty())
        return true;

    // Nothing changed: an older copy of a row the server has further along is fine, another
    // update under the same key (a local record copied to another machine) is not.
    SiteConnection::Rows same;

    // Tests the same identity as the upsert's WHERE (start, process, boot); the two must stay
    // alike, or an outdated copy would pass for a collision.
    if (! connection.execute ("SELECT 1 FROM vyn_updates WHERE station_id = $1 AND local_id = $2 AND started = $3::timestamptz"
                              " AND pid IS NOT DISTINCT FROM $4 AND boot_id IS NOT DISTINCT FROM $5",
                              { station, e.id, e.started, e.pid, e.bootId }, &same))
        return false;

    if (same.empty())
    {
        // SiteRecordSender stops for good on this flag, whereas a failed statement leaves it false
        // and is retried.
        collision = true;
        error = "the server holds another update as row " + juce::String (e.id) + " of station " + station.substring (0, 8)
                + " (a local record copied from another station?); the row was not sent";
        return false;
    }

    // Success although nothing was written, so that the sender marks its outdated copy as sent.
    return true;
}

bool SiteRecord::findStations (const juce::String& prefix, juce::StringArray& stations)
{
    error.clear();
    SiteConnection::Rows found;

    // starts_with takes the prefix literally, so % and _ are no wildcards. 42P01 is PostgreSQL's
    // code for an undefined table: that counts as success with no stations.
    if (! connection.execute ("SELECT DISTINCT station_id FROM vyn_updates WHERE starts_with (station_id, $1) ORDER BY 1 LIMIT 10",
                              { prefix }, &found))
        return connection.getSqlState() == "42P01";

    for (const auto& r : found)
        stations.add (r[0]);

    return true;
}

// Appends to rows without clearing it.
bool SiteRecord::read (const Query& query, juce::Array<Row>& rows)
{
    error.clear();
    SiteConnection::Rows found;

    // A row's notFinished can turn back: if row 7 has no end and row 8's end arrives after it, row
    // 7 is marked, until new progress of row 7 makes its received the later one.
    const auto sql = juce::String ("SELECT station_id, local_id, to_char (started AT TIME ZONE 'UTC', ") + utcText
                     + "), to_char (ended AT TIME ZONE 'UTC', " + utcText + "),"
                       " host, user_name, front_end, program_version, device_ids, manufacturer, product, serial, path,"
                       " version_before, image_path, image_product, image_version, image_sha256, payload_bytes, blocks,"
                       " blocks_written, outcome, duration_ms, pid, boot_id, process_start, signer_key_id,"
                       " interrupted,"
                       // A row still writing whose station has since sent the end of a later
                       // row, received after this row's last news: its own end has not come.
                       " (ended IS NULL AND NOT interrupted AND EXISTS (SELECT 1 FROM vyn_updates l"
                       "   WHERE l.station_id = u.station_id AND l.local_id > u.local_id AND l.ended IS NOT NULL"
                       "   AND l.received > u.received))"
                       " FROM vyn_updates u"
                       " WHERE ($1::text IS NULL OR serial = $1) AND ($2::timestamptz IS NULL OR started >= $2::timestamptz)"
                       " AND ($3::text IS NULL OR starts_with (station_id, $3))"
                       " ORDER BY started DESC, station_id, local_id DESC LIMIT $4";

    // A NULL parameter switches its filter off in the WHERE above.
    auto orNull = [] (const juce::String& text) { return text.isEmpty() ? juce::var() : juce::var (text); };

    // One row more than is kept tells that there were more.
    rowsCut = false;
    valuesCut = 0;
    // A limit of 50 asks for 50 rows; 0, a negative one or one above 100000 asks for 100001. Only
    // that extra row can set rowsCut, so a limit the caller chose is not reported as a cut.
    const auto limit = query.limit > 0 && query.limit <= maxRowsRead ? query.limit : maxRowsRead + 1;

    if (! connection.execute (sql.toRawUTF8(),
                              { orNull (query.serial), orNull (query.since), orNull (query.station), limit },
                              &found))
    {
        // A site no station has written to yet.
        return connection.getSqlState() == "42P01";
    }

    valuesCut = connection.getValuesCut();

    if ((int) found.size() > maxRowsRead)
    {
        // The query sorts newest first, so the row dropped here is the oldest.
        found.resize ((size_t) maxRowsRead);
        rowsCut = true;
    }

    for (const auto& r : found)
    {
        Row row;
        row.station = r[0];
        // Column 0 is the station, so the entry starts at 1 with the local ID. Columns 27 and 28
        // are the two booleans at the end of the SELECT, which PostgreSQL sends as "t" or "f"; a
        // column added before them shifts both.
        row.entry = entryFromColumns (r, 1);
        row.entry.interrupted = r[27] == "t";
        row.notFinished = r[28] == "t";
        rows.add (row);
    }

    return true;
}
