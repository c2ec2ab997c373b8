#pragma once

#include "devices/HidDeviceScanner.h"
#include "history/SqliteConnection.h"

#include <juce_core/juce_core.h>


//==============================================================================
/**
    The record of every update: one row per transfer in an SQLite database, written and
    synced before the first report goes to the device, its progress saved as it goes, and
    completed when the transfer ends. A row still "writing" whose process no longer runs is
    an interrupted update: that device holds part of an image and must be written again.

    The record never stops an update: a database that cannot be opened or written (a
    read-only folder, a full disk, a lock held past busyTimeoutMs, a corrupt file) makes the
    calls fail quietly and getProblem() say why; a writer keeps a corrupt file (found by a
    quick check when it opens, or by any statement later) under another name, starts a new
    one and says so in takeNoteToReport(). A reader (Access::readOnly) never creates,
    changes, repairs or moves the file: what it cannot read is its problem; a file without
    the table (a 0-byte file a full disk left, a writer that has not made it yet) is an
    empty record. Several processes and threads may record at once (WAL, a busy timeout).
    Outside text (device and file names) reaches the database only as bound parameters.

    A full disk never loses the end of an update: a writer keeps a reserve file beside the
    record (reserveBytes) and starts a row only while that reserve exists; an end that meets
    a full disk lets the reserve go and is written into the room it leaves. A progress save
    that cannot be written is skipped (the row then says less than was written).

    Every member may be called from any thread; calls are serialised. Nothing is opened
    before the first call that needs the database; libsqlite3 itself is opened at run time
    then, and let go of by close().
*/
class UpdateHistory
{
public:
    /** The outcome of an update whose every block was written and whose finish wait (the
        image's time for the device to finish) was cut short by a stop request.
    */
    static constexpr const char* finishWaitCut = "finishWaitCut";

    /** The environment variable that names another database file. */
    static constexpr const char* environmentVariable = "VYN_UPDATER_HISTORY";

    /** How long a call waits for another process's lock before it gives up. */
    static constexpr int busyTimeoutMs = 2000;

    /** The room kept beside the record for the ends of the updates it started: a few
        write-ahead log frames each.
    */
    static constexpr int reserveBytes = 64 * 1024;

    /** What one row holds. Times are UTC, "YYYY-MM-DDTHH:MM:SS.sssZ". */
    struct Entry
    {
        juce::int64 id = 0;
        juce::String started, ended;
        juce::String host, user, frontEnd, programVersion;
        juce::String deviceIds, manufacturer, product, serial, path, versionBefore;
        juce::String imagePath, imageProduct, imageVersion, imageSha256;
        juce::String signerKeyId;        // the trusted key that signed the image (minisign's key ID); empty: not checked
        juce::int64 payloadBytes = 0;
        int blocks = 0, blocksWritten = 0;
        juce::String outcome;            // "writing" until it ends; then "success", finishWaitCut or the failure's reason
        juce::int64 durationMs = 0;
        int pid = 0;
        juce::String bootId;
        juce::int64 processStart = 0;    // the process's start time in clock ticks since boot
        /** "writing", and its process no longer runs: the machine has been started again
            since (another boot id), no process has its number, the process with that number
            has ended (a zombie not yet reaped) or is another one that got the number since
            (its start time differs). Rows of processes that still run, this one's among
            them, are not interrupted.
        */
        bool interrupted = false;

        /** The device holds part of an image since this update: it was interrupted, or it
            failed after blocks had been written.
        */
        bool holdsPartOfAnImage() const
        {
            return interrupted || (outcome != "writing" && outcome != "success" && blocksWritten > 0);
        }

        /** An interrupted update whose device has been written successfully since (list()
            says so): nothing is left to do about it.
        */
        bool writtenAgain = false;

        /** How the device is known across re-plugging: its serial number where it has one. */
        juce::String deviceKey() const   { return deviceIdentity (serial, path); }
    };

    /** The file the record is kept in: the environment variable's, else
        $XDG_STATE_HOME/vyn-device-updater/history.sqlite (~/.local/state when unset).
    */
    static juce::File defaultFile();

    /** What a record may do to its file. */
    enum class Access
    {
        readWrite,      // records updates: creates the file, keeps a damaged one aside
        readOnly        // only looks: list, history, the look-up before writing
    };

    /** A record in this file; an empty File keeps no record. */
    explicit UpdateHistory (const juce::File& file, Access access = Access::readWrite);
    ~UpdateHistory();

    const juce::File& getFile() const noexcept              { return file; }

    /** Adds a row for a transfer that starts now (its started, host, user, pid, boot id and
        process start are filled in here) and syncs it. Returns its id, or 0 when it could
        not be written.
    */
    juce::int64 begin (Entry entry);

    /** Saves how many blocks the transfer has written so far. */
    bool saveProgress (juce::int64 id, int blocksWritten);

    /** Completes the row: its outcome, the blocks written, the end and the duration. */
    bool end (juce::int64 id, const juce::String& outcome, int blocksWritten);

    /** The rows, newest first: at most limit (0: all), only those of this serial number when
        it is not empty. Each says whether it is an interrupted update, and whether its device
        was written successfully since.
    */
    juce::Array<Entry> list (const juce::String& serial = {}, int limit = 0);

    /** The updates that left their device holding part of an image and whose device has not
        been written successfully since, newest first, one per device: interrupted ones, and
        ones that failed once blocks had been written (holdsPartOfAnImage()).
    */
    juce::Array<Entry> interruptedUpdates();

    /** interruptedUpdates() of the record in this file, read by a reader (Access::readOnly),
        so looking never changes the file. None when the file does not exist; none, and why in
        problem, when it cannot be read.
    */
    static juce::Array<Entry> readInterruptedUpdates (const juce::File& file, juce::String& problem);

    /** The entry of this device among these interrupted updates (interruptedUpdates()), by
        deviceKey(); an empty Entry (id 0) when it has none.
    */
    static Entry interruptedUpdateOf (const HidDeviceEntry& device, const juce::Array<Entry>& interrupted);

    /** Why the record could not be kept (a writer) or read (a reader), the first time it
        could not; empty while it could.
    */
    juce::String getProblem() const;

    /** Takes the problem, so that it is reported once: empty when there is none or it was
        taken. A writer's problem means a row was not recorded.
    */
    juce::String takeProblemToReport();

    /** Takes what a writer did to the file that its user should know, once: a damaged file
        it kept under another name before it started a new one, or a record that came from
        another machine and became a station of its own (LocalOutbox). Empty when nothing or
        taken.
    */
    juce::String takeNoteToReport();

    /** The current time in the record's form. */
    static juce::String nowUtc();

    /** A time of the record (UTC, ISO 8601) as a person reads it: local time and its zone,
        "YYYY-MM-DD HH:MM:SS ZONE"; "?" for an empty or unreadable time.
    */
    static juce::String localTime (const juce::String& utcIso8601);

    /** Closes the database and lets go of the SQLite library; the next call that needs them
        opens both again. Call it while the record is not in use on another thread.
    */
    void close();

    /** Whether the process that wrote a row still runs: the same boot, a process with that
        number that has not ended and started at that time.
    */
    static bool isProcessRunning (int pid, const juce::String& bootId, juce::int64 processStart);

    /** The file beside a record that keeps room for the ends of its updates. */
    static juce::File reserveFileOf (const juce::File& record);

private:
    bool open();
    bool openFile();
    bool createTables();
    bool passesQuickCheck();
    void followMachine();
    bool keepAside();
    bool keepReserve();
    bool releaseReserve();
    bool hasTable();
    void fail (const juce::String& what);

    const juce::File file;
    const Access access;
    mutable juce::CriticalSection lock;
    SqliteConnection db;
    bool triedToOpen = false;
    juce::String problem;
    bool problemReported = false, noteReported = false;
    juce::String keptAside;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateHistory)
};
