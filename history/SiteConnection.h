#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

struct PostgresLibrary;
struct pg_conn;

//==============================================================================
/**
    One connection to the PostgreSQL server of the site record, through libpq opened at run
    time, in which nothing waits longer than the bound it is given: the server's name is
    looked up on a helper that is never waited for beyond the bound (NameLookup), the
    connection is made and every statement runs without blocking, the socket polled until an
    answer or the deadline, so that a server or name server that is down, slow or silent
    costs at most that bound.

    Credentials come only the ways libpq reads them (~/.pgpass, PGPASSFILE, a service file,
    peer or certificate authentication): a connection string that holds a password is refused.
    And a password goes only where no stranger can read it: over TCP the server must prove
    its name with TLS (sslmode=verify-full) unless the string chooses another sslmode, which
    getWarning() then says; over a Unix socket only to a socket folder that belongs to the user
    or root (and is not writable by others), or to the server's account as the string names
    it with requirepeer (the system's "postgres" account is checked that way without being
    named). Error texts never hold a password (redacted()).

    Values reach the server only as bound parameters; SQL text is the program's own. Values
    read back are cut at maxValueBytes each.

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

    /** The most of one value read from the server that is kept: longer ones are cut and end
        with " … (N more bytes)" (OutsideText::capped).
    */
    static constexpr size_t maxValueBytes = 64 * 1024;

    /** The account of the system's PostgreSQL server, whose socket folder is trusted once the
        socket's peer is checked to be it.
    */
    static constexpr const char* systemServerAccount = "postgres";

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

    /** Why the last call failed, as libpq or the server said it (passwords redacted). */
    const juce::String& getError() const noexcept           { return error; }

    /** After a connect(): what the user should know about how safely it was made (a
        connection string that lets the server go unverified), in a sentence; empty when
        nothing is to be said.
    */
    const juce::String& getWarning() const noexcept         { return warning; }

    /** How many values the last execute() cut at maxValueBytes. */
    int getValuesCut() const noexcept                       { return valuesCut; }

    /** The text with every password in it (a URI's user:password@, a password=value)
        replaced by "***".
    */
    static juce::String redacted (const juce::String& text);

    /** The SQLSTATE code of the last failed statement; empty when none was given. */
    const juce::String& getSqlState() const noexcept        { return sqlState; }

private:
    enum class Wait { read, write };
    bool waitForSocket (Wait what, double deadlineMs);
    void failWith (const juce::String& why);

    juce::String settingsProblem (const juce::String& conninfo, juce::StringArray& keywords, juce::StringArray& values,
                                  double deadlineMs);

    std::function<bool()> shouldStop;
    std::unique_ptr<PostgresLibrary> libpq;
    pg_conn* connection = nullptr;
    juce::String error, sqlState, warning;
    bool stringRefused = false;
    int valuesCut = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SiteConnection)
};
