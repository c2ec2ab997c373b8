#include "TestHelpers.h"

namespace testing_helpers
{

bool runMessageLoopUntil (std::function<bool()> condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return condition();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

void runMessageLoopFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

TemporaryFolder::TemporaryFolder()
    : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                  .getNonexistentChildFile ("updater-test", "", false))
{
    folder.createDirectory();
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
