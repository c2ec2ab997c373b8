// The record of every update: what a row holds, how an interrupted update is told from a
// running one, that a record which cannot be kept never stands in the way, and that several
// writers and hostile text are handled.

#include "history/UpdateHistory.h"

#include "RecordFiles.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace
{
    using testing_helpers::executeOnRecord;
    using testing_helpers::leaveUpdatesToAGoneProcess;
    using Entry = UpdateHistory::Entry;

    Entry transferOf (const juce::String& serial, const juce::String& product = "P-1")
    {
        Entry e;
        e.frontEnd = "test";
        e.programVersion = "9.9";
        e.deviceIds = "9527:c157";
        e.manufacturer = "VYN";
        e.product = product;
        e.serial = serial;
        e.path = "/dev/hidraw-" + serial;
        e.versionBefore = "1.0";
        e.imagePath = "/tmp/image.bin";
        e.imageProduct = product;
        e.imageVersion = "2.0";
        e.imageSha256 = juce::String::repeatedString ("ab", 32);
        e.payloadBytes = 5400;
        e.blocks = 10;
        return e;
    }

    juce::String readWhole (const juce::String& path)
    {
        // /proc files report a size of 0: read to the end.
        std::ifstream in (path.toStdString());
        return juce::String (std::string ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>()));
    }

    /** Field 3 (the state) and field 22 (the start, in clock ticks since boot) of
        /proc/PID/stat as the kernel writes them; an empty state when there is no such process.
    */
    struct ProcessFacts
    {
        juce::String state;
        juce::int64 start = 0;
    };

    ProcessFacts factsOf (int pid)
    {
        const auto fields = juce::StringArray::fromTokens (readWhole ("/proc/" + juce::String (pid) + "/stat")
                                                               .fromLastOccurrenceOf (")", false, false).trim(), " ", {});
        if (fields.size() < 20)
            return {};

        return { fields[0], fields[19].getLargeIntValue() };
    }

    /** A child of the test process: one that runs until it is killed, or one that ends at
        once. Its parent reaps it only when asked, so an ended child stays a zombie until then.
    */
    struct ChildProcess
    {
        explicit ChildProcess (bool keepsRunning)
        {
            pid = ::fork();

            if (pid == 0)
            {
                // Only async-signal-safe calls in the child of a process with threads.
                while (keepsRunning)
                    ::pause();

                ::_exit (0);
            }
        }

        ~ChildProcess()
        {
            if (pid > 0 && ! reaped)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
            }
        }

        /** Waits until it has ended and its remains wait for this process; the guard only
            catches a hang.
        */
        bool waitUntilZombie() const
        {
            return testing_helpers::waitUntil ([this] { return factsOf (pid).state == "Z"; }, 10000);
        }

        void reap()
        {
            ::waitpid (pid, nullptr, 0);
            reaped = true;
        }

        pid_t pid = -1;
        bool reaped = false;
    };

    struct UpdateHistoryTest  : public ::testing::Test
    {
        testing_helpers::TemporaryFolder folder;
        juce::File file { folder.folder.getChildFile ("state/vyn-device-updater/history.sqlite") };
    };

    //==============================================================================
    TEST_F (UpdateHistoryTest, ARowIsWrittenBeforeTheTransferAndCompletedAfterIt)
    {
        UpdateHistory history (file);
        EXPECT_FALSE (file.exists());    // nothing before the first call that needs it

        const auto id = history.begin (transferOf ("SN-1"));
        ASSERT_GT (id, 0);

        // On disk at once, where another program sees it.
        {
            UpdateHistory reader (file);
            const auto rows = reader.list();
            ASSERT_EQ (rows.size(), 1);
            const auto& row = rows.getReference (0);
            EXPECT_EQ (row.outcome, "writing");
            EXPECT_FALSE (row.interrupted);     // its process, this one, still runs
            EXPECT_EQ (row.serial, "SN-1");
            EXPECT_EQ (row.imageSha256, transferOf ("SN-1").imageSha256);
            EXPECT_EQ (row.pid, (int) ::getpid());
            EXPECT_TRUE (row.started.endsWith ("Z") && row.started.length() == 24) << row.started;
            EXPECT_EQ (row.user, juce::SystemStats::getLogonName());
        }

        EXPECT_TRUE (history.saveProgress (id, 4));
        EXPECT_EQ (UpdateHistory (file).list()[0].blocksWritten, 4);

        // Some time passes, so that the duration is one the row's two times must agree with.
        juce::Thread::sleep (20);
        EXPECT_TRUE (history.end (id, "success", 10));

        const auto row = UpdateHistory (file).list()[0];
        EXPECT_EQ (row.outcome, "success");
        EXPECT_EQ (row.blocksWritten, 10);
        ASSERT_TRUE (row.ended.isNotEmpty());
        const auto span = juce::Time::fromISO8601 (row.ended).toMilliseconds() - juce::Time::fromISO8601 (row.started).toMilliseconds();
        EXPECT_GT (span, 0) << row.started << " " << row.ended;
        EXPECT_EQ (row.durationMs, span) << row.started << " " << row.ended;
        EXPECT_TRUE (history.getProblem().isEmpty());

        // Private to the user.
        struct stat info {};
        ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, 0600u);
        ASSERT_EQ (::stat (file.getParentDirectory().getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, 0700u);
    }

    TEST_F (UpdateHistoryTest, RowsComeNewestFirstFilteredBySerialAndLimited)
    {
        UpdateHistory history (file);

        for (const auto* serial : { "A", "B", "A", "C", "A" })
            history.end (history.begin (transferOf (serial)), "success", 10);

        juce::StringArray order;

        for (const auto& e : history.list())
            order.add (juce::String (e.id) + e.serial);

        EXPECT_EQ (order.joinIntoString (","), "5A,4C,3A,2B,1A");
        EXPECT_EQ (history.list ("A").size(), 3);
        EXPECT_EQ (history.list ("A", 2).size(), 2);
        EXPECT_EQ (history.list ("A", 2)[0].id, 5);
        EXPECT_EQ (history.list ("Z").size(), 0);
    }

    TEST_F (UpdateHistoryTest, ARowLeftWritingByAProcessThatIsGoneIsAnInterruptedUpdate)
    {
        UpdateHistory history (file);

        const auto interrupted = history.begin (transferOf ("SN-1"));
        const auto overwritten = history.begin (transferOf ("SN-2"));
        history.begin (transferOf ("SN-3"));    // this process's own, still running
        const auto otherBoot = history.begin (transferOf ("SN-4"));
        history.saveProgress (interrupted, 3);

        // Rows of other processes: one that is gone (a number beyond the largest the kernel
        // gives out), one that ran before the last boot.
        ASSERT_TRUE (leaveUpdatesToAGoneProcess (file, "id IN (" + juce::String (interrupted) + ", " + juce::String (overwritten) + ")"));
        executeOnRecord (file, "UPDATE updates SET boot_id = 'an-earlier-boot' WHERE id = " + juce::String (otherBoot));
        // A later successful update of SN-2 means that device is fine again.
        history.end (history.begin (transferOf ("SN-2")), "success", 10);

        juce::StringArray states;

        for (const auto& e : history.list())
            states.add (e.serial + (e.interrupted ? " interrupted" : " " + e.outcome));

        EXPECT_EQ (states.joinIntoString (","), "SN-2 success,SN-4 interrupted,SN-3 writing,SN-2 interrupted,SN-1 interrupted");

        juce::StringArray devices;

        for (const auto& e : history.interruptedUpdates())
            devices.add (e.serial + ":" + juce::String (e.blocksWritten));

        EXPECT_EQ (devices.joinIntoString (","), "SN-4:0,SN-1:3");
    }

    TEST_F (UpdateHistoryTest, AnUpdateThatFailedAfterBlocksWereWrittenLeavesItsDeviceToBeWrittenAgain)
    {
        UpdateHistory history (file);

        // Failed part way; failed before the first block; failed part way, then written whole.
        history.end (history.begin (transferOf ("PART")), "unplugged", 5);
        history.end (history.begin (transferOf ("UNTOUCHED")), "noPermission", 0);
        history.end (history.begin (transferOf ("MENDED")), "writeFailed", 7);
        history.end (history.begin (transferOf ("MENDED")), "success", 10);

        juce::StringArray devices;

        for (const auto& e : history.interruptedUpdates())
            devices.add (e.serial + ":" + juce::String (e.blocksWritten));

        EXPECT_EQ (devices.joinIntoString (","), "PART:5");
    }

    TEST_F (UpdateHistoryTest, AnAttachedDeviceFindsItsInterruptedUpdateByItsSerialElseByItsPath)
    {
        {
            UpdateHistory history (file);
            auto withoutSerial = transferOf ("");
            withoutSerial.path = "/dev/hidraw-7";

            for (const auto& e : { transferOf ("SN-1"), withoutSerial })
                ASSERT_GT (history.begin (e), 0);

            // Rows of an earlier boot: both interrupted.
            executeOnRecord (file, "UPDATE updates SET boot_id = 'an-earlier-boot'");
            history.close();
        }

        auto bytesOf = [] (const juce::File& f)
        {
            juce::MemoryBlock bytes;
            EXPECT_TRUE (f.loadFileAsData (bytes));
            return bytes;
        };

        juce::String problem = "not cleared";
        const auto before = bytesOf (file);
        const auto interrupted = UpdateHistory::readInterruptedUpdates (file, problem);
        EXPECT_TRUE (problem.isEmpty()) << problem;
        EXPECT_EQ (interrupted.size(), 2);
        EXPECT_TRUE (bytesOf (file) == before);

        struct Case { const char* serial; const char* path; const char* found; };

        const Case cases[] =
        {
            { "SN-1", "/dev/hidraw-99",    "SN-1" },        // re-plugged elsewhere: its serial number
            { "SN-1", "/dev/hidraw-SN-1",  "SN-1" },
            { "SN-2", "/dev/hidraw-SN-1",  "" },            // another device where it was
            { "",     "/dev/hidraw-7",     "/dev/hidraw-7" },   // without one: its path
            { "",     "/dev/hidraw-SN-1",  "" },
            { "SN-3", "/dev/hidraw-7",     "" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.serial) + " " + c.path);
            HidDeviceEntry device;
            device.serialNumber = c.serial;
            device.path = c.path;

            const auto e = UpdateHistory::interruptedUpdateOf (device, interrupted);
            EXPECT_EQ (e.id != 0 ? (e.serial.isNotEmpty() ? e.serial : e.path) : juce::String(), juce::String (c.found));
        }
    }

    TEST_F (UpdateHistoryTest, TheLookUpOfInterruptedUpdatesSaysWhyAFileCannotBeReadButNotThatItIsMissing)
    {
        juce::String problem = "not cleared";
        EXPECT_TRUE (UpdateHistory::readInterruptedUpdates (file, problem).isEmpty());
        EXPECT_TRUE (problem.isEmpty()) << problem;
        EXPECT_FALSE (file.getParentDirectory().exists());

        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        const auto damaged = juce::String::repeatedString ("not a database ", 400);
        ASSERT_TRUE (file.replaceWithText (damaged));

        EXPECT_TRUE (UpdateHistory::readInterruptedUpdates (file, problem).isEmpty());
        EXPECT_TRUE (problem.contains ("cannot be read")) << problem;
        EXPECT_EQ (file.loadFileAsString(), damaged);
        EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles), 1);
    }

    TEST_F (UpdateHistoryTest, EachConditionOfTheRuleAloneMakesARowInterrupted)
    {
        const auto self = factsOf ((int) ::getpid());
        const auto bootId = readWhole ("/proc/sys/kernel/random/boot_id").trim();
        ASSERT_GT (self.start, 0);
        ASSERT_TRUE (bootId.isNotEmpty());

        UpdateHistory history (file);

        // A row says of its process what the kernel says of this one.
        {
            const auto id = history.begin (transferOf ("SN-0"));
            ASSERT_GT (id, 0);
            const auto row = history.list ({}, 1)[0];
            EXPECT_EQ (row.pid, (int) ::getpid());
            EXPECT_EQ (row.bootId, bootId);
            EXPECT_EQ (row.processStart, self.start);
        }

        /** What a row says of the process that wrote it. */
        struct Writer
        {
            int pid;
            juce::String bootId;
            juce::int64 start;
        };

        using Child = std::unique_ptr<ChildProcess>;

        auto endedChild = [] (Child& child)
        {
            child = std::make_unique<ChildProcess> (false);
            EXPECT_GT (child->pid, 0);
            EXPECT_TRUE (child->waitUntilZombie());
            return factsOf (child->pid).start;
        };

        struct Case
        {
            const char* what;
            bool interrupted;
            std::function<Writer (Child&)> prepare;
        };

        const Case cases[] =
        {
            { "this very process", false, [&] (Child&) { return Writer { (int) ::getpid(), bootId, self.start }; } },

            { "the machine has been started again since (another boot id)", true,
              [&] (Child&) { return Writer { (int) ::getpid(), juce::Uuid().toDashedString(), self.start }; } },

            { "its process has ended and been reaped: no process has its number", true, [&] (Child& child)
              {
                  const auto start = endedChild (child);
                  child->reap();
                  EXPECT_EQ (factsOf (child->pid).state, "");
                  return Writer { child->pid, bootId, start };
              } },

            { "no process has its number, and its start was not known", true, [&] (Child& child)
              {
                  endedChild (child);
                  child->reap();
                  return Writer { child->pid, bootId, 0 };
              } },

            { "its process has ended and its parent has not reaped it (a zombie)", true, [&] (Child& child)
              {
                  const auto start = endedChild (child);
                  EXPECT_GT (start, 0);
                  return Writer { child->pid, bootId, start };
              } },

            { "its number belongs to a process started after the one that wrote it", true, [&] (Child& child)
              {
                  // The row is this process's; its number is taken to have gone to a process
                  // that started later, at another clock tick.
                  for (int tries = 0; tries < 100; ++tries)
                  {
                      child = std::make_unique<ChildProcess> (true);

                      if (factsOf (child->pid).start != self.start)
                          break;

                      child.reset();
                      juce::Thread::sleep (10);
                  }

                  EXPECT_TRUE (child != nullptr && child->pid > 0);
                  const auto later = child != nullptr ? factsOf (child->pid) : ProcessFacts();
                  EXPECT_TRUE (later.state.isNotEmpty() && later.state != "Z") << later.state;
                  return Writer { child != nullptr ? (int) child->pid : 0, bootId, self.start };
              } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            Child child;
            const auto writer = c.prepare (child);

            if (HasFailure())
                return;

            const auto id = history.begin (transferOf (c.what));
            ASSERT_GT (id, 0);
            executeOnRecord (file, "UPDATE updates SET pid = " + juce::String (writer.pid) + ", boot_id = '" + writer.bootId
                                 + "', process_start = " + juce::String (writer.start) + " WHERE id = " + juce::String (id));

            const auto row = history.list ({}, 1)[0];
            ASSERT_EQ (row.id, id);
            EXPECT_EQ (row.outcome, "writing");
            EXPECT_EQ (row.interrupted, c.interrupted);
            const auto interrupted = history.interruptedUpdates();
            EXPECT_EQ (! interrupted.isEmpty() && interrupted[0].id == id, c.interrupted);
        }
    }

    //==============================================================================
    TEST_F (UpdateHistoryTest, ARecordThatCannotBeKeptFailsQuietlyAndIsReportedOnce)
    {
        // A folder that cannot be made: its parent is a file.
        ASSERT_TRUE (folder.folder.getChildFile ("plain").replaceWithText ("not a folder"));
        UpdateHistory history (folder.folder.getChildFile ("plain/history.sqlite"));

        EXPECT_EQ (history.begin (transferOf ("SN-1")), 0);
        EXPECT_FALSE (history.end (0, "success", 10));
        EXPECT_TRUE (history.list().isEmpty());

        const auto problem = history.takeProblemToReport();
        EXPECT_TRUE (problem.contains ("cannot be made")) << problem;
        EXPECT_TRUE (history.takeProblemToReport().isEmpty());
        EXPECT_EQ (history.begin (transferOf ("SN-1")), 0);
    }

    TEST_F (UpdateHistoryTest, ACorruptFileIsKeptAsideAndANewOneStarted)
    {
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (juce::String::repeatedString ("not a database ", 400)));

        UpdateHistory history (file);
        const auto id = history.begin (transferOf ("SN-1"));
        EXPECT_GT (id, 0);
        EXPECT_TRUE (history.end (id, "success", 10));

        const auto aside = file.getParentDirectory().findChildFiles (juce::File::findFiles, false, "history.sqlite.corrupt-*");
        ASSERT_EQ (aside.size(), 1);
        EXPECT_TRUE (aside[0].loadFileAsString().startsWith ("not a database"));
        // The rows were recorded: moving the file aside is a note, not a problem.
        EXPECT_TRUE (history.takeNoteToReport().contains (aside[0].getFullPathName()));
        EXPECT_TRUE (history.takeNoteToReport().isEmpty());
        EXPECT_TRUE (history.takeProblemToReport().isEmpty());
        EXPECT_EQ (UpdateHistory (file).list().size(), 1);
    }

    TEST_F (UpdateHistoryTest, AReaderLeavesADamagedOrMissingFileAsItIsAndSaysItCannotBeRead)
    {
        UpdateHistory none (file, UpdateHistory::Access::readOnly);
        EXPECT_TRUE (none.list().isEmpty());
        EXPECT_FALSE (file.exists());
        EXPECT_FALSE (file.getParentDirectory().exists());

        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        const auto damaged = juce::String::repeatedString ("not a database ", 400);
        ASSERT_TRUE (file.replaceWithText (damaged));

        UpdateHistory reader (file, UpdateHistory::Access::readOnly);
        EXPECT_TRUE (reader.list().isEmpty());
        EXPECT_TRUE (reader.interruptedUpdates().isEmpty());
        EXPECT_TRUE (reader.getProblem().contains ("cannot be read")) << reader.getProblem();
        EXPECT_EQ (file.loadFileAsString(), damaged);
        EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles), 1);
    }

    TEST_F (UpdateHistoryTest, DamagePastTheFirstPageIsSaidByAReaderAndKeptAsideByAWriter)
    {
        {
            UpdateHistory history (file);

            for (int i = 0; i < 40; ++i)
                history.end (history.begin (transferOf ("SN-" + juce::String (i), juce::String::repeatedString ("P", 200))), "success", 10);
        }

        const auto pageSize = 4096;
        ASSERT_GE (file.getSize(), 3 * pageSize);
        {
            // Every page but the first overwritten, as a failing disk might.
            juce::FileOutputStream out (file);
            ASSERT_TRUE (out.openedOk() && out.setPosition (pageSize));
            juce::Random random (7);

            for (auto left = file.getSize() - pageSize; left > 0; --left)
                out.writeByte ((char) random.nextInt (256));
        }

        auto contentOf = [] (const juce::File& f) { juce::MemoryBlock data; f.loadFileAsData (data); return data; };
        const auto damaged = contentOf (file);
        UpdateHistory reader (file, UpdateHistory::Access::readOnly);
        EXPECT_TRUE (reader.list().isEmpty());
        EXPECT_TRUE (reader.getProblem().contains ("malformed")) << reader.getProblem();
        EXPECT_TRUE (contentOf (file) == damaged);

        UpdateHistory writer (file);
        EXPECT_GT (writer.begin (transferOf ("SN-NEW")), 0);
        const auto aside = file.getParentDirectory().findChildFiles (juce::File::findFiles, false, "history.sqlite.corrupt-*");
        ASSERT_EQ (aside.size(), 1);
        EXPECT_TRUE (contentOf (aside[0]) == damaged);
        EXPECT_TRUE (writer.takeNoteToReport().contains (aside[0].getFullPathName()));
        EXPECT_TRUE (writer.getProblem().isEmpty()) << writer.getProblem();
        EXPECT_EQ (writer.list().size(), 1);
    }

    TEST_F (UpdateHistoryTest, AFileWithoutTheTableIsAnEmptyRecordAndAReaderLeavesNothingBesideIt)
    {
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.create());     // 0 bytes, as a full disk leaves a new record

        UpdateHistory reader (file, UpdateHistory::Access::readOnly);
        EXPECT_TRUE (reader.list().isEmpty());
        EXPECT_TRUE (reader.getProblem().isEmpty()) << reader.getProblem();

        {
            UpdateHistory writer (file);
            writer.end (writer.begin (transferOf ("SN-1")), "success", 10);
        }

        // The writer closed cleanly: no -wal, no -shm, and a reader makes none.
        const auto filesNow = file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles);
        EXPECT_EQ (UpdateHistory (file, UpdateHistory::Access::readOnly).list().size(), 1);
        EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles), filesNow);
        EXPECT_FALSE (file.getSiblingFile (file.getFileName() + "-wal").exists());
    }

    TEST_F (UpdateHistoryTest, AReaderReadsWhatAWriterRecorded)
    {
        UpdateHistory writer (file);
        const auto id = writer.begin (transferOf ("SN-1"));
        ASSERT_GT (id, 0);
        ASSERT_TRUE (writer.end (id, "success", 10));
        writer.close();

        UpdateHistory reader (file, UpdateHistory::Access::readOnly);
        const auto rows = reader.list();
        ASSERT_EQ (rows.size(), 1);
        EXPECT_EQ (rows[0].serial, "SN-1");
        EXPECT_TRUE (reader.getProblem().isEmpty()) << reader.getProblem();
    }

    TEST_F (UpdateHistoryTest, ALockHeldByAnotherProgramPastTheTimeoutGivesUpWithoutAnError)
    {
        UpdateHistory first (file);
        ASSERT_GT (first.begin (transferOf ("SN-1")), 0);

        sqlite3* other = nullptr;
        ASSERT_EQ (sqlite3_open (file.getFullPathName().toRawUTF8(), &other), SQLITE_OK);
        ASSERT_EQ (sqlite3_exec (other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

        UpdateHistory second (file);
        const auto started = juce::Time::getMillisecondCounterHiRes();
        EXPECT_EQ (second.begin (transferOf ("SN-2")), 0);
        const auto waited = juce::Time::getMillisecondCounterHiRes() - started;
        EXPECT_GE (waited, UpdateHistory::busyTimeoutMs * 0.9);
        EXPECT_TRUE (second.getProblem().isNotEmpty());

        sqlite3_exec (other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close (other);
    }

    //==============================================================================
    TEST_F (UpdateHistoryTest, SeveralWritersAtOnceLoseNothing)
    {
        constexpr int writers = 8, transfersEach = 10;
        UpdateHistory shared (file);
        std::vector<std::thread> threads;
        juce::CriticalSection problemsLock;
        juce::StringArray problems;

        for (int w = 0; w < writers; ++w)
        {
            threads.emplace_back ([&, w]
            {
                // Half share one object, half have their own connection, as processes do.
                UpdateHistory own (file);
                auto& history = w % 2 == 0 ? shared : own;

                for (int t = 0; t < transfersEach; ++t)
                {
                    const auto id = history.begin (transferOf ("W" + juce::String (w)));
                    history.saveProgress (id, 5);
                    history.end (id, "success", 10);
                }

                const juce::ScopedLock sl (problemsLock);

                if (own.getProblem().isNotEmpty())
                    problems.add (own.getProblem());
            });
        }

        for (auto& t : threads)
            t.join();

        const auto rows = UpdateHistory (file).list();
        EXPECT_EQ (rows.size(), writers * transfersEach);

        for (const auto& e : rows)
            EXPECT_EQ (e.outcome, "success") << e.id;

        EXPECT_TRUE (shared.getProblem().isEmpty()) << shared.getProblem();
        EXPECT_TRUE (problems.isEmpty()) << problems.joinIntoString ("\n");
    }

    TEST_F (UpdateHistoryTest, HostileTextIsStoredAsItCame)
    {
        const juce::String hostile[] =
        {
            juce::String ("\x1b]0;owned\x07\x1b[2J") + "'); DROP TABLE updates; --",
            "\"quoted\" and \\back\\slashed\\",
            juce::String::repeatedString (juce::String::charToString (0x4e2d), 126),   // the longest USB string
            juce::String::charToString (0xfffd) + "\x7f",
        };

        UpdateHistory history (file);

        for (const auto& text : hostile)
        {
            auto e = transferOf (text, text);
            e.manufacturer = text;
            history.end (history.begin (e), "success", 10);
        }

        const auto rows = history.list();
        ASSERT_EQ (rows.size(), (int) std::size (hostile));

        for (int i = 0; i < rows.size(); ++i)
        {
            const auto& expected = hostile[(int) std::size (hostile) - 1 - i];
            EXPECT_EQ (rows[i].serial, expected);
            EXPECT_EQ (rows[i].manufacturer, expected);
            EXPECT_EQ (rows[i].product, expected);
        }
    }
}
