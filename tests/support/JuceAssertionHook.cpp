#include "JuceAssertionHook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace testing_helpers
{

namespace
{
    std::atomic<int> openExpectedScopes { 0 };
    std::atomic<int> expectedAssertions { 0 };
    std::atomic<bool> ended { false };

    // JUCE's logAssertion writes its line with this start.
    constexpr const char* assertionPrefix = "JUCE Assertion failure";
}

void JuceAssertionHook::install()
{
    // Deliberately never deleted (see the header); it holds no resources.
    static auto* const hook = new JuceAssertionHook();
    juce::Logger::setCurrentLogger (hook);

   #if JUCE_DEBUG
    // JUCE must have been built with JUCE_LOG_ASSERTIONS, or its lines never come here.
    // (Under a debugger the probe would stop the program, so it is left out there.)
    if (juce::juce_isRunningUnderDebugger())
        return;

    ExpectedAssertions probe;
    jassertfalse;

    if (probe.count() != 1)
    {
        std::fputs ("JUCE's assertions do not reach the test logger: build JUCE with JUCE_LOG_ASSERTIONS\n", stderr);
        std::exit (1);
    }
   #endif
}

void JuceAssertionHook::testsHaveEnded()
{
    ended = true;
}

void JuceAssertionHook::logMessage (const juce::String& message)
{
    if (! message.startsWith (assertionPrefix))
    {
        juce::Logger::outputDebugString (message);
        return;
    }

    if (openExpectedScopes.load() > 0)
    {
        ++expectedAssertions;
        return;
    }

    juce::Logger::outputDebugString (message);

    if (ended.load())
    {
        // Static destructors run now: gtest can no longer record a failure.
        std::fputs ("A JUCE assertion fired after the tests had ended (the leak detector?): failing the run\n", stderr);
        std::fflush (stderr);
        std::_Exit (1);
    }

    ADD_FAILURE() << message;
}

//==============================================================================
ExpectedAssertions::ExpectedAssertions()
    : countAtStart (expectedAssertions.load())
{
    ++openExpectedScopes;
}

ExpectedAssertions::~ExpectedAssertions()
{
    --openExpectedScopes;
}

int ExpectedAssertions::count() const noexcept
{
    return expectedAssertions.load() - countAtStart;
}

}
