/*
 * Plays a first and a later start with several SingleInstance objects of one name in the test
 * process. The first claim takes a lock and listens on a socket; a later claim hands its arguments
 * over, and they reach the first one's callback through the message loop, so a test must run that
 * loop before it looks at them. Other tests cover a leftover socket file, a holder that does not
 * answer, a lock file that cannot be opened and the permissions of the runtime folder.
 */
#include "shell/SingleInstance.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

using namespace testing_helpers;

namespace
{
    const juce::String instanceName { "vyn-single-instance-test" };

    /** Points $XDG_RUNTIME_DIR at a private temporary folder for the test's lifetime. */
    class SingleInstanceTest  : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            const char* old = std::getenv ("XDG_RUNTIME_DIR");
            hadRuntime = old != nullptr;
            // Copied, because setenv may invalidate the pointer that getenv returned. The separate
            // flag tells an unset variable from an empty one.
            oldRuntime = old != nullptr ? old : "";
            ::chmod (runtime.folder.getFullPathName().toRawUTF8(), 0700);
            ::setenv ("XDG_RUNTIME_DIR", runtime.folder.getFullPathName().toRawUTF8(), 1);
        }

        // The environment belongs to the whole process, so later tests would otherwise inherit the
        // path of a deleted folder.
        void TearDown() override
        {
            if (hadRuntime)
                ::setenv ("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
            else
                ::unsetenv ("XDG_RUNTIME_DIR");
        }

        /** A first instance that records what later starts send it. */
        std::unique_ptr<SingleInstance> makeFirst()
        {
            auto first = std::make_unique<SingleInstance> (instanceName);
            EXPECT_EQ (first->claim ({}), SingleInstance::Role::first);
            // The callback captures the fixture, so the instance must not outlive it; the tests
            // keep it in a local.
            first->onArguments = [this] (const juce::StringArray& arguments)
            {
                EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
                received.push_back (arguments);
            };
            return first;
        }

        TemporaryFolder runtime;
        std::vector<juce::StringArray> received;

    private:
        bool hadRuntime = false;
        std::string oldRuntime;
    };

    TEST_F (SingleInstanceTest, LaterStartHandsItsArgumentsToTheFirstOnTheMessageThread)
    {
        auto first = makeFirst();
        EXPECT_TRUE (SingleInstance::getLockFile (instanceName).existsAsFile());
        EXPECT_TRUE (SingleInstance::getSocketFile (instanceName).exists());
        EXPECT_EQ (SingleInstance::getLockFile (instanceName).getParentDirectory(), runtime.folder);

        // A path with a space, an empty list, and a non-ASCII path with a second argument: the
        // list must arrive unsplit and unchanged.
        const juce::StringArray cases[] { { "/home/u/firmware one.bin" },
                                          {},
                                          { juce::String (juce::CharPointer_UTF8 ("/tmp/\xe5\x9b\xba\xe4\xbb\xb6.BIN")), juce::String ("--extra") } };

        for (auto& arguments : cases)
        {
            SingleInstance later (instanceName);
            // Counted afresh for each case, as received keeps growing. Even an empty argument list
            // must add an entry.
            const auto before = received.size();
            EXPECT_EQ (later.claim (arguments), SingleInstance::Role::handedOver);
            ASSERT_TRUE (runMessageLoopUntil ([&] { return received.size() > before; }));
            EXPECT_EQ (received.back(), arguments);
        }
    }

    TEST_F (SingleInstanceTest, TheNextStartAfterTheFirstEndedIsFirstAgain)
    {
        // Destroying the instance removes the socket file but leaves the lock file, so an existing
        // lock file alone does not mean that an instance is running.
        makeFirst().reset();
        EXPECT_FALSE (SingleInstance::getSocketFile (instanceName).exists());
        EXPECT_TRUE (SingleInstance::getLockFile (instanceName).existsAsFile());

        auto next = makeFirst();
        SingleInstance later (instanceName);
        EXPECT_EQ (later.claim ({ "/a.bin" }), SingleInstance::Role::handedOver);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return received.size() == 1; }));
    }

    TEST_F (SingleInstanceTest, SocketLeftByACrashedInstanceIsReplaced)
    {
        // A crashed holder leaves its socket file behind, with nobody listening on it.
        ASSERT_TRUE (SingleInstance::getSocketFile (instanceName).replaceWithText ("stale"));

        auto first = makeFirst();
        SingleInstance later (instanceName);
        // The handover proves that a listening socket has taken the place of the plain text file.
        EXPECT_EQ (later.claim ({ "/b.bin" }), SingleInstance::Role::handedOver);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return received.size() == 1; }));
    }

    TEST_F (SingleInstanceTest, HolderThatDoesNotAnswerIsReportedAfterTheTimeout)
    {
        // Holds the lock the way a hung instance would, without listening.
        const auto lock = SingleInstance::getLockFile (instanceName);
        const int fd = ::open (lock.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE (fd, 0);
        // flock locks belong to the open file description, so this descriptor conflicts with the
        // one claim opens, even within one process. LOCK_NB makes a failure show at once instead
        // of blocking the test.
        ASSERT_EQ (::flock (fd, LOCK_EX | LOCK_NB), 0);

        SingleInstance later (instanceName);
        EXPECT_EQ (later.claim ({ "/c.bin" }, 300), SingleInstance::Role::unreachable);

        // Once the hung holder is gone, the waiting start becomes the first.
        ::close (fd);
        // Closing the only descriptor released the lock. The same object may claim again after it
        // reported unreachable.
        EXPECT_EQ (later.claim ({ "/c.bin" }, 300), SingleInstance::Role::first);
    }

    TEST_F (SingleInstanceTest, WithoutALockFileTheProgramRunsUnguarded)
    {
        // A lock path that cannot be opened (here a symbolic link, which is never followed):
        // run rather than wait for an instance that cannot exist and refuse.
        ASSERT_TRUE (runtime.folder.getChildFile ("elsewhere").createSymbolicLink (SingleInstance::getLockFile (instanceName), true));

        SingleInstance instance (instanceName);
        // Role::first is also the answer when no lock could be taken, so it does not prove that
        // this is the sole instance.
        EXPECT_EQ (instance.claim ({}, 0), SingleInstance::Role::first);
    }

    TEST_F (SingleInstanceTest, OnlyAFolderPrivateToTheUserIsUsed)
    {
        struct Case { mode_t mode; bool used; };

        for (auto c : { Case { 0700, true }, Case { 0750, false }, Case { 0755, false }, Case { 0777, false } })
        {
            ::chmod (runtime.folder.getFullPathName().toRawUTF8(), c.mode);
            // For a refused mode this checks only that another folder is chosen, not which one.
            // Mode 0750 shows that access for the group alone is enough to refuse it.
            EXPECT_EQ (SingleInstance::getRuntimeFolder (instanceName) == runtime.folder, c.used) << std::oct << c.mode;
        }

        ::chmod (runtime.folder.getFullPathName().toRawUTF8(), 0700);
    }
}
