#include "platform/TerminationSignals.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
    std::atomic<int> customHandlerCalls { 0 };
    extern "C" void customHandler (int)   { ++customHandlerCalls; }

    std::string nameOf (int signalNumber)  { return ::strsignal (signalNumber); }

    /** Installs customHandler for the three signals, and puts back what was there when it goes. */
    struct CustomHandlers
    {
        CustomHandlers()
        {
            struct sigaction custom {};
            custom.sa_handler = customHandler;
            sigemptyset (&custom.sa_mask);

            for (int i = 0; i < 3; ++i)
                ::sigaction (numbers[i], &custom, &saved[i]);
        }

        ~CustomHandlers()
        {
            for (int i = 0; i < 3; ++i)
                ::sigaction (numbers[i], &saved[i], nullptr);
        }

        const int numbers[3] = { SIGINT, SIGTERM, SIGHUP };
        struct sigaction saved[3];
    };
}

// Without the watcher each of these signals ends the test process: the tests below
// would not get as far as their checks.
TEST (TerminationSignalsTest, EachSignalIsNotedInsteadOfEndingTheProcess)
{
    TerminationSignals signals;
    ASSERT_TRUE (signals.isActive());
    EXPECT_EQ (signals.takePendingSignal(), 0);

    for (int signalNumber : { SIGINT, SIGTERM, SIGHUP })
    {
        SCOPED_TRACE (nameOf (signalNumber));
        ASSERT_EQ (::raise (signalNumber), 0);
        EXPECT_EQ (signals.takePendingSignal(), signalNumber);
        EXPECT_EQ (signals.takePendingSignal(), 0);
    }

    // Several at once keep their order.
    ::raise (SIGHUP);
    ::raise (SIGINT);
    EXPECT_EQ (signals.takePendingSignal(), SIGHUP);
    EXPECT_EQ (signals.takePendingSignal(), SIGINT);
    EXPECT_EQ (signals.takePendingSignal(), 0);
}

TEST (TerminationSignalsTest, SignalsFromAnotherThreadReachTheMessageThread)
{
    TerminationSignals signals;
    ASSERT_TRUE (signals.isActive());

    std::vector<int> received;
    std::vector<bool> onMessageThread;

    signals.watchOnMessageThread ([&] (int signalNumber)
    {
        received.push_back (signalNumber);
        onMessageThread.push_back (juce::MessageManager::getInstance()->isThisTheMessageThread());
    });

    // kill(2) on the process: any thread may take it, as with a signal from outside. The
    // sender stays until both have arrived, in case it is the thread that takes them.
    std::atomic<bool> arrived { false };
    std::thread sender ([&]
    {
        ::kill (::getpid(), SIGTERM);
        ::kill (::getpid(), SIGINT);

        for (int i = 0; i < 10000 && ! arrived; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    });

    const bool bothArrived = testing_helpers::runMessageLoopUntil ([&] { return received.size() == 2; });
    arrived = true;
    sender.join();
    ASSERT_TRUE (bothArrived);

    // Two signals pending at once may come in either order.
    std::sort (received.begin(), received.end());
    EXPECT_EQ (received, (std::vector<int> { SIGINT, SIGTERM }));
    EXPECT_EQ (onMessageThread, (std::vector<bool> { true, true }));
}

TEST (TerminationSignalsTest, TheEarlierHandlersComeBackAndOnlyOneWatcherAtATime)
{
    CustomHandlers handlers;
    const auto& numbers = handlers.numbers;

    {
        TerminationSignals signals;
        ASSERT_TRUE (signals.isActive());

        ::raise (SIGTERM);
        EXPECT_EQ (customHandlerCalls.load(), 0);
        EXPECT_EQ (signals.takePendingSignal(), SIGTERM);
    }

    for (int signalNumber : numbers)
    {
        SCOPED_TRACE (nameOf (signalNumber));
        const auto before = customHandlerCalls.load();
        ::raise (signalNumber);
        EXPECT_EQ (customHandlerCalls.load(), before + 1);
    }

}

TEST (TerminationSignalsTest, ACommandWhoseResultIsToldIgnoresTheSignalsAfterwards)
{
    CustomHandlers handlers;
    const auto& numbers = handlers.numbers;

    {
        TerminationSignals signals (TerminationSignals::Afterwards::ignoreSignals);
        ASSERT_TRUE (signals.isActive());
    }

    // Neither the earlier handler nor the default action: the process would have ended.
    const auto before = customHandlerCalls.load();

    for (int signalNumber : numbers)
    {
        SCOPED_TRACE (nameOf (signalNumber));
        struct sigaction after;
        ASSERT_EQ (::sigaction (signalNumber, nullptr, &after), 0);
        EXPECT_EQ (after.sa_handler, SIG_IGN);
        ::raise (signalNumber);
    }

    EXPECT_EQ (customHandlerCalls.load(), before);

}

TEST (TerminationSignalsTest, ASignalIgnoredFromTheStartStaysIgnored)
{
    struct sigaction ignore {}, saved;
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);
    ASSERT_EQ (::sigaction (SIGHUP, &ignore, &saved), 0);

    {
        TerminationSignals signals;
        ASSERT_TRUE (signals.isActive());

        ::raise (SIGHUP);
        EXPECT_EQ (signals.takePendingSignal(), 0);

        ::raise (SIGTERM);
        EXPECT_EQ (signals.takePendingSignal(), SIGTERM);
    }

    struct sigaction after;
    ASSERT_EQ (::sigaction (SIGHUP, nullptr, &after), 0);
    EXPECT_EQ (after.sa_handler, SIG_IGN);
    ::sigaction (SIGHUP, &saved, nullptr);
}

//==============================================================================
// The handler's write(2) is held here, in the test executable only (-Wl,--wrap=write), to
// open the moment between the handler reading the pipe's descriptor and writing to it.
extern "C" ssize_t __real_write (int fd, const void* data, size_t size);

namespace
{
    std::atomic<bool> holdNextWrite { false }, writeHeld { false }, filesOpened { false };
}

extern "C" ssize_t __wrap_write (int fd, const void* data, size_t size)
{
    if (holdNextWrite.exchange (false))
    {
        writeHeld = true;

        // Until the test has opened its files, or long enough for an object that waits for
        // this handler (the bound only guards against hanging).
        for (int i = 0; i < 300 && ! filesOpened; ++i)
            ::usleep (10000);
    }

    return __real_write (fd, data, size);
}

TEST (TerminationSignalsTest, AHandlerStillWritingWhenTheObjectGoesWritesNothingIntoAFileOpenedAfterIt)
{
    auto signals = std::make_unique<TerminationSignals>();
    ASSERT_TRUE (signals->isActive());

    // The handler runs on a thread of its own, and is held just before its write.
    std::atomic<bool> helperDone { false };
    std::thread helper ([&] { while (! helperDone) ::usleep (1000); });
    holdNextWrite = true;
    ASSERT_EQ (::pthread_kill (helper.native_handle(), SIGTERM), 0);
    ASSERT_TRUE (testing_helpers::waitUntil ([&] { return writeHeld.load(); }, 5000));

    std::atomic<bool> destroyed { false };
    std::thread destroyer ([&] { signals.reset(); destroyed = true; });

    // Once the object has gone (it need not, while the handler writes), the descriptors it
    // closed are the first free ones: the next two files get them.
    testing_helpers::waitUntil ([&] { return destroyed.load(); }, 500);
    testing_helpers::TemporaryFolder folder;
    const auto first = folder.folder.getChildFile ("first").getFullPathName();
    const auto second = folder.folder.getChildFile ("second").getFullPathName();
    const int files[] = { ::open (first.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600),
                          ::open (second.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) };
    filesOpened = true;

    destroyer.join();
    helperDone = true;
    helper.join();

    for (auto fd : files)
    {
        ASSERT_GE (fd, 0);
        struct stat info {};
        ASSERT_EQ (::fstat (fd, &info), 0);
        EXPECT_EQ (info.st_size, 0) << "a signal's byte was written into a file opened after the object went";
        ::close (fd);
    }
}
