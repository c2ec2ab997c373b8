#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include "JuceAssertionHook.h"
#include "firmware/TrustedKeys.h"
#include "TestHelpers.h"

#include <cstdlib>

// Every test process gets JUCE's message manager on its main thread, so components,
// timers and callAfterDelay work; no display is needed for that.
//
// The process is also kept away from the machine it runs on: HOME is a fresh folder (the
// settings file lives in the documents folder below it), the system bus is one that does
// not exist (no real sleep inhibitor is taken), DISPLAY names no server, since JUCE
// would otherwise connect to whatever X server happens to be at :0, and the system's trusted
// keys are those of a folder below HOME (none unless a test puts some there), never /etc's.
//
// JUCE's assertions and its leak detector fail the test that triggers them (see
// JuceAssertionHook); a test of a deliberate misuse opens an ExpectedAssertions scope.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    testing_helpers::JuceAssertionHook::install();

    const auto home = testing_helpers::createUniqueTemporaryFolder ("updater-test-home");
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    unsetenv ("XDG_DOCUMENTS_DIR");
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/updater-test-bus", 1);
    setenv ("DISPLAY", ":65000", 1);
    setenv (TrustedKeys::systemFolderVariable, home.getChildFile ("system-trusted-keys").getFullPathName().toRawUTF8(), 1);
    unsetenv ("XDG_CONFIG_HOME");

    int result = 0;

    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
        testing_helpers::JuceAssertionHook::testsHaveEnded();
    }

    home.deleteRecursively();
    return result;
}
