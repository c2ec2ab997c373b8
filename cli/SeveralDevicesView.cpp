/*
 * Follows several transfers at once, with a DeviceLine for each device in lines. writingStarted
 * adds the line, progress updates its count, and transferEnded prints its final state and removes
 * it, while showAll rebuilds the whole terminal block from what is left. JSON and log output
 * bypass that block and report each device by path or label. Skipped and checked devices get no
 * line. tally outlives the lines and feeds a station's running count.
 */
#include "cli/SeveralDevicesView.h"

#include "cli/FlashSummary.h"
#include "cli/ProgressText.h"
#include "engine/ExitCode.h"
#include "engine/TransferFailures.h"
#include "firmware/FirmwareReportLayout.h"

#include <algorithm>

SeveralDevicesView::SeveralDevicesView (ConsoleOutput& o, Run r)
    : FlashProgressView (o, std::move (r))
{
}

juce::String SeveralDevicesView::waitingText (bool afterDevices, const juce::String& ids) const
{
    // Only a station mentions Ctrl+C, since its wait has no other end to offer.
    return "Waiting for " + juce::String (afterDevices ? "further matching devices (" : "matching devices (")
           + ids + ") to be plugged in" + (run.station ? "; Ctrl+C ends..." : "...");
}

juce::String SeveralDevicesView::writeQuestion (const juce::String& version) const
{
    return "Write version " + version + " into these devices? Do not unplug them while writing. [y/N] ";
}

// Finds the open line for a path. Ended lines are passed over, so a device that comes back under
// the same path does not pick up an old result. The pointer goes into lines and is valid only
// until a line is added or erased.
SeveralDevicesView::DeviceLine* SeveralDevicesView::findLine (const HidDeviceEntry& device)
{
    for (auto& line : lines)
        if (! line.ended && line.device.path == device.path)
            return &line;

    return nullptr;
}

// Adds a line when there is none, which also serves transferEnded for a device that failed before
// writingStarted. The reference is as short-lived as findLine's pointer.
SeveralDevicesView::DeviceLine& SeveralDevicesView::lineOf (const HidDeviceEntry& device)
{
    if (auto* line = findLine (device))
        return *line;

    lines.push_back ({});
    lines.back().device = device;
    return lines.back();
}

void SeveralDevicesView::writingStarted (const HidDeviceEntry& device, uint32_t blocks, const juce::String& sha256)
{
    auto& line = lineOf (device);
    line.blocks = blocks;
    // A startMs other than 0 marks the line as being written: progress ignores a line without it,
    // and showAll leaves it out.
    line.startMs = now();

    const auto label = ProgressText::labelOf (device);

    // A terminal shows it in the device's line instead.
    if (output.isJson() || ! output.outputRedraws())
        output.text (label + ": writing " + juce::String (blocks) + " blocks; do not unplug it.");

    if (sha256.isNotEmpty())
        output.detail (label + ": SHA-256 of the image being written: " + sha256);

    output.jsonLine (ConsoleOutput::object ({ { "event", "start" }, { "path", device.path },
                                              { "serial", device.serialNumber }, { "blocks", (int) blocks },
                                              { "bytes", (juce::int64) blocks * FirmwareReportLayout::blockSize } }));

    // As for one device: a progress event at 0 blocks before the first block.
    output.jsonLine (ConsoleOutput::object ({ { "event", "progress" }, { "path", device.path },
                                              { "serial", device.serialNumber },
                                              { "blocksWritten", 0 }, { "blocks", (int) blocks } }));
    // Shows the new device at once, at 0.0 % and "-- KiB/s", without waiting for its first block.
    showAll (true);
}

void SeveralDevicesView::progress (const HidDeviceEntry& device, uint32_t blocksWritten, uint32_t blocks)
{
    auto* line = findLine (device);

    // A report for a device that has not started, or whose line is already gone, is dropped here
    // instead of creating a line that nothing would remove.
    if (line == nullptr || line->startMs == 0.0 || line->ended)
        return;

    const auto label = ProgressText::labelOf (device);
    line->blocksWritten = blocksWritten;
    // Called ahead of the three kinds of output, so that none of them can skip it.
    announceFinishWait (label + ": all", blocksWritten, blocks);

    if (output.isJson())
    {
        output.jsonLine (ConsoleOutput::object ({ { "event", "progress" }, { "path", device.path },
                                                  { "serial", device.serialNumber },
                                                  { "blocksWritten", (int) blocksWritten }, { "blocks", (int) blocks } }));
    }
    else if (output.outputRedraws())
    {
        // A redraw draws the lines of all devices being written, so reports from several devices
        // share one redraw interval; the last block of any of them passes force.
        showAll (blocksWritten == blocks);
    }
    else
    {
        // A log gets a line per device and tenth, not one per block.
        const auto tenth = blocks > 0 ? (int) ((uint64_t) blocksWritten * 10 / blocks) : 10;

        // With 250 blocks, block 24 is still tenth 0 and block 25 is tenth 1, printed as 10 %. The
        // 64-bit product keeps large counts from overflowing, 0 blocks count as complete, and the
        // initial -1 lets the first report print.
        if (tenth != line->lastTenth)
        {
            line->lastTenth = tenth;
            output.text (label + ": written " + juce::String (tenth * 10) + " % ("
                         + juce::String (blocksWritten) + " of " + juce::String (blocks) + " blocks)");
        }
    }
}

void SeveralDevicesView::deviceDone (const UpdateOutcome::Device& result)
{
    // Counted before the base class handles the same end, so a redraw made there already includes
    // this device.
    tally.add (result);
    FlashProgressView::deviceDone (result);
}

void SeveralDevicesView::upToDate (const UpdateOutcome::Device& result, const juce::String& why, bool newer)
{
    const auto& d = result.device.entry;
    output.text (ProgressText::labelOf (d) + ": " + why);
    output.jsonLine (ConsoleOutput::object ({ { "event", "skipped" }, { "reason", newer ? "newerVersion" : "sameVersion" },
                                              { "exitCode", ExitCode::upToDate }, { "path", d.path }, { "serial", d.serialNumber } }));
    // No line changes for a skipped device, but a station's count below the block does.
    showAll (true);
}

void SeveralDevicesView::checked (const UpdateOutcome::Device& result)
{
    const auto& d = result.device.entry;

    if (result.result == UpdateOutcome::Result::checked)
    {
        output.text (ProgressText::labelOf (d) + ": check passed; nothing was written (--check).");
        output.jsonLine (ConsoleOutput::object ({ { "event", "checked" }, { "exitCode", ExitCode::success },
                                                  { "path", d.path }, { "serial", d.serialNumber } }));
        return;
    }

    const auto& row = TransferFailures::of (result.failure);
    // Path and serial number go along because failures of several devices share one output.
    output.failure (row.exitStatus, row.reason, "Check failed: " + TransferFailures::messageFor (result.failure, ConsoleOutput::printable (d.path)),
                    { { "path", d.path }, { "serial", d.serialNumber } });
}

void SeveralDevicesView::transferEnded (const UpdateOutcome::Device& result)
{
    const auto& device = result.device.entry;
    const bool succeeded = result.result == UpdateOutcome::Result::updated;
    const auto& row = TransferFailures::of (result.failure);
    const auto label = ProgressText::labelOf (device);
    // This reference must not be used after the erase further down, which moves or destroys the
    // line.
    auto& line = lineOf (device);

    line.ended = true;
    line.succeeded = succeeded;
    line.endMs = now();
    line.outcome = succeeded ? juce::String ("updated") : juce::String (row.reason);

    // A device that failed before its writing started gets an elapsed time of 0 instead of one
    // counted from the clock's own zero.
    if (line.startMs == 0.0)
        line.startMs = line.endMs;

    // On a terminal the device's last state scrolls up as a line of its own, above the
    // devices still being written.
    if (! output.isJson() && output.outputRedraws())
    {
        // Measured while this line is still in lines, so its label column matches that of the
        // devices beside it.
        const auto width = lineWidth();
        output.text (progressLine (line, labelWidth (width - columnsBesideLabel), width, line.endMs));
    }

    if (succeeded)
    {
        // A terminal has just shown the line with "done", so the sentence is printed only for the
        // other outputs.
        if (output.isJson() || ! output.outputRedraws())
            output.text (label + ": update finished: the device was written successfully.");

        output.jsonLine (ConsoleOutput::object ({ { "event", "finish" }, { "path", device.path },
                                                  { "serial", device.serialNumber }, { "exitCode", ExitCode::success } }));
    }
    else
    {
        output.failure (row.exitStatus, row.reason,
                        label + ": " + TransferFailures::messageFor (result.failure, ConsoleOutput::printable (device.path)),
                        { { "path", device.path }, { "serial", device.serialNumber } });
    }

    // A station forgets the lines of devices that are done: a device written again gets a new one.
    lines.erase (std::remove_if (lines.begin(), lines.end(), [] (const DeviceLine& l) { return l.ended; }), lines.end());
    // Drawn after the erase, so the block closes up and the count moves on as soon as a device
    // ends.
    showAll (true);
}

// The common label column: the longest label, cut to the space available but not below
// shortestLabel. At 80 columns, 46 are available and a 12-character label keeps 12; at 40 columns
// only 6 are, so it gets 8.
int SeveralDevicesView::labelWidth (int availableColumns) const
{
    int longest = 0;

    for (const auto& line : lines)
        longest = juce::jmax (longest, ProgressText::labelOf (line.device).length());

    return juce::jmin (longest, juce::jmax (shortestLabel, availableColumns));
}

juce::String SeveralDevicesView::progressLine (const DeviceLine& line, int labelColumns, int width, double time)
{
    const auto percent = line.blocks > 0 ? (double) line.blocksWritten * 100.0 / (double) line.blocks : 0.0;
    // An ended line uses its endMs, so its figures stand still however late it is drawn.
    const ProgressText::TransferRate rate (line.blocksWritten, ((line.ended ? line.endMs : time) - line.startMs) / 1000.0);
    const auto shownState = ! line.ended ? rate.text() : line.succeeded ? juce::String ("done") : line.outcome;
    auto text = ProgressText::shortened (ProgressText::labelOf (line.device), labelColumns).paddedRight (' ', labelColumns) + " ";
    const auto figures = " " + ProgressText::percent (percent) + "  " + shownState;
    // The bar gets what label and figures leave. With 80 columns, a 12-character label and "23.2
    // KiB/s", that is 47, more than the widest bar needs; with 40 columns and 8 for the label it
    // is 11, one too few for any bar.
    text += ProgressText::bar (percent, width - text.length() - figures.length());

    return ProgressText::fitted (text + figures, width);
}

// The ended devices come from the tally, the number being written from the caller, because the
// tally is fed only when a device is done.
juce::String SeveralDevicesView::stationCount (const StationTally& tally, int beingWritten)
{
    using State = StationTally::State;
    const auto removed = tally.count (State::removed);
    return "Written: " + juce::String (tally.count (State::written)) + ", failed: " + juce::String (tally.count (State::failed))
           + ", up to date: " + juce::String (tally.count (State::upToDate))
           + (removed > 0 ? ", removed: " + juce::String (removed) : juce::String())
           + ", being written: " + juce::String (beingWritten);
}

// Rebuilds the terminal block from scratch. It returns at once for JSON and logs, so callers need
// not check the kind of output first.
void SeveralDevicesView::showAll (bool force)
{
    if (output.isJson() || ! output.outputRedraws())
        return;

    const auto time = now();

    if (! timeToRedraw (time, force))
        return;

    const auto width = lineWidth();
    const auto labelColumns = labelWidth (width - columnsBesideLabel);

    // The devices being written, a line each; those that ended have scrolled up as lines of
    // their own. The block never takes the whole terminal: a line is kept for the cursor,
    // and at a station one for the count.
    std::vector<const DeviceLine*> writing;

    for (const auto& line : lines)
        if (line.startMs != 0.0 && ! line.ended)
            writing.push_back (&line);

    // Of 24 rows, 23 are left for devices, or 22 at a station.
    const auto maxLines = juce::jmax (1, output.outputRows() - 1 - (run.station ? 1 : 0));
    // When there are too many devices, one line is given up for the remainder: 30 devices on 24
    // rows at a station show 21 lines, "... and 9 more being written" and the count, which is 23
    // rows with one free for the cursor.
    const auto shown = (int) writing.size() <= maxLines ? (int) writing.size() : maxLines - 1;
    juce::StringArray shownLines;

    for (int i = 0; i < shown; ++i)
        shownLines.add (progressLine (*writing[(size_t) i], labelColumns, width, time));

    if (shown < (int) writing.size())
        shownLines.add (ProgressText::fitted ("... and " + juce::String ((int) writing.size() - shown) + " more being written", width));

    // Added even when nothing is being written, so a waiting station still shows its count.
    if (run.station)
        shownLines.add (ProgressText::fitted (stationCount (tally, (int) writing.size()), width));

    output.statusLines (shownLines);
}

juce::String SeveralDevicesView::finishingMessage (const juce::String& signalName) const
{
    return signalName + ": the devices being written finish first, as stopping now could leave them "
                        "unusable; no further device is started.";
}

void SeveralDevicesView::runEnded (const UpdateOutcome& outcome, int, const juce::String& stopSignal, bool finishingSaid)
{
    // finishingSaid means the signal was already announced with finishingMessage, so it is not
    // reported a second time.
    if (stopSignal.isNotEmpty() && ! finishingSaid)
        output.error (stopSignal + ": stopped.");

    // The summary closes each run, stopped or not, and is built from the outcome rather than from
    // the tally.
    FlashSummary::show (output, outcome, run.imageVersion, stopSignal);
}
