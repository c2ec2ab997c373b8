#include "history/SqliteConnection.h"

#include "history/UpdateHistory.h"
#include "history/SqliteLibrary.h"

SqliteConnection::SqliteConnection() = default;

SqliteConnection::~SqliteConnection()
{
    close();
}

void SqliteConnection::close()
{
    if (db != nullptr)
        sqlite->close (db);

    db = nullptr;
    sqlite.reset();
}

void SqliteConnection::failed (int code)
{
    resultCode = code;
    error = db != nullptr ? juce::String::fromUTF8 (sqlite->errorMessage (db)) : juce::String ("it cannot be opened");
}

bool SqliteConnection::foundDamage() const noexcept
{
    const auto code = resultCode & 0xff;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

juce::StringArray SqliteConnection::readerNamesOf (const juce::File& record)
{
    const auto uri = juce::URL (record).toString (false);

    // A database in WAL mode that was closed cleanly has no -wal and -shm files. A reader
    // would make both and could not remove them: it reads such a file as it stands, as it
    // does one whose folder it may not write to (another user's record). One being made (a
    // first writer's journal) is read with locks.
    auto beside = [&record] (const char* suffix) { return record.getSiblingFile (record.getFileName() + suffix).exists(); };

    if (! beside ("-wal") && ! beside ("-shm") && ! beside ("-journal"))
        return { uri + "?immutable=1" };

    return { uri + "?mode=ro", uri + "?immutable=1" };
}

bool SqliteConnection::open (const juce::File& file, Mode mode)
{
    close();
    error.clear();
    resultCode = SQLITE_OK;
    missingLibrary = false;

    if (mode != Mode::create && ! file.existsAsFile())
    {
        resultCode = SQLITE_CANTOPEN;
        error = "there is no file " + file.getFullPathName();
        return false;
    }

    sqlite = std::make_unique<SqliteLibrary>();

    if (! sqlite->load())
    {
        sqlite.reset();
        missingLibrary = true;
        resultCode = SQLITE_CANTOPEN;
        error = "the SQLite library (libsqlite3) cannot be loaded";
        return false;
    }

    const bool readOnly = mode == Mode::readOnly;
    const auto names = readOnly ? readerNamesOf (file) : juce::StringArray (file.getFullPathName());
    const auto flags = (readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE)
                     | (mode == Mode::create ? SQLITE_OPEN_CREATE : 0)
                     | SQLITE_OPEN_FULLMUTEX;

    for (const auto& name : names)
    {
        const auto opened = sqlite->open (name.toRawUTF8(), &db, flags, nullptr);

        if (opened == SQLITE_OK)
        {
            sqlite->busyTimeout (db, UpdateHistory::busyTimeoutMs);

            // A reader finds out here whether the file can be read at all.
            if (! readOnly || execute ("SELECT count(*) FROM sqlite_master"))
                return true;
        }
        else
        {
            failed (opened);
        }

        if (db != nullptr)
            sqlite->close (db);

        db = nullptr;
    }

    sqlite.reset();
    return false;
}

bool SqliteConnection::execute (const char* sql, const juce::Array<juce::var>& parameters, Rows* rows)
{
    error.clear();
    resultCode = SQLITE_OK;

    if (db == nullptr)
    {
        resultCode = SQLITE_MISUSE;
        error = "not open";
        return false;
    }

    sqlite3_stmt* statement = nullptr;

    if (const auto prepared = sqlite->prepare (db, sql, -1, &statement, nullptr); prepared != SQLITE_OK)
    {
        failed (prepared);
        sqlite->finalize (statement);
        return false;
    }

    for (int i = 0; i < parameters.size(); ++i)
    {
        const auto& p = parameters.getReference (i);

        // Outside text goes in only this way, never into the SQL itself.
        if (p.isVoid())
            sqlite->bindNull (statement, i + 1);
        else if (p.isInt() || p.isInt64())
            sqlite->bindInt64 (statement, i + 1, (juce::int64) p);
        else
            sqlite->bindText (statement, i + 1, p.toString().toRawUTF8(), -1, SQLITE_TRANSIENT);
    }

    // A write lock wanted while another connection takes one is not waited out by the busy
    // timeout: it is tried again, for at most as long.
    const auto giveUpAt = juce::Time::getMillisecondCounterHiRes() + UpdateHistory::busyTimeoutMs;
    int result = SQLITE_OK;

    for (;;)
    {
        result = sqlite->step (statement);

        if (result == SQLITE_ROW)
        {
            if (rows != nullptr)
            {
                juce::StringArray row;

                for (int c = 0; c < sqlite->columnCount (statement); ++c)
                {
                    const auto* text = reinterpret_cast<const char*> (sqlite->columnText (statement, c));
                    row.add (text != nullptr ? juce::String::fromUTF8 (text) : juce::String());
                }

                rows->push_back (row);
            }

            continue;
        }

        if ((result != SQLITE_BUSY && result != SQLITE_LOCKED) || juce::Time::getMillisecondCounterHiRes() >= giveUpAt)
            break;

        if (rows != nullptr)
            rows->clear();

        sqlite->reset (statement);
        juce::Thread::sleep (5);
    }

    if (result != SQLITE_DONE)
        failed (result);

    sqlite->finalize (statement);
    return result == SQLITE_DONE;
}

bool SqliteConnection::has (const char* name)
{
    Rows rows;
    return execute ("SELECT 1 FROM sqlite_master WHERE name = ?1", { juce::String (name) }, &rows) && ! rows.empty();
}

juce::int64 SqliteConnection::lastInsertRowId() const
{
    return db != nullptr ? (juce::int64) sqlite->lastInsertRowId (db) : 0;
}
