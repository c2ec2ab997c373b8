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

bool SqliteConnection::open (const juce::File& file, bool readOnly)
{
    close();
    error.clear();

    if (! file.existsAsFile())
    {
        error = "there is no file " + file.getFullPathName();
        return false;
    }

    sqlite = std::make_unique<SqliteLibrary>();

    if (! sqlite->load())
    {
        sqlite.reset();
        error = "the SQLite library (libsqlite3) cannot be loaded";
        return false;
    }

    // A reader opens the file as UpdateHistory's readers do, leaving nothing beside it.
    const auto names = readOnly ? UpdateHistory::readerNamesOf (file) : juce::StringArray (file.getFullPathName());
    const auto flags = (readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX;

    for (const auto& name : names)
    {
        if (sqlite->open (name.toRawUTF8(), &db, flags, nullptr) == SQLITE_OK
            && (! readOnly || execute ("SELECT count(*) FROM sqlite_master")))
            break;

        error = db != nullptr ? juce::String::fromUTF8 (sqlite->errorMessage (db)) : juce::String ("it cannot be opened");

        if (db != nullptr)
            sqlite->close (db);

        db = nullptr;
    }

    if (db == nullptr)
    {
        close();
        return false;
    }

    error.clear();

    sqlite->busyTimeout (db, UpdateHistory::busyTimeoutMs);
    return true;
}

bool SqliteConnection::execute (const char* sql, const juce::Array<juce::var>& parameters, Rows* rows)
{
    error.clear();

    if (db == nullptr)
    {
        error = "not open";
        return false;
    }

    sqlite3_stmt* statement = nullptr;

    if (sqlite->prepare (db, sql, -1, &statement, nullptr) != SQLITE_OK)
    {
        error = juce::String::fromUTF8 (sqlite->errorMessage (db));
        sqlite->finalize (statement);
        return false;
    }

    for (int i = 0; i < parameters.size(); ++i)
    {
        const auto& p = parameters.getReference (i);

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
        error = juce::String::fromUTF8 (sqlite->errorMessage (db));

    sqlite->finalize (statement);
    return result == SQLITE_DONE;
}

bool SqliteConnection::has (const char* name)
{
    Rows rows;
    return execute ("SELECT 1 FROM sqlite_master WHERE name = ?1", { juce::String (name) }, &rows) && ! rows.empty();
}
