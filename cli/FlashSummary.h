#pragma once

#include "cli/ConsoleOutput.h"
#include "engine/UpdateOutcome.h"

//==============================================================================
/**
    The summary that ends a run of several devices: a heading, then a row per device
    (label, version before -> after, outcome, duration), each column as wide as its longest
    entry, a line per selector value that found nothing, and with --json the "summary"
    event. What each device's outcome is, and the run's status, are the engine's
    (UpdateOutcome); this only words and lays them out.
*/
struct FlashSummary
{
    /** How the summary words a device's outcome: "updated", "check passed", "stopped",
        "unplugged", "up to date", "newer version", "other maker", or the failure's reason.
    */
    static juce::String outcomeText (const UpdateOutcome::Device& device);

    /** The version column: "1.0.3 -> 1.2.0" when written, else "1.0.3, not updated" ("?"
        for a version not known); imageVersion as the image says it.
    */
    static juce::String versionText (const UpdateOutcome::Device& device, const juce::String& imageVersion);

    /** The text lines, labels cut to labelColumns where they are longer. */
    static juce::StringArray lines (const UpdateOutcome& outcome, const juce::String& imageVersion, int labelColumns);

    /** The "summary" event (stopSignal: the signal that ended the run, if one did). */
    static juce::var event (const UpdateOutcome& outcome, const juce::String& stopSignal);

    /** The lines and the event, on this output: labels whole, but cut where a terminal is
        too narrow for them.
    */
    static void show (ConsoleOutput& output, const UpdateOutcome& outcome, const juce::String& imageVersion,
                      const juce::String& stopSignal);
};
