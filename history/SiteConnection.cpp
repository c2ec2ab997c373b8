#include "history/SiteConnection.h"

#include "history/NameLookup.h"
#include "history/PostgresLibrary.h"
#include "platform/OutsideText.h"

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    double nowMs()      { return juce::Time::getMillisecondCounterHiRes(); }

    /** libpq's messages end with a line break and may hold several lines ("...: No such file
        or directory", "Is the server running...?"): one line, each of them a sentence of its
        own, without a password that libpq may have echoed from the string.
    */
    juce::String tidy (const char* message)
    {
        auto lines = juce::StringArray::fromLines (juce::String::fromUTF8 (message != nullptr ? message : ""));
        lines.trim();
        lines.removeEmptyStrings();
        return SiteConnection::redacted (lines.joinIntoString ("; "));
    }

    /** Where libpq looks for the server's socket when the string names no host (Debian's). */
    constexpr const char* defaultSocketFolder = "/var/run/postgresql";

    juce::String accountName (uid_t uid)
    {
        if (const auto* entry = ::getpwuid (uid))
            return juce::String::fromUTF8 (entry->pw_name);

        return "#" + juce::String ((int) uid);
    }

    /** Why a password must not go to the socket in this folder; empty when it may (and
        checkSystemAccount set when libpq is to check that the server runs as the system's
        PostgreSQL account).
    */
    juce::String socketFolderProblem (const juce::String& folder, const juce::String& port, bool& checkSystemAccount)
    {
        struct stat info {};

        // A folder that is not there holds no socket: the connection fails on its own.
        if (::stat (folder.toRawUTF8(), &info) != 0)
            return {};

        auto owner = info.st_uid;

        // In a folder everyone may write to (/tmp), the socket is whoever made it.
        if ((info.st_mode & S_IWOTH) != 0)
        {
            struct stat socketInfo {};
            const auto socketPath = folder + "/.s.PGSQL." + (port.isNotEmpty() ? port : juce::String ("5432"));

            if (::lstat (socketPath.toRawUTF8(), &socketInfo) != 0)
                return {};

            owner = socketInfo.st_uid;
        }

        if (owner == ::geteuid() || owner == 0)
            return {};

        const auto name = accountName (owner);

        if (name == SiteConnection::systemServerAccount)
        {
            checkSystemAccount = true;
            return {};
        }

        return "the site record's socket folder " + folder + " belongs to the account " + name
               + ", which could read a password sent there: if the server runs as " + name
               + ", say so in the connection string with requirepeer=" + name;
    }

    /** The server's notices ("already exists, skipping") are no business of our users. */
    void ignoreNotice (void*, const char*) {}

    /** Why libpq refuses the string, or why we do; libpq must be loaded. */
    juce::String problemWith (const PostgresLibrary& libpq, const juce::String& conninfo, juce::StringPairArray* settings = nullptr)
    {
        if (conninfo.trim().isEmpty())
            return "the site record's connection string is empty";

        char* message = nullptr;
        auto* options = libpq.conninfoParse (conninfo.toRawUTF8(), &message);

        if (options == nullptr)
        {
            // libpq repeats the string, and with it any password: tidy() takes that out.
            const auto why = message != nullptr ? tidy (message) : juce::String ("it cannot be read");

            if (message != nullptr)
                libpq.freeMemory (message);

            return "the site record's connection string is not valid: " + why;
        }

        bool hasPassword = false;

        for (auto* o = options; o->keyword != nullptr; ++o)
        {
            if (o->val == nullptr || *o->val == 0)
                continue;

            if (juce::String (o->keyword) == "password")
                hasPassword = true;
            else if (settings != nullptr)
                settings->set (o->keyword, juce::String::fromUTF8 (o->val));
        }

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

juce::String SiteConnection::redacted (const juce::String& text)
{
    auto result = text;

    // postgresql://user:password@host...: what lies between the first ':' after the scheme
    // and the last '@' of the address.
    for (int from = 0;;)
    {
        const auto scheme = result.indexOf (from, "://");

        if (scheme < 0)
            break;

        const auto start = scheme + 3;
        auto end = start;

        while (end < result.length() && ! juce::CharacterFunctions::isWhitespace (result[end]) && result[end] != '"' && result[end] != '\'')
            ++end;

        const auto authority = result.substring (start, end);
        const auto at = authority.lastIndexOfChar ('@');
        const auto colon = authority.indexOfChar (':');

        if (at > 0 && colon >= 0 && colon < at)
            result = result.substring (0, start + colon + 1) + "***" + result.substring (start + at);

        from = start;
    }

    // password=value and password = 'quoted value'
    for (int from = 0;;)
    {
        const auto key = result.indexOfIgnoreCase (from, "password");

        if (key < 0)
            break;

        auto p = key + 8;

        while (p < result.length() && result[p] == ' ')
            ++p;

        if (p >= result.length() || result[p] != '=')
        {
            from = key + 8;
            continue;
        }

        ++p;

        while (p < result.length() && result[p] == ' ')
            ++p;

        auto end = p;

        if (end < result.length() && result[end] == '\'')
        {
            for (++end; end < result.length() && result[end] != '\''; ++end)
                if (result[end] == '\\')
                    ++end;

            end = juce::jmin (end + 1, result.length());
        }
        else
        {
            while (end < result.length() && ! juce::CharacterFunctions::isWhitespace (result[end]))
                ++end;
        }

        result = result.substring (0, p) + "***" + result.substring (end);
        from = p + 3;
    }

    return result;
}

juce::String SiteConnection::settingsProblem (const juce::String& conninfo, juce::StringArray& keywords,
                                              juce::StringArray& values, double deadlineMs)
{
    juce::StringPairArray settings;
    problemWith (*libpq, conninfo, &settings);

    // What the string leaves out, libpq takes from the environment.
    auto setting = [&settings] (const char* key, const char* variable)
    {
        const auto value = settings[key];
        return value.isNotEmpty() ? value : juce::SystemStats::getEnvironmentVariable (variable, {});
    };

    const auto hostList = setting ("host", "PGHOST");
    const auto addressList = setting ("hostaddr", "PGHOSTADDR");
    const auto peer = setting ("requirepeer", "PGREQUIREPEER");
    const auto sslMode = setting ("sslmode", "PGSSLMODE");

    juce::StringArray hosts, ports, addresses;
    hosts.addTokens (hostList.isNotEmpty() ? hostList : juce::String (defaultSocketFolder), ",", {});
    ports.addTokens (setting ("port", "PGPORT"), ",", {});

    bool overTcp = false, checkSystemAccount = false;
    NameLookup lookup;

    for (int i = 0; i < hosts.size(); ++i)
    {
        const auto host = hosts[i].trim();
        addresses.add ({});

        if (host.startsWithChar ('/'))
        {
            if (peer.isEmpty())
                if (const auto why = socketFolderProblem (host, ports.size() == 1 ? ports[0] : ports[i], checkSystemAccount); why.isNotEmpty())
                    return why;
        }
        else if (host.startsWithChar ('@'))
        {
            if (peer.isEmpty())
                return "the site record's socket " + host + " is in the abstract namespace, where anyone may make it: say whose "
                       "server it is in the connection string with requirepeer=ACCOUNT";
        }
        else
        {
            overTcp = true;

            // libpq would look the name up itself, blocking for as long as the resolver
            // takes: it gets the address instead, and keeps the name to check the server's
            // certificate and to find the password.
            if (addressList.isEmpty())
            {
                const auto address = lookup.addressOf (host, deadlineMs, shouldStop);

                if (address.isEmpty())
                    return lookup.getError() == "stopped" ? lookup.getError()
                                                          : "the name " + host + " could not be looked up within "
                                                                + juce::String (connectTimeoutMs / 1000) + " s: " + lookup.getError();

                addresses.set (i, address);
            }
        }
    }

    if (overTcp && addressList.isEmpty())
    {
        keywords.add ("hostaddr");
        values.add (addresses.joinIntoString (","));
    }

    if (checkSystemAccount)
    {
        keywords.add ("requirepeer");
        values.add (systemServerAccount);
    }

    if (overTcp)
    {
        if (sslMode.isEmpty())
        {
            keywords.add ("sslmode");
            values.add ("verify-full");
        }
        else if (sslMode != "verify-full")
        {
            warning = "the site record's connection string sets sslmode=" + sslMode + ", so the server is not checked to be "
                      "the one named and a password may reach whoever answers; sslmode=verify-full checks it";
        }
    }

    return {};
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
    warning.clear();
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

    // The name lookup and the connection share one bound.
    const auto deadline = nowMs() + connectTimeoutMs;

    // The string's own settings come in place of dbname; what follows it is ours (added only
    // where the string is silent). libpq's connect_timeout (whole seconds, at least 2) is a
    // second bound under our own.
    juce::StringArray keywords { "connect_timeout", "application_name", "dbname", "client_encoding" };
    juce::StringArray values { juce::String (juce::jmax (2, connectTimeoutMs / 1000)), "vyn-device-updater", conninfo, "UTF8" };

    if (const auto problem = settingsProblem (conninfo, keywords, values, deadline); problem.isNotEmpty())
    {
        failWith (problem);
        close();
        return false;
    }

    std::vector<const char*> keywordPointers, valuePointers;

    for (int i = 0; i < keywords.size(); ++i)
    {
        keywordPointers.push_back (keywords[i].toRawUTF8());
        valuePointers.push_back (values[i].toRawUTF8());
    }

    keywordPointers.push_back (nullptr);
    valuePointers.push_back (nullptr);

    connection = libpq->connectStartParams (keywordPointers.data(), valuePointers.data(), 1);

    if (connection == nullptr)
    {
        failWith ("libpq cannot start a connection");
        close();
        return false;
    }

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
    valuesCut = 0;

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
                {
                    if (libpq->getIsNull (result, r, f))
                    {
                        row.add ({});
                        continue;
                    }

                    // A value of any size costs its cut copy only.
                    const auto length = (size_t) juce::jmax (0, libpq->getLength (result, r, f));
                    row.add (OutsideText::capped (libpq->getValue (result, r, f), length, maxValueBytes));

                    if (length > maxValueBytes)
                        ++valuesCut;
                }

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
