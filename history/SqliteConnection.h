#pragma once

#include <juce_core/juce_core.h>

#include <vector>

struct sqlite3;
struct SqliteLibrary;

//==============================================================================
/**
    A connection of its own to the local record's SQLite file, beside UpdateHistory's, for
    the site record's outbox: libsqlite3 opened at run time with it and let go of by close(),
    statements with bound parameters only, and another process's lock waited for (WAL, a
    busy timeout) up to UpdateHistory::busyTimeoutMs.

    One thread at a time.
*/
class SqliteConnection
{
public:
    SqliteConnection();
    ~SqliteConnection();

    /** Opens an existing file: for reading and writing, or only reading (never creating or
        changing it). False with getError() when it cannot.
    */
    bool open (const juce::File& file, bool readOnly);

    bool isOpen() const noexcept                    { return db != nullptr; }

    /** The rows a statement returned, each value as text (NULL as an empty string). */
    using Rows = std::vector<juce::StringArray>;

    /** Runs one statement with its parameters bound (?1, ?2...: an int or int64 var as an
        integer, a void var as NULL, anything else as text), collecting its rows.
    */
    bool execute (const char* sql, const juce::Array<juce::var>& parameters = {}, Rows* rows = nullptr);

    /** Whether the database has a table (or trigger, or index) of this name. */
    bool has (const char* name);

    void close();

    /** Why the last call failed, as SQLite said it. */
    const juce::String& getError() const noexcept   { return error; }

private:
    std::unique_ptr<SqliteLibrary> sqlite;
    sqlite3* db = nullptr;
    juce::String error;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SqliteConnection)
};
