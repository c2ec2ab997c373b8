#include "history/SiteRecordSender.h"

#include "history/LocalOutbox.h"
#include "history/SiteConnection.h"
#include "history/SiteRecord.h"

#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>

namespace
{
    /** The rows read from the outbox at a time. */
    constexpr int rowsPerRead = 100;

    double nowMs()      { return juce::Time::getMillisecondCounterHiRes(); }
}

//==============================================================================
/*  Everything the sender's thread touches lives here, held by the sender and by the thread:
    a thread that outlives its sender (a stop it has not noticed yet) still finds it all.
*/
class SiteRecordSender::Worker
{
public:
    Worker (const juce::String& info, const juce::File& file)
        : conninfo (info), localRecord (file)
    {
    }

    void run();
    bool threadShouldExit() const noexcept      { return exitRequested.load(); }
    bool isThreadRunning() const noexcept       { return running.load(); }

    /** One pass: every row of the outbox, until it is empty. False when something failed. */
    bool sendPending (bool& lasting);
    void setProblem (const juce::String& why, bool rowsWait);

    const juce::String conninfo;
    const juce::File localRecord;

    std::atomic<bool> exitRequested { false }, running { false };
    juce::WaitableEvent ended { true };

    mutable juce::CriticalSection lock;
    juce::WaitableEvent wakeUp;
    bool passRequested = true, passRunning = false, broken = false;
    double passDueAtMs = 0;   // when a requested pass may begin
    double retryAtMs = 0;     // 0: no retry due
    int failures = 0, rowsSent = 0;
    juce::String problem, warning, note;
    bool problemTaken = false, warningTaken = false, noteTaken = false;
    bool problemWaits = false;          // the problem left rows waiting in the outbox
    bool problemSentLater = false;      // ... and a later pass sent them
};

//==============================================================================
SiteRecordSender::SiteRecordSender (const juce::String& info, const juce::File& file)
    : worker (std::make_shared<Worker> (info, file))
{
}

SiteRecordSender::~SiteRecordSender()
{
    worker->exitRequested = true;
    worker->wakeUp.signal();

    // Every wait of a pass is bounded and asks to stop at least every 100 ms, so the thread
    // ends long before this; should it not, it goes on with its own share of the worker.
    if (worker->isThreadRunning())
        worker->ended.wait (stopTimeoutMs);

    // A thread that has ended lets go of its share right after it says so; a program that
    // ends now must not find the worker still held.
    for (int i = 0; i < 200 && worker.use_count() > 1 && ! worker->isThreadRunning(); ++i)
        juce::Thread::sleep (1);
}

void SiteRecordSender::start()
{
    if (worker->isThreadRunning())
        return;

    worker->running = true;
    worker->ended.reset();

    // Never joined: the thread holds its own share of the worker, so it may outlive this
    // object (see the destructor), and leaves nothing of its own behind when it ends.
    try
    {
        std::thread ([w = worker] () mutable
                     {
                         w->run();
                         w->running = false;
                         w->ended.signal();

                         // Let go at once: the sender's destructor waits for this share too.
                         w.reset();
                     }).detach();
    }
    catch (const std::system_error&)
    {
        worker->running = false;
        worker->ended.signal();
    }
}

void SiteRecordSender::rowsWritten (bool newTransfer)
{
    auto& w = *worker;

    {
        const juce::ScopedLock sl (w.lock);

        if (w.broken || (w.retryAtMs > 0 && ! newTransfer) || w.passRequested)
            return;

        w.passRequested = true;
        w.passDueAtMs = nowMs() + passDelayMs;
    }

    w.wakeUp.signal();
}

bool SiteRecordSender::waitUntilIdle (int timeoutMs)
{
    const auto giveUpAt = nowMs() + timeoutMs;

    for (;;)
    {
        if (isIdle())
            return true;

        if (nowMs() >= giveUpAt)
            return false;

        juce::Thread::sleep (5);
    }
}

bool SiteRecordSender::isIdle() const
{
    auto& w = *worker;
    const juce::ScopedLock sl (w.lock);
    return ! w.passRunning && (! w.passRequested || w.broken || ! w.isThreadRunning());
}

juce::String SiteRecordSender::takeProblemToReport()
{
    auto& w = *worker;
    const juce::ScopedLock sl (w.lock);

    juce::StringArray untold;

    if (! w.noteTaken && w.note.isNotEmpty())
    {
        w.noteTaken = true;
        untold.add (w.note);
    }

    if (! w.warningTaken && w.warning.isNotEmpty())
    {
        w.warningTaken = true;
        untold.add (w.warning);
    }

    if (! w.problemTaken && w.problem.isNotEmpty())
    {
        // Worded when it is said: the rows may have gone out since it happened.
        w.problemTaken = true;
        untold.add (w.problemWaits ? (w.problemSentLater ? "the site record could not be written at first, so the updates waited in the "
                                                           "local record and were sent later: "
                                                         : "the site record could not be written, so the updates wait in the local record "
                                                           "and are sent later: ") + w.problem
                                   : w.problem);
    }

    return untold.joinIntoString ("; ");
}

int SiteRecordSender::getRowsSent() const
{
    const juce::ScopedLock sl (worker->lock);
    return worker->rowsSent;
}

void SiteRecordSender::Worker::setProblem (const juce::String& why, bool rowsWait)
{
    const juce::ScopedLock sl (lock);

    if (problem.isNotEmpty())
        return;

    problem = why;
    problemWaits = rowsWait;
}

void SiteRecordSender::Worker::run()
{
    while (! threadShouldExit())
    {
        int waitMs = -1;
        bool passNow = false;

        {
            const juce::ScopedLock sl (lock);
            const auto now = nowMs();

            if (! broken && ((passRequested && now >= passDueAtMs) || (retryAtMs > 0 && now >= retryAtMs)))
            {
                passRequested = false;
                passRunning = true;
                passNow = true;
            }
            else if (! broken && (passRequested || retryAtMs > 0))
            {
                const auto next = passRequested && retryAtMs > 0 ? juce::jmin (passDueAtMs, retryAtMs)
                                                                 : (passRequested ? passDueAtMs : retryAtMs);
                waitMs = (int) juce::jmax (1.0, next - now);
            }
        }

        if (! passNow)
        {
            wakeUp.wait (waitMs);
            continue;
        }

        bool lasting = false;
        const bool sent = sendPending (lasting);

        const juce::ScopedLock sl (lock);
        passRunning = false;

        if (sent)
        {
            failures = 0;
            retryAtMs = 0;

            if (problem.isNotEmpty() && problemWaits && ! problemTaken)
                problemSentLater = true;
        }
        else if (lasting)
        {
            broken = true;
        }
        else if (! threadShouldExit())
        {
            const auto delay = juce::jmin ((double) longestRetryMs, (double) firstRetryMs * std::pow (2.0, juce::jmin (failures, 16)));
            ++failures;
            retryAtMs = nowMs() + delay;
        }
    }
}

bool SiteRecordSender::Worker::sendPending (bool& lasting)
{
    LocalOutbox outbox (localRecord);

    // A record without its first row has nothing to send; one that cannot be written is the
    // local record's problem, said by it.
    if (! outbox.openForSending())
        return true;

    auto rows = outbox.pending (rowsPerRead);

    if (outbox.getNote().isNotEmpty())
    {
        const juce::ScopedLock sl (lock);
        note = outbox.getNote();
    }

    if (rows.isEmpty())
        return true;

    const auto tellWhy = [this] (const juce::String& why) { setProblem (why, true); };

    SiteConnection connection ([this] { return threadShouldExit(); });
    SiteRecord site (connection);

    const auto connected = connection.connect (conninfo);

    if (const auto said = connection.getWarning(); said.isNotEmpty())
    {
        const juce::ScopedLock sl (lock);
        warning = said;
    }

    if (! connected)
    {
        // A string libpq refuses, or one with a password in it, will not get better by trying.
        if (connection.isStringRefused())
        {
            setProblem (connection.getError() + "; the updates wait in the local record", false);
            lasting = true;
        }
        else
        {
            tellWhy (connection.getError());
        }

        return false;
    }

    if (! site.createSchema())
    {
        tellWhy (site.getError());
        return false;
    }

    while (! rows.isEmpty())
    {
        for (const auto& row : rows)
        {
            if (threadShouldExit())
                return false;

            if (! site.store (row.station, row.entry))
            {
                tellWhy (site.getError());

                // Another update under this row's key will still be there on the next try.
                lasting = site.isCollision();
                return false;
            }

            // Should this fail, the row is stored again later, and the server keeps it once.
            if (! outbox.markSent (row))
            {
                tellWhy ("the local record's outbox cannot be written: " + outbox.getError());
                return false;
            }

            const juce::ScopedLock sl (lock);
            ++rowsSent;
        }

        rows = outbox.pending (rowsPerRead);
    }

    return true;
}
