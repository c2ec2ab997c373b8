#include "history/SiteRecordSender.h"

#include "history/LocalOutbox.h"
#include "history/SiteConnection.h"
#include "history/SiteRecord.h"

#include <cmath>

namespace
{
    /** The rows read from the outbox at a time. */
    constexpr int rowsPerRead = 100;

    /** How long the destructor waits for the thread: a poll slice, or SQLite's busy timeout. */
    constexpr int stopTimeoutMs = 10000;

    double nowMs()      { return juce::Time::getMillisecondCounterHiRes(); }
}

SiteRecordSender::SiteRecordSender (const juce::String& info, const juce::File& file)
    : juce::Thread ("site record sender"),
      conninfo (info),
      localRecord (file)
{
}

SiteRecordSender::~SiteRecordSender()
{
    signalThreadShouldExit();
    wakeUp.signal();
    stopThread (stopTimeoutMs);
}

void SiteRecordSender::start()
{
    startThread();
}

void SiteRecordSender::rowsWritten (bool newTransfer)
{
    {
        const juce::ScopedLock sl (lock);

        if (broken || (retryAtMs > 0 && ! newTransfer) || passRequested)
            return;

        passRequested = true;
        passDueAtMs = nowMs() + passDelayMs;
    }

    wakeUp.signal();
}

bool SiteRecordSender::waitUntilIdle (int timeoutMs)
{
    const auto giveUpAt = nowMs() + timeoutMs;

    for (;;)
    {
        {
            const juce::ScopedLock sl (lock);

            if (! passRunning && (! passRequested || broken || ! isThreadRunning()))
                return true;
        }

        if (nowMs() >= giveUpAt)
            return false;

        juce::Thread::sleep (5);
    }
}

juce::String SiteRecordSender::takeProblemToReport()
{
    const juce::ScopedLock sl (lock);
    juce::StringArray said;

    if (! noteTaken && note.isNotEmpty())
        said.add (note);

    noteTaken = true;

    if (! problemTaken && problem.isNotEmpty())
    {
        // Worded when it is said: the rows may have gone out since it happened.
        said.add (problemWaits ? (problemSentLater ? "the site record could not be written at first, so the updates waited in the "
                                                     "local record and were sent later: "
                                                   : "the site record could not be written, so the updates wait in the local record "
                                                     "and are sent later: ") + problem
                               : problem);
        problemTaken = true;
    }

    return said.joinIntoString ("; ");
}

int SiteRecordSender::getRowsSent() const
{
    const juce::ScopedLock sl (lock);
    return rowsSent;
}

void SiteRecordSender::setProblem (const juce::String& why, bool rowsWait)
{
    const juce::ScopedLock sl (lock);

    if (problem.isNotEmpty())
        return;

    problem = why;
    problemWaits = rowsWait;
}

void SiteRecordSender::run()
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

bool SiteRecordSender::sendPending (bool& lasting)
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

    if (! connection.connect (conninfo))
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
