#include "history/SiteConnection.h"

#include "history/PostgresLibrary.h"

#include <poll.h>

namespace
{
    double nowMs()      { return juce::Time::getMillisecondCounterHiRes(); }

    /** libpq's messages end with a line break and may hold several lines ("...: No such file
        or directory", "Is the server running...?"): one line, each of them a sentence of its own.
    */
    juce::String tidy (const char* message)
    {
        auto lines = juce::StringArray::fromLines (juce::String::fromUTF8 (message != nullptr ? message : ""));
        lines.trim();
        lines.removeEmptyStrings();
        return lines.joinIntoString ("; ");
    }

    /** The server's notices ("already exists, skipping") are no business of our users. */
    void ignoreNotice (void*, const char*) {}

    /** Why libpq refuses the string, or why we do; libpq must be loaded. */
    juce::String problemWith (const PostgresLibrary& libpq, const juce::String& conninfo)
    {
        if (conninfo.trim().isEmpty())
            return "the site record's connection string is empty";

        char* message = nullptr;
        auto* options = libpq.conninfoParse (conninfo.toRawUTF8(), &message);

        if (options == nullptr)
        {
            const auto why = message != nullptr ? tidy (message) : juce::String ("it cannot be read");

            if (message != nullptr)
                libpq.freeMemory (message);

            return "the site record's connection string is not valid: " + why;
        }

        bool hasPassword = false;

        for (auto* o = options; o->keyword != nullptr; ++o)
            if (juce::String (o->keyword) == "password" && o->val != nullptr && *o->val != 0)
                hasPassword = true;

        libpq.conninfoFree (options);

        if (hasPassword)
            return "the site record's connection string holds a password, which is not taken from a command line"
                   " or a settings file: keep it in ~/.pgpass (or the file PGPASSFILE names) or a service file";

        return {};
    }
}

//==============================================================================
SiteConnection::SiteConnection (std::function<bool()> stop)
    : shouldStop (std::move (stop))
{
}

SiteConnection::~SiteConnection()
{
    close();
}

juce::String SiteConnection::checkConnectionString (const juce::String& conninfo)
{
    PostgresLibrary libpq;

    if (! libpq.load())
        return PostgresLibrary::loadError();

    return problemWith (libpq, conninfo);
}

void SiteConnection::failWith (const juce::String& why)
{
    error = why;
}

void SiteConnection::close()
{
    if (connection != nullptr)
        libpq->finish (connection);

    connection = nullptr;
    libpq.reset();
}

bool SiteConnection::waitForSocket (Wait what, double deadlineMs)
{
    const auto fd = libpq->socket (connection);

    if (fd < 0)
        return false;

    for (;;)
    {
        if (shouldStop != nullptr && shouldStop())
        {
            failWith ("stopped");
            return false;
        }

        const auto left = deadlineMs - nowMs();

        if (left <= 0)
            return false;

        pollfd p { fd, (short) (what == Wait::read ? POLLIN : POLLOUT), 0 };
        const auto ready = ::poll (&p, 1, (int) juce::jlimit (1.0, 100.0, left));

        if (ready > 0)
            return true;

        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool SiteConnection::connect (const juce::String& conninfo)
{
    close();
    error.clear();
    sqlState.clear();
    stringRefused = false;

    libpq = std::make_unique<PostgresLibrary>();

    if (! libpq->load())
    {
        libpq.reset();
        failWith (PostgresLibrary::loadError());
        return false;
    }

    if (const auto problem = problemWith (*libpq, conninfo); problem.isNotEmpty())
    {
        stringRefused = true;
        failWith (problem);
        close();
        return false;
    }

    // The string's own settings come in place of dbname; what follows it is ours. libpq's
    // connect_timeout (whole seconds, at least 2) is a second bound under our own.
    const auto seconds = juce::String (juce::jmax (2, connectTimeoutMs / 1000));
    const auto info = conninfo.toStdString();
    const char* keywords[] = { "connect_timeout", "application_name", "dbname", "client_encoding", nullptr };
    const char* values[]   = { seconds.toRawUTF8(), "vyn-device-updater", info.c_str(), "UTF8", nullptr };

    connection = libpq->connectStartParams (keywords, values, 1);

    if (connection == nullptr)
    {
        failWith ("libpq cannot start a connection");
        close();
        return false;
    }

    const auto deadline = nowMs() + connectTimeoutMs;
    auto state = libpq->status (connection) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;

    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED)
    {
        if (! waitForSocket (state == PGRES_POLLING_READING ? Wait::read : Wait::write, deadline))
        {
            if (error != "stopped")
                failWith ("the server did not answer within " + juce::String (connectTimeoutMs / 1000) + " s");

            close();
            return false;
        }

        state = libpq->connectPoll (connection);
    }

    if (state == PGRES_POLLING_FAILED)
    {
        failWith (tidy (libpq->errorMessage (connection)));
        close();
        return false;
    }

    libpq->setNoticeProcessor (connection, ignoreNotice, nullptr);
    libpq->setNonBlocking (connection, 1);
    return true;
}

bool SiteConnection::execute (const char* sql, const juce::Array<juce::var>& parameters, Rows* rows)
{
    error.clear();
    sqlState.clear();

    if (connection == nullptr)
    {
        failWith ("not connected");
        return false;
    }

    std::vector<std::string> texts;
    std::vector<const char*> values;
    texts.reserve ((size_t) parameters.size());

    for (const auto& p : parameters)
        texts.push_back (p.toString().toStdString());

    for (int i = 0; i < parameters.size(); ++i)
        values.push_back (parameters.getReference (i).isVoid() ? nullptr : texts[(size_t) i].c_str());

    const auto deadline = nowMs() + statementTimeoutMs;

    auto giveUp = [this] (const juce::String& why)
    {
        failWith (why);
        // The connection is in the middle of a statement: it cannot be used again.
        libpq->finish (connection);
        connection = nullptr;
        return false;
    };

    if (libpq->sendQueryParams (connection, sql, (int) values.size(), nullptr, values.data(), nullptr, nullptr, 0) == 0)
        return giveUp (tidy (libpq->errorMessage (connection)));

    for (;;)
    {
        const auto flushed = libpq->flush (connection);

        if (flushed == 0)
            break;

        if (flushed < 0 || ! waitForSocket (Wait::write, deadline))
            return giveUp (flushed < 0 ? tidy (libpq->errorMessage (connection))
                                       : "the server did not take the statement within " + juce::String (statementTimeoutMs / 1000) + " s");
    }

    bool ok = true;

    for (;;)
    {
        while (libpq->isBusy (connection))
        {
            if (! waitForSocket (Wait::read, deadline))
                return giveUp (error == "stopped" ? error
                                                  : "the server did not answer within " + juce::String (statementTimeoutMs / 1000) + " s");

            if (libpq->consumeInput (connection) == 0)
                return giveUp (tidy (libpq->errorMessage (connection)));
        }

        auto* result = libpq->getResult (connection);

        if (result == nullptr)
            break;

        const auto status = libpq->resultStatus (result);

        if (status == PGRES_TUPLES_OK && rows != nullptr)
        {
            const auto count = libpq->tupleCount (result);
            const auto fields = libpq->fieldCount (result);

            for (int r = 0; r < count; ++r)
            {
                juce::StringArray row;

                for (int f = 0; f < fields; ++f)
                    row.add (libpq->getIsNull (result, r, f) ? juce::String() : juce::String::fromUTF8 (libpq->getValue (result, r, f)));

                rows->push_back (row);
            }
        }
        else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && ok)
        {
            ok = false;
            failWith (tidy (libpq->resultErrorMessage (result)));

            if (const auto* state = libpq->resultErrorField (result, PG_DIAG_SQLSTATE))
                sqlState = state;
        }

        libpq->clear (result);
    }

    if (ok && libpq->status (connection) == CONNECTION_BAD)
        return giveUp (tidy (libpq->errorMessage (connection)));

    return ok;
}
