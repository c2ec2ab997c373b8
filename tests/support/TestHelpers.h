#pragma once

#include <juce_events/juce_events.h>
#include <functional>

namespace testing_helpers
{
    /** Runs the JUCE message loop on this (the message) thread until the condition holds
        or the time runs out. Returns the condition's last value.
    */
    bool runMessageLoopUntil (std::function<bool()> condition, int timeoutMs = 5000);

    /** Polls, without running the message loop, a condition that another thread makes
        true; the guard only catches a hang. Returns the condition's last value.
    */
    bool waitUntil (std::function<bool()> condition, int guardMs = 30000);

    /** Runs the JUCE message loop for about this long. */
    void runMessageLoopFor (int milliseconds);

    /** Creates a new, empty folder in the temporary directory whose name no other process
        can be given at the same time (test processes run in parallel).
    */
    juce::File createUniqueTemporaryFolder (const juce::String& prefix);

    /** A fresh, empty temporary folder that is deleted with the object. */
    struct TemporaryFolder
    {
        TemporaryFolder();
        ~TemporaryFolder();
        juce::File folder;
    };

    /** Folder for artefacts (snapshots) a person can look at after the run. */
    juce::File artefactFolder();
}
