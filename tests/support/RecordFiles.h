#pragma once

#include <juce_core/juce_core.h>

namespace testing_helpers
{
    /** Runs SQL on an update record's file from outside, as another program would. Fails
        the running test (and returns false) when the file cannot be opened or the SQL fails.
    */
    bool executeOnRecord (const juce::File& file, const juce::String& sql);

    /** A process number that no process has: one beyond the largest the kernel gives out. */
    int goneProcessId();

    /** Leaves the record's updates (all, or those the SQL condition picks) to a process that
        no longer runs, as a program that ended while it wrote would. False, and the running
        test failed, when that cannot be done.
    */
    bool leaveUpdatesToAGoneProcess (const juce::File& file, const juce::String& condition = {});
}
