#include "inhouse/SystemSleep.h"

#include "FakeLogind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

TEST (SystemSleep, WithoutASystemBusNothingIsTakenAndTheAnswerIsStillTrue)
{
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/updater-test-bus", 1);

    EXPECT_TRUE (juce::allowSystemSleep (false));
    EXPECT_FALSE (juce::isSystemSleepAllowed());
    EXPECT_FALSE (juce::isHoldingSleepInhibitor());

    EXPECT_TRUE (juce::allowSystemSleep (true));
    EXPECT_TRUE (juce::isSystemSleepAllowed());
    EXPECT_FALSE (juce::isHoldingSleepInhibitor());
}

TEST (SystemSleep, KeepingAwakeHoldsOneLogindLockUntilSleepIsAllowed)
{
    testing_helpers::FakeLogind logind;
    ASSERT_TRUE (logind.isRunning()) << "dbus-daemon is needed to stand in for logind";

    EXPECT_TRUE (juce::allowSystemSleep (false));
    EXPECT_TRUE (juce::isHoldingSleepInhibitor());
    EXPECT_EQ (logind.locksHeld(), 1);

    // Asking again while the lock is held keeps that one lock.
    EXPECT_TRUE (juce::allowSystemSleep (false));
    EXPECT_EQ (logind.locksHeld(), 1);

    const auto calls = logind.calls();
    ASSERT_EQ (calls.size(), 1u);
    EXPECT_EQ (calls[0].what, "shutdown:sleep:idle:handle-power-key:handle-suspend-key:handle-hibernate-key:handle-lid-switch");
    EXPECT_EQ (calls[0].who, "VYN Device Updater");
    EXPECT_FALSE (calls[0].why.empty());
    EXPECT_EQ (calls[0].mode, "block");

    EXPECT_TRUE (juce::allowSystemSleep (true));
    EXPECT_FALSE (juce::isHoldingSleepInhibitor());
    EXPECT_TRUE (logind.waitForRelease());

    // Allowing sleep twice, as the window does at its end, is harmless.
    EXPECT_TRUE (juce::allowSystemSleep (true));
    EXPECT_TRUE (juce::isSystemSleepAllowed());

    // A later transfer takes a fresh lock.
    EXPECT_TRUE (juce::allowSystemSleep (false));
    EXPECT_EQ (logind.locksHeld(), 1);
    EXPECT_EQ (logind.calls().size(), 2u);
    EXPECT_TRUE (juce::allowSystemSleep (true));
    EXPECT_TRUE (logind.waitForRelease());
}

TEST (SystemSleep, CallsFromSeveralThreadsLeaveNoLockBehind)
{
    testing_helpers::FakeLogind logind;
    ASSERT_TRUE (logind.isRunning());

    std::vector<std::thread> threads;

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
    EXPECT_GE (logind.calls().size(), 1u);
    EXPECT_TRUE (logind.waitForRelease());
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
