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
    that a slower sender still had, and a row is updated only by a copy of the same update
    (its start, process and boot): another update under its key (a local record copied to
    another machine) is refused, so that it stays to be sent. A row the station found
    interrupted (LocalOutbox) is kept so.

    Uses a connected SiteConnection on the caller's thread; errors are the connection's.
*/
class SiteRecord
{
public:
    /** The schema this program writes and reads: 2 keeps the signer's key ID of each update
        (signer_key_id); a table of version 1 gets the column when a station of this version
        first creates the schema.
    */
    static constexpr int schemaVersion = 2;

    /** A row of the site record: a station's row and that station. */
    struct Row
    {
        juce::String station;
        UpdateHistory::Entry entry;     // interrupted when its station said so

        /** Still "writing" on the server, though its station has since sent the end of a later
            row: its own end has not come (the station may not have sent it yet, or was stopped).
        */
        bool notFinished = false;
    };

    /** What to read; empty fields do not filter. since is any time PostgreSQL reads
        ("2024-05-01", "2024-05-01 08:00+02"), zone-less times in the server's zone.
    */
    struct Query
    {
        juce::String serial, since, station;     // station: its ID or the start of it
        int limit = 0;
    };

    explicit SiteRecord (SiteConnection& connection);

    /** Creates the table, its indexes and the schema's version when missing. False when the
        server refuses, or holds a newer schema than this program knows.
    */
    bool createSchema();

    /** Stores this station's row, or brings the stored one up to date. */
    bool store (const juce::String& station, const UpdateHistory::Entry& entry);

    /** The station IDs (at most 10) that start with this prefix. */
    bool findStations (const juce::String& prefix, juce::StringArray& stations);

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

    /** Whether the last store() failed because the server holds another update under the
        row's key: trying again will not help.
    */
    bool isCollision() const noexcept           { return collision; }

private:
    SiteConnection& connection;
    juce::String error;
    bool collision = false;
    bool rowsCut = false;
    int valuesCut = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SiteRecord)
};
