#pragma once

#include "history/UpdateHistory.h"
#include "history/SqliteConnection.h"

//==============================================================================
/**
    The site record's side of the local record (UpdateHistory's SQLite file): the station's
    stable random ID, and the outbox, which holds every row that changed since it was last
    sent to the site record, with a revision that each change raises.

    Rows enter the outbox by triggers on the local record's table, in the same transaction
    as the row's own write, so no write is ever missed, whichever program (window, vyn-dfu)
    made it. The outbox and its triggers are created the first time a sender opens the file;
    the rows recorded until then join it at that moment. A row leaves it once sent, unless it
    changed again meanwhile.

    One thread at a time. Holds the file open (and libsqlite3 loaded) from open...() to close().
*/
class LocalOutbox
{
public:
    /** A row waiting to be sent: its content, and its revision when it was read. */
    struct Pending
    {
        juce::int64 revision = 0;
        UpdateHistory::Entry entry;
    };

    explicit LocalOutbox (const juce::File& localRecord);
    ~LocalOutbox();

    /** Opens the record to send from it: creates the station ID, the outbox and its triggers
        when missing. False when the file or its table does not exist yet (nothing to send)
        or it cannot be written (getError()).
    */
    bool openForSending();

    /** Opens the record only to look (never creating or changing anything). False when it
        cannot be read; a record that never had a site record has an empty outbox.
    */
    bool openForReading();

    /** This station's ID: 32 hex digits made once from the system's random source and kept
        in the record; empty before openForSending() (or when a reader finds none).
    */
    const juce::String& getStationId() const noexcept       { return stationId; }

    /** At most limit rows of the outbox, oldest first. */
    juce::Array<Pending> pending (int limit);

    /** How many rows wait in the outbox. */
    int countPending();

    /** Takes the row out of the outbox, unless it changed since it was read. */
    bool markSent (const Pending& row);

    void close();

    /** Why the last call failed. */
    juce::String getError() const                   { return error.isNotEmpty() ? error : db.getError(); }

private:
    bool readStationId();

    const juce::File file;
    SqliteConnection db;
    bool hasOutbox = false;
    juce::String stationId, error;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LocalOutbox)
};
