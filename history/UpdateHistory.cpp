#include "history/UpdateHistory.h"

#include "history/EntryColumns.h"
#include "history/LocalOutbox.h"
#include "history/SqliteConnection.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <ctime>

#if ! (JUCE_WINDOWS || defined (_WIN32))
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
    const char* const libraryMissingProblem = "the SQLite library (libsqlite3) cannot be loaded, so updates are not recorded";

    /** A small file of /proc, whose size stat() reports as 0, read to its end. */
    juce::String readProcFile (const juce::String& path)
    {
        std::ifstream in (path.toStdString());
        std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
        return juce::String::fromUTF8 (text.data(), (int) text.size());
    }

    juce::String currentBootId()
    {
        return readProcFile ("/proc/sys/kernel/random/boot_id").trim();
    }

    /** What /proc/PID/stat says of a process. */
    struct ProcessStat
    {
        bool exists = false;        // a process, or the remains of one, has this number
        bool ended = false;         // only its remains: a zombie its parent has not reaped yet
        juce::int64 start = 0;      // field 22: when it started, in clock ticks since boot
    };

    ProcessStat processStatOf (const juce::String& pid)
    {
        const auto stat = readProcFile ("/proc/" + pid + "/stat");

        // The command name (field 2) may hold spaces and parentheses: count from its end.
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", {});

        ProcessStat result;

        if (fields.size() < 20)
            return result;

        result.exists = true;
        result.ended = fields[0] == "Z" || fields[0] == "X";
        result.start = fields[19].getLargeIntValue();
        return result;
    }

    /** Facts of this process and boot, looked up once: getLogonName() uses getpwuid(), whose
        answer another thread's call may overwrite, and the boot does not change.
    */
    struct ThisProcess
    {
        juce::String host = juce::SystemStats::getComputerName(), user = juce::SystemStats::getLogonName();
        juce::String bootId = currentBootId();
       #if ! (JUCE_WINDOWS || defined (_WIN32))
        int pid = (int) ::getpid();
        juce::int64 start = processStatOf ("self").start;
       #endif

        static const ThisProcess& get()
        {
            static const ThisProcess facts;
            return facts;
        }
    };

    juce::int64 millisecondsOf (const juce::String& utc)
    {
        return juce::Time::fromISO8601 (utc).toMilliseconds();
    }
}

//==============================================================================
juce::File UpdateHistory::defaultFile()
{
    if (const auto* chosen = std::getenv (environmentVariable); chosen != nullptr && *chosen != 0)
        return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (chosen));

    const auto* stateHome = std::getenv ("XDG_STATE_HOME");
    const auto state = stateHome != nullptr && juce::File::isAbsolutePath (juce::String::fromUTF8 (stateHome))
                           ? juce::File (juce::String::fromUTF8 (stateHome))
                           : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state");

    return state.getChildFile ("vyn-device-updater").getChildFile ("history.sqlite");
}

UpdateHistory::UpdateHistory (const juce::File& f, Access a)
    : file (f), access (a)
{
}

UpdateHistory::~UpdateHistory()
{
    close();
}

void UpdateHistory::close()
{
    const juce::ScopedLock sl (lock);

    db.close();
    triedToOpen = false;
}

juce::String UpdateHistory::nowUtc()
{
    const auto now = juce::Time::currentTimeMillis();
    const auto seconds = (std::time_t) (now / 1000);
    std::tm utc {};
   #if JUCE_WINDOWS || defined (_WIN32)
    gmtime_s (&utc, &seconds);
   #else
    gmtime_r (&seconds, &utc);
   #endif

    return juce::String::formatted ("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                    utc.tm_hour, utc.tm_min, utc.tm_sec, (int) (now % 1000));
}

juce::String UpdateHistory::localTime (const juce::String& utcIso8601)
{
    const auto time = juce::Time::fromISO8601 (utcIso8601);

    if (utcIso8601.isEmpty() || time.toMilliseconds() == 0)
        return "?";

    return time.formatted ("%Y-%m-%d %H:%M:%S %Z");
}

//==============================================================================
void UpdateHistory::fail (const juce::String& what)
{
    if (problem.isEmpty())
        problem = what + (db.getError().isNotEmpty() ? ": " + db.getError() : juce::String());
}

juce::String UpdateHistory::getProblem() const
{
    const juce::ScopedLock sl (lock);
    return problem;
}

juce::String UpdateHistory::takeProblemToReport()
{
    const juce::ScopedLock sl (lock);

    if (problemReported || problem.isEmpty())
        return {};

    problemReported = true;
    return problem;
}

juce::String UpdateHistory::takeNoteToReport()
{
    const juce::ScopedLock sl (lock);

    if (noteReported || keptAside.isEmpty())
        return {};

    noteReported = true;
    return keptAside;
}

bool UpdateHistory::open()
{
    if (db.isOpen())
        return true;

    // One try per object: a record that cannot be kept must not cost every transfer a wait.
    if (triedToOpen || file == juce::File())
        return false;

    triedToOpen = true;

    if (access == Access::readOnly)
    {
        if (openFile())
            return true;

        if (db.libraryMissing())
            problem = libraryMissingProblem;
        else
            fail ("the update history " + file.getFullPathName() + " cannot be read");

        return false;
    }

    // A file that is no database, or one damaged anywhere, is kept aside for whoever wants
    // to look at it, and a new one started.
    if (openFile() && createTables())
    {
        if (passesQuickCheck())
        {
            keepReserve();
            followMachine();
            return true;
        }

        if (keepAside())
            return true;
    }

    if (db.libraryMissing())
    {
        problem = libraryMissingProblem;
        return false;
    }

    if (db.isOpen() && db.foundDamage() && keepAside())
        return true;

    fail ("the update history " + file.getFullPathName() + " cannot be used");
    db.close();
    return false;
}

void UpdateHistory::followMachine()
{
    // A record that sends to a site record belongs to a station, which is one machine: one
    // copied to another gets a station of its own there before its first row.
    SqliteConnection outboxSide;
    juce::String moved, why;

    if (outboxSide.open (file, SqliteConnection::Mode::readWrite) && outboxSide.has ("site_station")
        && LocalOutbox::followMachine (outboxSide, file, moved, why) && moved.isNotEmpty())
    {
        keptAside = keptAside.isEmpty() ? moved : keptAside + "; " + moved;
        noteReported = false;
    }
}

bool UpdateHistory::passesQuickCheck()
{
    // Reads every page once, which finds damage that the first page does not show. Only
    // damage fails it: a check that cannot run for another reason leaves the file alone.
    SqliteConnection::Rows rows;

    if (! db.execute ("PRAGMA quick_check(1)", {}, &rows))
        return ! db.foundDamage();

    return rows.empty() || rows.front()[0] == "ok";
}

bool UpdateHistory::keepAside()
{
    db.close();

    const auto aside = file.getSiblingFile (file.getFileName() + ".corrupt-"
                                            + juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S"));

    if (! file.moveFileTo (aside))
        return false;

    file.getSiblingFile (file.getFileName() + "-wal").deleteFile();
    file.getSiblingFile (file.getFileName() + "-shm").deleteFile();
    keptAside = "the history file was damaged; it was kept as " + aside.getFullPathName() + " and a new one started";
    noteReported = false;
    problem.clear();

    if (openFile() && createTables())
    {
        keepReserve();
        return true;
    }

    db.close();
    return false;
}

juce::File UpdateHistory::reserveFileOf (const juce::File& record)
{
    return record.getSiblingFile (record.getFileName() + "-reserve");
}

bool UpdateHistory::keepReserve()
{
    const auto reserve = reserveFileOf (file);

    if (reserve.getSize() >= reserveBytes)
        return true;

    // Written, not only sized: a sparse file would keep no room. Another process may make
    // it at the same moment; each writes whole zero blocks, so either copy will do.
    const juce::HeapBlock<char> zeros ((size_t) reserveBytes, true);
    bool written = false;

    {
        juce::FileOutputStream out (reserve);

        if (out.openedOk() && out.setPosition (0) && out.truncate().wasOk() && out.write (zeros, (size_t) reserveBytes))
        {
            out.flush();
            written = out.getStatus().wasOk();
        }
    }

    if (! written)
        reserve.deleteFile();   // a part of it would be room that is not there

   #if ! (JUCE_WINDOWS || defined (_WIN32))
    if (written)
        ::chmod (reserve.getFullPathName().toRawUTF8(), 0600);
   #endif

    return written && reserve.getSize() >= reserveBytes;
}

bool UpdateHistory::releaseReserve()
{
    const auto reserve = reserveFileOf (file);
    return reserve.existsAsFile() && reserve.deleteFile();
}

bool UpdateHistory::hasTable()
{
    SqliteConnection::Rows rows;
    return db.execute ("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'updates'", {}, &rows) && ! rows.empty();
}

bool UpdateHistory::openFile()
{
    const auto folder = file.getParentDirectory();

    if (access == Access::readOnly)
        return db.open (file, SqliteConnection::Mode::readOnly);

    if (! folder.isDirectory())
    {
        // Another process may make it, or a folder above it, at the same moment; JUCE's
        // createDirectory() gives up then.
        std::error_code error;
        std::filesystem::create_directories (folder.getFullPathName().toStdString(), error);

        if (! folder.isDirectory())
        {
            fail ("the folder " + folder.getFullPathName() + " cannot be made");
            return false;
        }

       #if ! (JUCE_WINDOWS || defined (_WIN32))
        ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
       #endif
    }

    const bool existed = file.existsAsFile();

    if (! db.open (file, SqliteConnection::Mode::create))
        return false;

   #if ! (JUCE_WINDOWS || defined (_WIN32))
    // Before the write-ahead log exists, which takes the database's permissions.
    if (! existed)
        ::chmod (file.getFullPathName().toRawUTF8(), 0600);
   #else
    juce::ignoreUnused (existed);
   #endif

    return true;
}

bool UpdateHistory::createTables()
{
    // WAL lets several processes record at once; FULL syncs every commit, so a row is on
    // disk before the device gets its first report.
    return db.execute ("PRAGMA journal_mode=WAL")
        && db.execute ("PRAGMA synchronous=FULL")
        && db.execute ("CREATE TABLE IF NOT EXISTS updates ("
                    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                    " started TEXT NOT NULL, ended TEXT,"
                    " host TEXT, user TEXT, front_end TEXT, program_version TEXT,"
                    " device_ids TEXT, manufacturer TEXT, product TEXT, serial TEXT, path TEXT, version_before TEXT,"
                    " image_path TEXT, image_product TEXT, image_version TEXT, image_sha256 TEXT,"
                    " payload_bytes INTEGER, blocks INTEGER, blocks_written INTEGER,"
                    " outcome TEXT NOT NULL, duration_ms INTEGER,"
                    " pid INTEGER, boot_id TEXT, process_start INTEGER, signer_key_id TEXT)")
        // A record of an earlier version gets the column (another writer may add it meanwhile).
        && (hasSignerColumn (db) || db.execute ("ALTER TABLE updates ADD COLUMN signer_key_id TEXT") || hasSignerColumn (db));
}

//==============================================================================
juce::int64 UpdateHistory::begin (Entry e)
{
    const juce::ScopedLock sl (lock);

    if (! open())
        return 0;

    // A row is started only with room for its end: without that, a full disk would later
    // show an update that ended as interrupted.
    if (! keepReserve())
    {
        fail ("the disk of the update history " + file.getFullPathName() + " is full");
        return 0;
    }

    const auto& thisProcess = ThisProcess::get();

    e.started = nowUtc();
    e.host = thisProcess.host;
    e.user = thisProcess.user;
   #if ! (JUCE_WINDOWS || defined (_WIN32))
    e.pid = thisProcess.pid;
    e.bootId = thisProcess.bootId;
    e.processStart = thisProcess.start;
   #endif

    auto insert = [&]
    {
        return db.execute ("INSERT INTO updates (started, host, user, front_end, program_version, device_ids, manufacturer,"
                           " product, serial, path, version_before, image_path, image_product, image_version, image_sha256,"
                           " payload_bytes, blocks, blocks_written, outcome, duration_ms, pid, boot_id, process_start, signer_key_id)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 0, 'writing', 0,"
                           " ?18, ?19, ?20, ?21)",
                           { e.started, e.host, e.user, e.frontEnd, e.programVersion, e.deviceIds, e.manufacturer, e.product,
                             e.serial, e.path, e.versionBefore, e.imagePath, e.imageProduct, e.imageVersion, e.imageSha256,
                             e.payloadBytes, (juce::int64) e.blocks, (juce::int64) e.pid, e.bootId, e.processStart, e.signerKeyId });
    };

    // Damage found only now is kept aside, and the row goes into the new file.
    if (insert() || (db.foundDamage() && keepAside() && insert()))
        return db.lastInsertRowId();

    fail ("the update history " + file.getFullPathName() + " cannot be written");
    return 0;
}

bool UpdateHistory::saveProgress (juce::int64 id, int blocksWritten)
{
    const juce::ScopedLock sl (lock);

    if (id <= 0 || ! open())
        return false;

    if (db.execute ("UPDATE updates SET blocks_written = ?1 WHERE id = ?2", { (juce::int64) blocksWritten, id }))
        return true;

    // A progress save that is not written only lags: the row says less than was written. Its
    // end is what must be recorded, and the reserve is kept for that.
    return false;
}

bool UpdateHistory::end (juce::int64 id, const juce::String& outcome, int blocksWritten)
{
    const juce::ScopedLock sl (lock);

    if (id <= 0 || ! open())
        return false;

    const auto ended = nowUtc();
    juce::int64 started = 0;

    {
        SqliteConnection::Rows rows;

        if (db.execute ("SELECT started FROM updates WHERE id = ?1", { id }, &rows) && ! rows.empty())
            started = millisecondsOf (rows.front()[0]);
    }

    auto write = [&]
    {
        return db.execute ("UPDATE updates SET ended = ?1, outcome = ?2, blocks_written = ?3, duration_ms = ?4 WHERE id = ?5",
                           { ended, outcome, (juce::int64) blocksWritten,
                             started > 0 ? juce::jmax ((juce::int64) 0, millisecondsOf (ended) - started) : (juce::int64) 0,
                             id });
    };

    // The disk filled while the device was written: the room kept for this end is used.
    if (write() || ((db.getResultCode() & 0xff) == SQLITE_FULL && releaseReserve() && write()))
        return true;

    const bool damaged = db.foundDamage();
    fail ("the end of the update could not be written to the update history " + file.getFullPathName());

    if (damaged)
        keepAside();

    return false;
}

//==============================================================================
juce::Array<UpdateHistory::Entry> UpdateHistory::list (const juce::String& serial, int limit)
{
    const juce::ScopedLock sl (lock);
    juce::Array<Entry> entries;

    if (! open())
        return entries;

    // A file a full disk left empty, or whose writer has not made the table yet, holds no row.
    if (! hasTable())
    {
        if (db.getResultCode() != SQLITE_OK)
            fail ("the update history " + file.getFullPathName() + " cannot be read");

        return entries;
    }

    SqliteConnection::Rows rows;

    if (! db.execute (("SELECT " + localEntryColumns (db) + " FROM updates WHERE (?1 = '' OR serial = ?1)"
                       " ORDER BY id DESC LIMIT ?2").toRawUTF8(),
                      { serial, limit > 0 ? (juce::int64) limit : (juce::int64) -1 }, &rows))
    {
        const bool damaged = db.foundDamage();
        fail ("the update history " + file.getFullPathName() + " cannot be read");

        // A reader says so; the next program that records keeps the file aside.
        if (damaged && access == Access::readOnly)
            problem << " (a program that records updates keeps it aside and starts a new one)";
        else if (damaged)
            keepAside();

        return entries;
    }

    juce::StringArray writtenSince;     // devices with a success newer than the rows that follow

    for (const auto& row : rows)
    {
        auto e = entryFromColumns (row, 0);
        e.interrupted = e.outcome == "writing" && ! isProcessRunning (e.pid, e.bootId, e.processStart);
        e.writtenAgain = e.interrupted && writtenSince.contains (e.deviceKey());

        if (e.outcome == "success")
            writtenSince.addIfNotAlreadyThere (e.deviceKey());

        entries.add (e);
    }

    return entries;
}

juce::Array<UpdateHistory::Entry> UpdateHistory::interruptedUpdates()
{
    juce::Array<Entry> result;
    juce::StringArray seen;

    // Newest first: a device written successfully after its interruption or failure is fine again.
    for (const auto& e : list())
    {
        const auto key = e.deviceKey();

        if (seen.contains (key))
            continue;

        if (e.outcome == "success" || e.outcome == finishWaitCut)
            seen.add (key);
        else if (e.holdsPartOfAnImage())
        {
            seen.add (key);
            result.add (e);
        }
    }

    return result;
}

juce::Array<UpdateHistory::Entry> UpdateHistory::readInterruptedUpdates (const juce::File& file, juce::String& problem)
{
    problem.clear();

    // A record not kept yet has nothing to say, and nothing wrong with it.
    if (! file.exists())
        return {};

    UpdateHistory reader (file, Access::readOnly);
    const auto interrupted = reader.interruptedUpdates();
    problem = reader.getProblem();
    return interrupted;
}

UpdateHistory::Entry UpdateHistory::interruptedUpdateOf (const HidDeviceEntry& device, const juce::Array<Entry>& interrupted)
{
    for (const auto& e : interrupted)
        if (e.deviceKey() == device.identity())
            return e;

    return {};
}

bool UpdateHistory::isProcessRunning (int pid, const juce::String& bootId, juce::int64 processStart)
{
   #if ! (JUCE_WINDOWS || defined (_WIN32))
    if (pid <= 0)
        return false;

    // Every process of another boot has ended, whatever number it had.
    if (bootId != ThisProcess::get().bootId)
        return false;

    const auto process = processStatOf (juce::String (pid));

    // No process has that number now.
    if (! process.exists)
        return false;

    // It has ended; only its remains wait for its parent.
    if (process.ended)
        return false;

    // Another program has been given the number since.
    if (process.start != processStart)
        return false;

    return true;
   #else
    juce::ignoreUnused (pid, bootId, processStart);
    return true;
   #endif
}
