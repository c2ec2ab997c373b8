/*
 * Checks how a tally turns the ends of plugs into four counts: written, failed, up to date and
 * removed. A helper builds each end from a serial number, a result and, where they matter, a
 * verdict and a failure. The table test feeds a row's ends to a new tally in order and compares
 * the counts with the row's, so the order within a row is part of what it checks. The second test
 * looks at what add() returns, which tells whether the counts moved, and at clear().
 */
#include "engine/StationTally.h"

#include <gtest/gtest.h>

namespace
{
    using Result = UpdateOutcome::Result;
    using Verdict = UpdateAdmission::DeviceVerdict;
    using Failure = HID_Write_Thread::Failure;
    using State = StationTally::State;

    // The path is built from the serial, so two calls with "A" describe the same device at the
    // same node, as a replug would, and "A" and "B" differ in both. The defaults suit a plug that
    // ended without a failure, so a row names only what differs.
    UpdateOutcome::Device end (const char* serial, Result result, Verdict verdict = Verdict::writable, Failure failure = Failure::none)
    {
        UpdateOutcome::Device d;
        d.device.entry.serialNumber = serial;
        d.device.entry.path = juce::String ("/dev/hidraw-") + serial;
        d.result = result;
        d.verdict = verdict;
        d.failure = failure;
        return d;
    }

    struct Counts
    {
        // The order of these fields is the order of the numbers in each row: { 3, 1, 0, 0 } is
        // three written, one failed, none up to date and none removed. countsOf fills them by
        // position too, so a change here has to be made there and in the table.
        int written, failed, upToDate, removed;
    };

    Counts countsOf (const StationTally& t)
    {
        return { t.count (State::written), t.count (State::failed), t.count (State::upToDate), t.count (State::removed) };
    }

    //==============================================================================
    // Each row: what the plugs of one or more devices ended in, in order, and the counts after.
    TEST (StationTally, EachDeviceCountsOnceInTheStateItsLastPlugEndedIn)
    {
        struct Case
        {
            const char* what;
            std::vector<UpdateOutcome::Device> ends;
            Counts counts;
        };

        const Case cases[] =
        {
            { "written",                         { end ("A", Result::updated) },                                              { 1, 0, 0, 0 } },
            { "a failed write",                  { end ("A", Result::failed, Verdict::writable, Failure::writeFailed) },      { 0, 1, 0, 0 } },
            { "already on the image's version",  { end ("A", Result::notWritten, Verdict::sameVersion) },                    { 0, 0, 1, 0 } },
            { "on a newer version",              { end ("A", Result::notWritten, Verdict::newerVersion) },                   { 0, 0, 1, 0 } },
            { "unplugged while written",         { end ("A", Result::failed, Verdict::writable, Failure::unplugged) },        { 0, 0, 0, 1 } },
            { "unplugged before it was written", { end ("A", Result::left) },                                                 { 0, 0, 0, 1 } },
            { "another maker's, left alone",     { end ("A", Result::notWritten, Verdict::otherMaker) },                     { 0, 0, 0, 0 } },
            { "stopped, or only checked",        { end ("A", Result::stopped), end ("B", Result::checked) },                  { 0, 0, 0, 0 } },
            { "removed, then written",           { end ("A", Result::failed, Verdict::writable, Failure::unplugged),
                                                   end ("A", Result::updated) },                                              { 1, 0, 0, 0 } },
            { "failed, then written",            { end ("A", Result::failed, Verdict::writable, Failure::writeFailed),
                                                   end ("A", Result::updated) },                                              { 1, 0, 0, 0 } },
            { "written, then found up to date",  { end ("A", Result::updated), end ("A", Result::notWritten, Verdict::sameVersion) }, { 1, 0, 0, 0 } },
            { "written twice",                   { end ("A", Result::updated), end ("A", Result::updated) },                  { 1, 0, 0, 0 } },
            { "written, then failing",           { end ("A", Result::updated),
                                                   end ("A", Result::failed, Verdict::writable, Failure::stalled) },          { 0, 1, 0, 0 } },
            { "four devices, one bad, one replugged",
                                                 { end ("A", Result::failed, Verdict::writable, Failure::unplugged),
                                                   end ("B", Result::updated),
                                                   end ("C", Result::failed, Verdict::writable, Failure::writeFailed),
                                                   end ("D", Result::updated), end ("A", Result::updated) },                  { 3, 1, 0, 0 } },
        };

        for (const auto& k : cases)
        {
            // A tally remembers devices between calls to add(), and nearly every row uses the
            // serial "A", so each row needs one of its own.
            StationTally tally;

            for (const auto& e : k.ends)
                tally.add (e);

            const auto c = countsOf (tally);
            EXPECT_EQ (c.written, k.counts.written) << k.what;
            EXPECT_EQ (c.failed, k.counts.failed) << k.what;
            EXPECT_EQ (c.upToDate, k.counts.upToDate) << k.what;
            EXPECT_EQ (c.removed, k.counts.removed) << k.what;
        }
    }

    TEST (StationTally, SaysWhenItsCountsChangeAndStartsAgainWhenCleared)
    {
        StationTally tally;
        EXPECT_TRUE (tally.add (end ("A", Result::updated)));
        // Written again is still one device in the written state: the counts stay at 1, 0, 0, 0
        // and nothing changed.
        EXPECT_FALSE (tally.add (end ("A", Result::updated)));
        // Found up to date after it was written, A stays in written, so this is no change either.
        EXPECT_FALSE (tally.add (end ("A", Result::notWritten, Verdict::sameVersion)));
        EXPECT_FALSE (tally.add (end ("B", Result::checked)));
        // The check of B above put it in no state. Leaving moves removed from 0 to 1, which is a
        // change.
        EXPECT_TRUE (tally.add (end ("B", Result::left)));

        tally.clear();
        const auto c = countsOf (tally);
        EXPECT_EQ (c.written + c.failed + c.upToDate + c.removed, 0);
    }
}
