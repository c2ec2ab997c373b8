#include "platform/TerminationSignals.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace
{
    // The handler may only touch what is async-signal-safe: this descriptor, the count of
    // handlers under way and write(2).
    std::atomic<int> signalWriteEnd { -1 };
    std::atomic<int> handlersWriting { 0 };

    constexpr int numHandled = (int) (sizeof (TerminationSignals::handledSignals) / sizeof (int));
    struct sigaction previousActions[numHandled];

    extern "C" void noteSignal (int signalNumber)
    {
        const auto savedErrno = errno;

        // Counted before the descriptor is read: the destructor closes it only once no
        // handler that may have read it is left, so a byte never lands in whatever file
        // gets the number next.
        ++handlersWriting;
        const auto fd = signalWriteEnd.load();

        if (fd >= 0)
        {
            const auto byte = (unsigned char) signalNumber;

            // A full pipe already holds plenty of requests; losing one more costs nothing.
            [[maybe_unused]] const auto written = ::write (fd, &byte, 1);
        }

        --handlersWriting;
        errno = savedErrno;
    }
}

TerminationSignals::TerminationSignals (Afterwards whenGone)
    : afterwards (whenGone)
{
    if (signalWriteEnd.load() >= 0)
    {
        jassertfalse;   // only one object at a time
        return;
    }

    int ends[2];

    if (::pipe2 (ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    readEnd = ends[0];
    signalWriteEnd = ends[1];

    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset (&action.sa_mask);

    // Restarting keeps every other system call of the program free of EINTR surprises.
    action.sa_flags = SA_RESTART;

    for (int i = 0; i < numHandled; ++i)
    {
        ::sigaction (handledSignals[i], nullptr, &previousActions[i]);

        // A signal ignored from the start (nohup, a background job of a script) stays ignored.
        if (previousActions[i].sa_handler != SIG_IGN)
            ::sigaction (handledSignals[i], &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals()
{
    if (readEnd < 0)
        return;

    if (watching)
        juce::LinuxEventLoop::unregisterFdCallback (readEnd);

    // Ignoring is set before the handler goes, so no signal finds the default action between.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);

    for (int i = 0; i < numHandled; ++i)
        ::sigaction (handledSignals[i], afterwards == Afterwards::ignoreSignals ? &ignore : &previousActions[i], nullptr);

    // A handler on another thread may have read the descriptor just before: it is closed
    // once that handler's write is done (a write to a pipe never blocks here: O_NONBLOCK).
    const auto writeEnd = signalWriteEnd.exchange (-1);

    while (handlersWriting.load() != 0)
        std::this_thread::yield();

    ::close (writeEnd);
    ::close (readEnd);
}

int TerminationSignals::takePendingSignal()
{
    if (readEnd < 0)
        return 0;

    unsigned char byte = 0;

    for (;;)
    {
        const auto result = ::read (readEnd, &byte, 1);

        if (result == 1)
            return (int) byte;

        if (result < 0 && errno == EINTR)
            continue;

        return 0;
    }
}

void TerminationSignals::watchOnMessageThread (std::function<void (int)> callback)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (readEnd < 0)
        return;

    onSignal = std::move (callback);

    if (! watching)
    {
        watching = true;

        juce::LinuxEventLoop::registerFdCallback (readEnd, [this] (int)
        {
            while (auto signalNumber = takePendingSignal())
                if (onSignal)
                    onSignal (signalNumber);
        });
    }
}
