#pragma once

#include "history/UpdateHistory.h"
#include "history/SqliteConnection.h"

//==============================================================================
/**
    The site record's side of the local record (UpdateHistory's SQLite file): the station's
    stable random ID, and the outbox, which holds every row that changed since it was last
    sent to the site record, with a revision that each change raises.

    A station is one machine: its ID is kept with the machine it was made on (the machine ID,
    /etc/machine-id, and the host name). A record that finds itself on another machine (a
    copied disk image of a line PC) makes a new ID there; its rows from before belong to the
    station that recorded them, and are sent under that one's ID.

    A row this station left "writing" whose process no longer runs is an interrupted update,
    as the local record says: a sender puts it into the outbox once more, marked so, and
    the site record keeps it as interrupted.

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
    /** A row waiting to be sent: its content (interrupted when the station found it so), its
        revision when it was read and the station that recorded it.
    */
    struct Pending
    {
        juce::int64 revision = 0;
        UpdateHistory::Entry entry;
        juce::String station;
    };

    /** The environment variable that names another file to read the machine ID from; only
        tests give one, to stand for a second machine.
    */
    static constexpr const char* machineIdVariable = "VYN_UPDATER_MACHINE_ID_FILE";

    /** This machine as a station knows it: its machine ID and host name. */
    static juce::String thisMachine();

    /** Makes a new station ID when the record, open in db for writing, is kept on another
        machine than its station's (the rows so far stay that station's), and says so in
        note. A writer calls it before its first row, so that every row of this machine is
        this station's. Nothing happens to a record that has no station yet. False, with
        error, when the record cannot be written.
    */
    static bool followMachine (SqliteConnection& db, const juce::File& file, juce::String& note, juce::String& error);

    explicit LocalOutbox (const juce::File& localRecord);
    ~LocalOutbox();

    /** Opens the record to send from it: creates the station ID, the outbox and its triggers
        when missing, makes a new station ID when the record is on another machine than its
        station's, and puts this station's interrupted rows into the outbox. False when the
        file or its table does not exist yet (nothing to send) or it cannot be written
        (getError()).
    */
    bool openForSending();

    /** What openForSending() did that the user should know (a new station ID on another
        machine); empty when nothing.
    */
    const juce::String& getNote() const noexcept            { return note; }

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
    bool followMachine();
    bool queueInterruptedRows();

    const juce::File file;
    SqliteConnection db;
    bool hasOutbox = false;
    juce::String stationId, error, note;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LocalOutbox)
};
