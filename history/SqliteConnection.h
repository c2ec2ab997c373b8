#pragma once

#include <juce_core/juce_core.h>

#include <vector>

struct sqlite3;
struct SqliteLibrary;

//==============================================================================
/**
    A connection to the local record's SQLite file, under the local history and the site
    record's outbox alike: libsqlite3 opened at run time with it and let go of by close(),
    statements with bound parameters only, and another process's lock waited for (WAL, a
    busy timeout) up to UpdateHistory::busyTimeoutMs.

    One thread at a time.
*/
class SqliteConnection
{
public:
    SqliteConnection();
    ~SqliteConnection();

    enum class Mode
    {
        /** Only reads, never creating or changing the file, nor leaving one beside it. */
        readOnly,
        /** Reads and writes a file that exists. */
        readWrite,
        /** Reads and writes, making the file when there is none. */
        create
    };

    /** Opens the file. False with getError() when it cannot; libraryMissing() then says
        whether libsqlite3 itself could not be loaded.
    */
    bool open (const juce::File& file, Mode mode);

    bool isOpen() const noexcept                    { return db != nullptr; }

    /** True when the last open() failed because libsqlite3 cannot be loaded. */
    bool libraryMissing() const noexcept            { return missingLibrary; }

    /** The rows a statement returned, each value as text (NULL as an empty string). */
    using Rows = std::vector<juce::StringArray>;

    /** Runs one statement with its parameters bound (?1, ?2...: an int or int64 var as an
        integer, a void var as NULL, anything else as text), collecting its rows. True when
        it ran to its end.
    */
    bool execute (const char* sql, const juce::Array<juce::var>& parameters = {}, Rows* rows = nullptr);

    /** Whether the database has a table (or trigger, or index) of this name. */
    bool has (const char* name);

    /** The row ID the last INSERT on this connection gave. */
    juce::int64 lastInsertRowId() const;

    void close();

    /** Why the last call failed, as SQLite said it; empty after one that did not. */
    const juce::String& getError() const noexcept   { return error; }

    /** SQLite's result code of the last call that failed (SQLITE_OK after one that did not). */
    int getResultCode() const noexcept              { return resultCode; }

    /** True when the last call failed because the file is no database or is damaged. */
    bool foundDamage() const noexcept;

    /** The SQLite URIs, to try in turn, under which a reader opens a record read-only
        without leaving a file beside it.
    */
    static juce::StringArray readerNamesOf (const juce::File& record);

private:
    void failed (int code);

    std::unique_ptr<SqliteLibrary> sqlite;
    sqlite3* db = nullptr;
    juce::String error;
    int resultCode = 0;
    bool missingLibrary = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SqliteConnection)
};
