#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

struct PostgresLibrary;
struct pg_conn;

//==============================================================================
/**
    One connection to the PostgreSQL server of the site record, through libpq opened at run
    time, in which nothing waits longer than the bound it is given: the connection is made
    and every statement runs without blocking, the socket polled until an answer or the
    deadline, so that a server that is down, slow or silent costs at most that bound.

    Credentials come only the ways libpq reads them (~/.pgpass, PGPASSFILE, a service file,
    peer or certificate authentication): a connection string that holds a password is refused.
    Values reach the server only as bound parameters; SQL text is the program's own.

    One thread at a time; shouldStop (if given) is asked between polls, at least every 100 ms.
*/
class SiteConnection
{
public:
    /** The environment variable that names the site record when no option does. */
    static constexpr const char* environmentVariable = "VYN_UPDATER_SITE_RECORD";

    /** How long making a connection may take. */
    static constexpr int connectTimeoutMs = 3000;

    /** How long one statement may take. */
    static constexpr int statementTimeoutMs = 5000;

    explicit SiteConnection (std::function<bool()> shouldStop = {});
    ~SiteConnection();

    /** Why libpq does not take this connection string (unknown keys, bad syntax), or why it
        is refused (it holds a password, or is empty); empty when it may be used. Loads libpq
        for the check and lets it go.
    */
    static juce::String checkConnectionString (const juce::String& conninfo);

    /** Connects (loading libpq first). False with getError() when libpq is missing, the
        string is refused, or the server does not take the connection within connectTimeoutMs.
    */
    bool connect (const juce::String& conninfo);

    bool isConnected() const noexcept               { return connection != nullptr; }

    /** True when the last connect() failed on the string itself (checkConnectionString). */
    bool isStringRefused() const noexcept           { return stringRefused; }

    /** The rows a statement returned, each value as text (NULL as an empty string). */
    using Rows = std::vector<juce::StringArray>;

    /** Runs one statement with its parameters bound ($1, $2...: a void var is NULL, anything
        else its text) and waits at most statementTimeoutMs for it. False with getError() and
        getSqlState() when it failed; a statement that did not end in time closes the
        connection.
    */
    bool execute (const char* sql, const juce::Array<juce::var>& parameters = {}, Rows* rows = nullptr);

    /** Closes the connection and lets go of libpq. */
    void close();

    /** Why the last call failed, as libpq or the server said it. */
    const juce::String& getError() const noexcept           { return error; }

    /** The SQLSTATE code of the last failed statement; empty when none was given. */
    const juce::String& getSqlState() const noexcept        { return sqlState; }

private:
    enum class Wait { read, write };
    bool waitForSocket (Wait what, double deadlineMs);
    void failWith (const juce::String& why);

    std::function<bool()> shouldStop;
    std::unique_ptr<PostgresLibrary> libpq;
    pg_conn* connection = nullptr;
    juce::String error, sqlState;
    bool stringRefused = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SiteConnection)
};
