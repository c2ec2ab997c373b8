/*
 * Waits for conditions with or without running the JUCE message loop, and hands out folders for
 * temporary files and artefacts. Both waits look at the condition first, so one that already holds
 * returns without dispatching messages or sleeping.
 */
#include "TestHelpers.h"

#include <cstdlib>

namespace testing_helpers
{

bool runMessageLoopUntil (std::function<bool()> condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        // The condition is asked again once the time is up, so a change made since the loop's own
        // check still counts.
        if (juce::Time::getMillisecondCounter() >= end)
            return condition();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

bool waitUntil (std::function<bool()> condition, int guardMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) guardMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return condition();

        juce::Thread::sleep (1);
    }

    return true;
}

void runMessageLoopFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

juce::File createUniqueTemporaryFolder (const juce::String& prefix)
{
    // Looking for a free name and then creating it races with other test processes doing
    // the same; mkdtemp picks and creates the name in one step.
    auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getChildFile (prefix + "-XXXXXX").getFullPathName().toStdString();

    // mkdtemp writes the chosen name over the six X's in pattern itself, so pattern holds the real
    // path afterwards; on failure the caller gets an empty File.
    if (::mkdtemp (pattern.data()) == nullptr)
        return {};

    return juce::File (pattern);
}

TemporaryFolder::TemporaryFolder()
    : folder (createUniqueTemporaryFolder ("updater-test"))
{
}

TemporaryFolder::~TemporaryFolder()
{
    folder.deleteRecursively();
}

juce::File artefactFolder()
{
   #ifdef UPDATER_ARTEFACT_DIR
    juce::File dir (UPDATER_ARTEFACT_DIR);
   #else
    auto dir = juce::File::getCurrentWorkingDirectory().getChildFile ("artefacts");
   #endif
    dir.createDirectory();
    return dir;
}

}
