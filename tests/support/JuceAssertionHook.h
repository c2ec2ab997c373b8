#pragma once

#include <juce_core/juce_core.h>

namespace testing_helpers
{
    /** JUCE's logger for the whole test process. In a debug build JUCE's assertions
        (jassert) and its leak detector only print a line unless a debugger is attached;
        through this logger a triggered assertion fails the test that is running, on
        whichever thread it fires, and one that fires after the tests have ended (the leak
        detector reports from static destructors) ends the process with status 1.

        Needs JUCE_LOG_ASSERTIONS, which sends JUCE's assertion lines through the logger.
    */
    class JuceAssertionHook  : public juce::Logger
    {
    public:
        /** Makes the hook JUCE's logger. Call once, on the main thread, before the tests. The
            hook is never deleted: the leak detector still needs it after main has returned.
        */
        static void install();

        /** From now on an assertion ends the process with status 1 instead of failing a test. */
        static void testsHaveEnded();

        void logMessage (const juce::String& message) override;

    private:
        friend class ExpectedAssertions;
        JuceAssertionHook() = default;

        JUCE_DECLARE_NON_COPYABLE (JuceAssertionHook)
    };

    /** While one lives, JUCE assertions are counted instead of failing the test: for a test
        of a misuse that the code asserts on. Check count() to show the assertion fired.
    */
    class ExpectedAssertions
    {
    public:
        ExpectedAssertions();
        ~ExpectedAssertions();

        /** Assertions since this scope was opened, on any thread. */
        int count() const noexcept;

    private:
        int countAtStart;

        JUCE_DECLARE_NON_COPYABLE (ExpectedAssertions)
    };
}
