/*
 * Turns a finished run's outcome into aligned text rows and one event. show() measures the labels,
 * lines() measures the version column and builds the rows, and event() lays out the same devices
 * as data. Rows and event take their outcome words from outcomeText(), so the two agree. Nothing
 * is kept between calls.
 */
#include "cli/FlashSummary.h"

#include "cli/FlashMessages.h"
#include "cli/ProgressText.h"
#include "cli/SeveralDevicesView.h"
#include "engine/TransferFailures.h"

#include <cmath>

juce::String FlashSummary::outcomeText (const UpdateOutcome::Device& d)
{
    using Result = UpdateOutcome::Result;
    using Verdict = UpdateAdmission::DeviceVerdict;

    switch (d.result)
    {
        case Result::updated:       return "updated";
        case Result::checked:       return "check passed";
        case Result::stopped:       return "stopped";
        case Result::left:          return "unplugged";
        // A device left alone under a verdict other than these two reads "up to date".
        case Result::notWritten:    return d.verdict == Verdict::newerVersion ? "newer version"
                                         : d.verdict == Verdict::otherMaker ? "other maker" : "up to date";
        case Result::failed:
        default:                    return TransferFailures::of (d.failure).reason;
    }
}

juce::String FlashSummary::versionText (const UpdateOutcome::Device& d, const juce::String& imageVersion)
{
    const auto before = d.device.version.isNotEmpty() ? ConsoleOutput::printable (d.device.version) : juce::String ("?");
    // The right-hand version is the image's, not the device's versionAfter: 1.0.3 written with
    // 1.2.0 gives "1.0.3 -> 1.2.0", while a failed write gives "1.0.3, not updated".
    return d.result == UpdateOutcome::Result::updated ? before + " -> " + ConsoleOutput::printable (imageVersion)
                                                      : before + ", not updated";
}

juce::StringArray FlashSummary::lines (const UpdateOutcome& outcome, const juce::String& imageVersion, int labelColumns)
{
    juce::StringArray versionTexts;
    int versionColumns = 0;

    // A first pass, because no row can be padded before the longest version text is known. The
    // texts keep the device order, so index i below finds the text of device i.
    for (const auto& d : outcome.devices)
    {
        versionTexts.add (versionText (d, imageVersion));
        versionColumns = juce::jmax (versionColumns, versionTexts[versionTexts.size() - 1].length());
    }

    juce::StringArray result { "Summary: " + juce::String (outcome.count (UpdateOutcome::Result::updated)) + " of "
                               + juce::String (outcome.devices.size()) + " device(s) updated." };

    for (int i = 0; i < outcome.devices.size(); ++i)
    {
        const auto& d = outcome.devices.getReference (i);
        // Shortening and then padding brings a label to labelColumns whether it was longer or
        // shorter. The outcome is only padded: a failure reason over 14 characters stays whole and
        // pushes its duration to the right.
        result.add ("  " + ProgressText::shortened (ProgressText::labelOf (d.device.entry), labelColumns).paddedRight (' ', labelColumns)
                    + "  " + versionTexts[i].paddedRight (' ', versionColumns)
                    + "  " + outcomeText (d).paddedRight (' ', 14) + "  " + ProgressText::elapsed (d.seconds));
    }

    for (const auto& v : outcome.valuesFoundNothing)
        result.add ("  (no device " + FlashMessages::valueText (v) + ")");

    return result;
}

juce::var FlashSummary::event (const UpdateOutcome& outcome, const juce::String& stopSignal)
{
    juce::Array<juce::var> rows;

    // Paths, serials and versions go in as they are, without printable(); seconds are rounded to
    // tenths, so 12.34 becomes 12.3.
    for (const auto& d : outcome.devices)
        rows.add (ConsoleOutput::object ({ { "path", d.device.entry.path }, { "serial", d.device.entry.serialNumber },
                                           { "versionBefore", d.device.version }, { "versionAfter", d.versionAfter },
                                           { "outcome", outcomeText (d) }, { "exitCode", d.exitStatus() },
                                           { "seconds", std::round (d.seconds * 10.0) / 10.0 } }));

    auto summary = ConsoleOutput::object ({ { "event", "summary" }, { "devices", rows }, { "exitCode", outcome.exitStatus() },
                                            { "updated", outcome.count (UpdateOutcome::Result::updated) },
                                            { "upToDate", outcome.count (UpdateOutcome::Result::notWritten) } });

    if (stopSignal.isNotEmpty())
        summary.getDynamicObject()->setProperty ("signal", stopSignal);

    return summary;
}

void FlashSummary::show (ConsoleOutput& output, const UpdateOutcome& outcome, const juce::String& imageVersion,
                         const juce::String& stopSignal)
{
    // Labels as long as the longest, shortened only where a terminal is too narrow for them.
    int longest = 0;

    for (const auto& d : outcome.devices)
        longest = juce::jmax (longest, ProgressText::labelOf (d.device.entry).length());

    // On a terminal of 80 columns, 80 - 1 - 46 leaves 33 for a label: a longest label of 40 is cut
    // to 33 (if shortestLabel is no larger), and one of 20 stays whole. On a very narrow terminal
    // the difference can fall below zero, and shortestLabel is then the floor.
    const auto labelColumns = output.isJson() || ! output.outputIsTerminal()
                                  ? longest
                                  : juce::jmin (longest, juce::jmax (SeveralDevicesView::shortestLabel, output.outputColumns() - 1 - 46));

    for (const auto& line : lines (outcome, imageVersion, labelColumns))
        output.text (line);

    output.jsonLine (event (outcome, stopSignal));
}
