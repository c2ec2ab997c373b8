// The site record's parts that need no PostgreSQL server (tests/cli/site_record.sh runs a
// real one): the local record's outbox and station ID, the connection strings refused before
// any connection, a server that takes the connection and never answers, and the window's
// setting.

#include "history/UpdateHistory.h"
#include "history/LocalOutbox.h"
#include "history/NameLookup.h"
#include "history/SiteConnection.h"
#include "history/SiteRecordSender.h"
#include "shell/SiteRecordSetting.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    UpdateHistory::Entry transferOf (const juce::String& serial)
    {
        UpdateHistory::Entry e;
        e.frontEnd = "test";
        e.serial = serial;
        e.manufacturer = "VYN";
        e.blocks = 10;
        return e;
    }

    /** The outbox as "id@revision" in order. */
    juce::String outboxOf (LocalOutbox& outbox)
    {
        juce::StringArray rows;

        for (const auto& p : outbox.pending (0))
            rows.add (juce::String (p.entry.id) + "@" + juce::String (p.revision));

        return rows.joinIntoString (",");
    }

    /** Whether the database file has this table, looked at from outside. */
    bool fileHasTable (const juce::File& file, const char* name)
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2 (file.getFullPathName().toRawUTF8(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2 (db, "SELECT 1 FROM sqlite_master WHERE name = ?1", -1, &s, nullptr);
        sqlite3_bind_text (s, 1, name, -1, SQLITE_STATIC);
        const bool found = sqlite3_step (s) == SQLITE_ROW;
        sqlite3_finalize (s);
        sqlite3_close (db);
        return found;
    }

    /** A server that takes connections on a Unix socket (FOLDER/.s.PGSQL.5432) and never
        answers: the kernel completes each connection in the listen backlog.
    */
    struct SilentServer
    {
        explicit SilentServer (const juce::File& folder)
        {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            const auto path = folder.getChildFile (".s.PGSQL.5432").getFullPathName();
            path.copyToUTF8 (address.sun_path, sizeof (address.sun_path));
            fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
            listening = fd >= 0 && ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0
                        && ::listen (fd, 16) == 0;
            conninfo = "host=" + folder.getFullPathName() + " port=5432 dbname=site user=station";
        }

        ~SilentServer()     { if (fd >= 0) ::close (fd); }

        int fd = -1;
        bool listening = false;
        juce::String conninfo;
    };

    struct SiteRecordTest  : public ::testing::Test
    {
        testing_helpers::TemporaryFolder folder;
        juce::File file { folder.folder.getChildFile ("history.sqlite") };
    };

    //==============================================================================
    TEST_F (SiteRecordTest, TheOutboxHoldsEveryRowUntilItIsSentAsItStoodAndEveryWriteRaisesTheRevision)
    {
        UpdateHistory history (file);
        const auto first = history.begin (transferOf ("SN-1"));
        history.end (first, "success", 10);
        const auto second = history.begin (transferOf ("SN-2"));
        ASSERT_GT (second, first);

        // Rows recorded before the outbox existed join it when it is made.
        LocalOutbox outbox (file);
        ASSERT_TRUE (outbox.openForSending()) << outbox.getError();
        EXPECT_EQ (outboxOf (outbox), juce::String (first) + "@1," + juce::String (second) + "@1");

        // Written since: its revision goes up, in the row's own write.
        const auto read = outbox.pending (0);
        ASSERT_TRUE (history.saveProgress (second, 4));
        EXPECT_EQ (outboxOf (outbox), juce::String (first) + "@1," + juce::String (second) + "@2");
        EXPECT_EQ (outbox.pending (0)[1].entry.blocksWritten, 4);

        // Sent as it stood before the change: it stays; unchanged since: it goes.
        EXPECT_TRUE (outbox.markSent (read[0]));
        EXPECT_TRUE (outbox.markSent (read[1]));
        EXPECT_EQ (outboxOf (outbox), juce::String (second) + "@2");
        EXPECT_EQ (outbox.countPending(), 1);

        // The outcome and a new transfer come in again.
        EXPECT_TRUE (outbox.markSent (outbox.pending (0)[0]));
        EXPECT_EQ (outbox.countPending(), 0);
        history.end (second, "device unplugged", 7);
        const auto third = history.begin (transferOf ("SN-3"));
        const auto rows = outbox.pending (0);
        ASSERT_EQ (rows.size(), 2);
        EXPECT_EQ (rows[0].entry.id, second);
        EXPECT_EQ (rows[0].entry.outcome, "device unplugged");
        EXPECT_EQ (rows[0].entry.blocksWritten, 7);
        EXPECT_EQ (rows[1].entry.id, third);
        EXPECT_EQ (rows[1].entry.serial, "SN-3");
    }

    TEST_F (SiteRecordTest, AStationKeepsOneRandomIdAndAReaderChangesNothing)
    {
        UpdateHistory (file).begin (transferOf ("SN-1"));

        // Only looking: nothing is made.
        LocalOutbox reader (file);
        ASSERT_TRUE (reader.openForReading()) << reader.getError();
        EXPECT_TRUE (reader.getStationId().isEmpty());
        EXPECT_EQ (reader.countPending(), 0);
        reader.close();
        EXPECT_FALSE (fileHasTable (file, "site_outbox"));
        EXPECT_FALSE (fileHasTable (file, "site_station"));

        juce::String id;
        {
            LocalOutbox outbox (file);
            ASSERT_TRUE (outbox.openForSending());
            id = outbox.getStationId();
        }

        EXPECT_EQ (id.length(), 32);
        EXPECT_TRUE (id.containsOnly ("0123456789abcdef")) << id;

        LocalOutbox again (file);
        ASSERT_TRUE (again.openForSending());
        EXPECT_EQ (again.getStationId(), id);

        const auto otherFile = folder.folder.getChildFile ("other.sqlite");
        UpdateHistory (otherFile).begin (transferOf ("SN-1"));
        LocalOutbox other (otherFile);
        ASSERT_TRUE (other.openForSending());
        EXPECT_NE (other.getStationId(), id);

        // A record with no row yet has nothing to send and is not made by the sender.
        const auto missing = folder.folder.getChildFile ("missing.sqlite");
        LocalOutbox none (missing);
        EXPECT_FALSE (none.openForSending());
        EXPECT_FALSE (missing.exists());
    }

    TEST (SiteConnectionStrings, WhatLibpqRefusesAndPasswordsAreRefusedBeforeAnyConnection)
    {
        struct Case { const char* conninfo; const char* problem; };

        for (const auto& c : { Case { "host=/tmp dbname=site user=station sslmode=verify-full", "" },
                               Case { "postgresql://station@records.example:5432/site?sslmode=require", "" },
                               Case { "service=line", "" },
                               Case { "nosuchkey=1", "invalid connection option \"nosuchkey\"" },
                               Case { "host='unterminated", "not valid" },
                               Case { "postgresql://station:secret@records.example/site", "holds a password" },
                               Case { "host=records.example password=secret", "holds a password" },
                               Case { "  ", "empty" } })
        {
            const auto problem = SiteConnection::checkConnectionString (c.conninfo);

            if (juce::String (c.problem).isEmpty())
                EXPECT_TRUE (problem.isEmpty()) << c.conninfo << ": " << problem;
            else
                EXPECT_TRUE (problem.contains (c.problem)) << c.conninfo << ": " << problem;

            EXPECT_FALSE (problem.contains ("secret")) << problem;
        }
    }

    TEST (SiteConnectionStrings, ErrorTextsNeverHoldAPassword)
    {
        struct Case { const char* text; const char* shown; };

        for (const auto& c : { Case { "invalid URI \"postgresql://station:S3cretPW@[::1/line\"",
                                      "invalid URI \"postgresql://station:***@[::1/line\"" },
                               Case { "postgres://u:p@ss@host/db and more", "postgres://u:***@host/db and more" },
                               Case { "postgresql://station@records.example/site", "postgresql://station@records.example/site" },
                               Case { "host=h password=TopSecret dbname=x", "host=h password=*** dbname=x" },
                               Case { "password = 'with \\' quote' user=u", "password = *** user=u" },
                               Case { "no password here", "no password here" } })
        {
            EXPECT_EQ (SiteConnection::redacted (c.text), juce::String (c.shown)) << c.text;
        }
    }

    TEST (NameLookup, AnAnswerInTimeGivesAnAddressAndNoneByTheDeadlineGivesUpWithoutWaiting)
    {
        NameLookup lookup;
        const auto now = juce::Time::getMillisecondCounterHiRes();

        const auto address = lookup.addressOf ("localhost", now + 10000);
        EXPECT_TRUE (address == "127.0.0.1" || address == "::1") << address << ": " << lookup.getError();

        // A deadline that has passed gives up at once, whatever the helper still does.
        EXPECT_TRUE (lookup.addressOf ("records.example", now - 1).isEmpty());
        EXPECT_TRUE (lookup.getError().contains ("in time")) << lookup.getError();

        EXPECT_TRUE (lookup.addressOf ("records.example", now + 10000, [] { return true; }).isEmpty());
        EXPECT_EQ (lookup.getError(), "stopped");
    }

    TEST_F (SiteRecordTest, APasswordGoesToNoSocketInAFolderOfAnotherAccount)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving a folder to another account needs root";

        // The folder belongs to nobody: refused, with the way to name the server's account;
        // named, libpq is left to check the socket's peer.
        const auto other = folder.folder.getChildFile ("other");
        ASSERT_TRUE (other.createDirectory());
        ASSERT_EQ (::chown (other.getFullPathName().toRawUTF8(), 65534, 65534), 0);

        SiteConnection connection;
        EXPECT_FALSE (connection.connect ("host=" + other.getFullPathName() + " dbname=site user=station"));
        EXPECT_TRUE (connection.getError().contains ("requirepeer=")) << connection.getError();

        EXPECT_FALSE (connection.connect ("host=" + other.getFullPathName() + " dbname=site user=station requirepeer=nobody"));
        EXPECT_FALSE (connection.getError().contains ("requirepeer=")) << connection.getError();

        // Our own folder needs no name.
        EXPECT_FALSE (connection.connect ("host=" + folder.folder.getFullPathName() + " dbname=site user=station"));
        EXPECT_FALSE (connection.getError().contains ("requirepeer=")) << connection.getError();
    }

    TEST_F (SiteRecordTest, AServerThatNeverAnswersIsGivenUpAndTheRowWaits)
    {
        SilentServer server (folder.folder);
        ASSERT_TRUE (server.listening);

        SiteConnection connection;
        EXPECT_FALSE (connection.connect (server.conninfo));
        EXPECT_TRUE (connection.getError().contains ("did not answer")) << connection.getError();
        EXPECT_FALSE (connection.isConnected());

        UpdateHistory history (file);
        const auto id = history.begin (transferOf ("SN-1"));
        history.end (id, "success", 10);

        SiteRecordSender sender (server.conninfo, file);
        sender.start();

        // The bound only guards against hanging: the pass ends by itself after the connect timeout.
        ASSERT_TRUE (sender.waitUntilIdle (60000));
        const auto problem = sender.takeProblemToReport();
        EXPECT_TRUE (problem.contains ("did not answer")) << problem;
        EXPECT_TRUE (problem.contains ("wait in the local record")) << problem;
        EXPECT_TRUE (sender.takeProblemToReport().isEmpty());     // said once
        EXPECT_EQ (sender.getRowsSent(), 0);

        LocalOutbox outbox (file);
        ASSERT_TRUE (outbox.openForSending());
        EXPECT_EQ (outboxOf (outbox), juce::String (id) + "@1");
    }

    TEST_F (SiteRecordTest, ASenderGoesAwayInTheMiddleOfAConnection)
    {
        SilentServer server (folder.folder);
        ASSERT_TRUE (server.listening);
        UpdateHistory (file).begin (transferOf ("SN-1"));

        // A thread that had to be killed would trip JUCE's assertion, which the tests catch.
        auto sender = std::make_unique<SiteRecordSender> (server.conninfo, file);
        sender->start();
        EXPECT_FALSE (sender->waitUntilIdle (300));     // still waiting for the silent server
        sender.reset();

        LocalOutbox outbox (file);
        ASSERT_TRUE (outbox.openForSending());
        EXPECT_EQ (outbox.countPending(), 1);
    }

    TEST (SiteRecordSettingFile, TheKeyIsReadFromTheSettingsText)
    {
        struct Case { const char* text; const char* value; };

        for (const auto& c : { Case { "site-record = host=db dbname=line\n", "host=db dbname=line" },
                               Case { "# site-record = host=old\nsite-record=service=line # the line's\n", "service=line" },
                               Case { "other = 1\r\nsite-record = postgresql://db/line\r\n", "postgresql://db/line" },
                               Case { "site-records = host=db\n", "" },
                               Case { "site-record\n", "" },
                               Case { "", "" } })
            EXPECT_EQ (SiteRecordSetting::parse (c.text), juce::String (c.value)) << c.text;
    }
}
