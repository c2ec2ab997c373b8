/*
 * Checks how juce::allowSystemSleep takes and gives back logind's inhibitor locks, with a
 * FakeLogind on a bus of its own answering the calls. Two answers are kept apart:
 * isSystemSleepAllowed repeats the last request, while isHoldingSleepInhibitor tells whether a
 * lock was really obtained, so they can disagree when logind is absent or silent. This state
 * belongs to the process and not to a test, so every test ends by allowing sleep again.
 */
#include "inhouse/SystemSleep.h"

#include "FakeLogind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

TEST (SystemSleep, WithoutASystemBusNothingIsTakenAndTheAnswerIsStillTrue)
{
    // The socket does not exist, so connecting fails. The 1 replaces an address that is already
    // set, and the test does not restore it afterwards.
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/updater-test-bus", 1);

    // The request is remembered although no lock could be had, hence "not allowed" together with
    // "not holding".
    EXPECT_TRUE (juce::allowSystemSleep (false));
    EXPECT_FALSE (juce::isSystemSleepAllowed());
    EXPECT_FALSE (juce::isHoldingSleepInhibitor());

    EXPECT_TRUE (juce::allowSystemSleep (true));
    EXPECT_TRUE (juce::isSystemSleepAllowed());
    EXPECT_FALSE (juce::isHoldingSleepInhibitor());
}

TEST (SystemSleep, KeepingAwakeHoldsTheSleepAndTheKeysLocksUntilSleepIsAllowed)
{
    testing_helpers::FakeLogind logind;
    ASSERT_TRUE (logind.isRunning()) << "dbus-daemon is needed to stand in for logind";

    EXPECT_TRUE (juce::allowSystemSleep (false));
    EXPECT_TRUE (juce::isHoldingSleepInhibitor());
    EXPECT_EQ (logind.locksHeld(), 2);

    // Asking again while the locks are held keeps those locks.
    EXPECT_TRUE (juce::allowSystemSleep (false));
    EXPECT_EQ (logind.locksHeld(), 2);

    // Read after both requests: two calls in total mean that the repeated request sent nothing to
    // logind. The order is fixed too, the sleep lock first and the keys second.
    const auto calls = logind.calls();
    ASSERT_EQ (calls.size(), 2u);
    EXPECT_EQ (calls[0].what, "shutdown:sleep:idle");
    EXPECT_EQ (calls[1].what, "handle-power-key:handle-suspend-key:handle-hibernate-key:handle-lid-switch");

    for (const auto& call : calls)
    {
        EXPECT_EQ (call.who, "VYN Device Updater");
        EXPECT_FALSE (call.why.empty());
        // A "block" lock holds the action off for as long as it is held, where logind's "delay"
        // mode would only postpone it briefly.
        EXPECT_EQ (call.mode, "block");
    }

    EXPECT_TRUE (juce::allowSystemSleep (true));
    EXPECT_FALSE (juce::isHoldingSleepInhibitor());
    // logind notices a release when the lock's file descriptor is closed, which happens apart from
    // this call, so the test waits instead of reading the count at once.
    EXPECT_TRUE (logind.waitForRelease());

    // Allowing sleep twice, as the window does at its end, is harmless.
    EXPECT_TRUE (juce::allowSystemSleep (true));
    EXPECT_TRUE (juce::isSystemSleepAllowed());

    // A later transfer takes fresh locks.
    EXPECT_TRUE (juce::allowSystemSleep (false));
    EXPECT_EQ (logind.locksHeld(), 2);
    EXPECT_EQ (logind.calls().size(), 4u);
    EXPECT_TRUE (juce::allowSystemSleep (true));
    EXPECT_TRUE (logind.waitForRelease());
}

TEST (SystemSleep, CallsFromSeveralThreadsLeaveNoLockBehind)
{
    testing_helpers::FakeLogind logind;
    ASSERT_TRUE (logind.isRunning());

    std::vector<std::thread> threads;

    // 4 * 20 = 80 pairs of requests interleave freely, and one thread may release what another has
    // just taken. Only the final state is therefore certain, not the number of calls.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([]
        {
            for (int i = 0; i < 20; ++i)
            {
                juce::allowSystemSleep (false);
                juce::allowSystemSleep (true);
            }
        });

    for (auto& t : threads)
        t.join();

    juce::allowSystemSleep (true);

    EXPECT_TRUE (juce::isSystemSleepAllowed());
    EXPECT_FALSE (juce::isHoldingSleepInhibitor());
    // Without at least one call having reached logind, the other checks would pass with no lock
    // ever taken.
    EXPECT_GE (logind.calls().size(), 1u);
    EXPECT_TRUE (logind.waitForRelease());
}

TEST (SystemSleep, WherePolkitRefusesTheKeysSleepAndShutdownAreStillHeldOffAndTheRefusalIsSaidOnce)
{
    // An SSH session: logind may let the user hold off sleep, but not take the keys.
    testing_helpers::FakeLogind logind;
    ASSERT_TRUE (logind.isRunning()) << "dbus-daemon is needed to stand in for logind";
    // Matches the second lock's list of keys but not "shutdown:sleep:idle", so one lock of the two
    // is granted.
    logind.refuseWhatHolding ("handle-");

    struct Said  : juce::Logger
    {
        void logMessage (const juce::String& message) override    { lines.add (message); }
        juce::StringArray lines;
    } said;

    juce::Logger::setCurrentLogger (&said);

    // Two rounds, because a refusal logged per transfer would leave two lines.
    for (int transfer = 0; transfer < 2; ++transfer)
    {
        EXPECT_TRUE (juce::allowSystemSleep (false));
        EXPECT_TRUE (juce::isHoldingSleepInhibitor());
        EXPECT_EQ (logind.locksHeld(), 1);
        EXPECT_TRUE (juce::allowSystemSleep (true));
        EXPECT_TRUE (logind.waitForRelease());
    }

    // JUCE does not own the logger, so it must be unset before said goes out of scope. The loop
    // above uses EXPECT only: a failing ASSERT would return from the test with the pointer still
    // set.
    juce::Logger::setCurrentLogger (nullptr);

    ASSERT_EQ (said.lines.size(), 1) << said.lines.joinIntoString ("\n");
    EXPECT_TRUE (said.lines[0].contains ("power, suspend and lid keys")) << said.lines[0];
    EXPECT_TRUE (said.lines[0].contains ("Access denied")) << said.lines[0];
}

TEST (SystemSleep, ALogindThatDoesNotAnswerHoldsUpTheCallerForItsTwoSecondTimeoutOnly)
{
    testing_helpers::FakeLogind logind;
    ASSERT_TRUE (logind.isRunning()) << "dbus-daemon is needed to stand in for logind";
    logind.stopAnswering();

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_TRUE (juce::allowSystemSleep (false));
    const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - start;

    // Asked, waited for as long as the timeout, and then given up without a lock.
    EXPECT_EQ (logind.calls().size(), 1u);
    EXPECT_GE (elapsedMs, 2000.0 - 50.0);
    EXPECT_LT (elapsedMs, 10 * 2000.0);   // only against hanging: a busy machine may take longer than two seconds
    EXPECT_FALSE (juce::isSystemSleepAllowed());
    EXPECT_FALSE (juce::isHoldingSleepInhibitor());

    EXPECT_TRUE (juce::allowSystemSleep (true));
    EXPECT_TRUE (juce::isSystemSleepAllowed());
}
