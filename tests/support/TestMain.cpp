#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// Every test process gets JUCE's message manager on its main thread, so components,
// timers and callAfterDelay work; no display is needed for that.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
