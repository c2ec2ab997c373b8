#pragma once

#include "history/UpdateHistory.h"
#include "history/SiteConnection.h"

//==============================================================================
/**
    The update history of a whole site in one PostgreSQL database: the rows of every
    station's local record (UpdateHistory), each keyed by (station ID, local row ID), so a
    row sent twice is stored once and its progress and outcome update it in place.

    The table (vyn_updates), its indexes (by serial number and time, by time) and a record of
    the schema's version (vyn_updater_schema) are created when missing, by one station at a
    time. A row never goes back: a finished row is not replaced by an older copy of itself
    that a slower sender still had.

    Uses a connected SiteConnection on the caller's thread; errors are the connection's.
*/
class SiteRecord
{
public:
    /** The schema this program writes and reads. */
    static constexpr int schemaVersion = 1;

    /** A row of the site record: a station's row and that station. */
    struct Row
    {
        juce::String station;
        UpdateHistory::Entry entry;
    };

    /** What to read; empty fields do not filter. since is any time PostgreSQL reads
        ("2024-05-01", "2024-05-01 08:00+02"), zone-less times in the server's zone.
    */
    struct Query
    {
        juce::String serial, since, station;
        int limit = 0;
    };

    explicit SiteRecord (SiteConnection& connection);

    /** Creates the table, its indexes and the schema's version when missing. False when the
        server refuses, or holds a newer schema than this program knows.
    */
    bool createSchema();

    /** Stores this station's row, or brings the stored one up to date. */
    bool store (const juce::String& station, const UpdateHistory::Entry& entry);

    /** The most rows read() gives: the newest ones. */
    static constexpr int maxRowsRead = 100000;

    /** The rows, newest first, at most maxRowsRead (and values cut at
        SiteConnection::maxValueBytes). A database without the table holds none.
    */
    bool read (const Query& query, juce::Array<Row>& rows);

    /** What the last read() left out, as a sentence for the user; empty when nothing. */
    juce::String getReadNote() const;

    /** Why the last call failed. */
    juce::String getError() const;

private:
    SiteConnection& connection;
    juce::String error;
    bool rowsCut = false;
    int valuesCut = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SiteRecord)
};
