/*
 * Shows one device being written at a time and reports how it ended. writingStarted stores the
 * block count and start time and shows 0 blocks; progress and showProgress then turn the growing
 * count into a JSON event, a redrawn terminal line or a log line; transferEnded closes that line
 * and prints the result. flashBeingWritten ties these together: progress reports count only
 * between writingStarted and transferEnded. A device that is not written goes through upToDate or
 * checked instead, and runEnded adds a closing event at a station.
 */
#include "cli/OneDeviceView.h"

#include "cli/ProgressText.h"
#include "engine/ExitCode.h"
#include "engine/TransferFailures.h"
#include "firmware/FirmwareReportLayout.h"

#include <cmath>

OneDeviceView::OneDeviceView (ConsoleOutput& o, Run r)
    : FlashProgressView (o, std::move (r))
{
}

// ids is shown in the first wait only; after a device the text asks for that one to be unplugged.
juce::String OneDeviceView::waitingText (bool afterDevices, const juce::String& ids) const
{
    return afterDevices ? juce::String ("Unplug the device; waiting for the next one.")
                        : "Waiting for a matching device (" + ids + ") to be plugged in...";
}

juce::String OneDeviceView::writeQuestion (const juce::String& version) const
{
    return "Write version " + version + " into this device? Do not unplug it while writing. [y/N] ";
}

void OneDeviceView::writingStarted (const HidDeviceEntry& device, uint32_t blocks, const juce::String& sha256)
{
    // What showProgress reads must be set before its first call at the end of this method: percent
    // and time left come from totalBlocks, the rate from writeStartMs.
    totalBlocks = blocks;
    flashBeingWritten = true;
    // No percent equals -1, so a log gets its 0 % line, also for the next device of the same run.
    lastWholePercent = -1;
    writeStartMs = now();

    output.text ("Writing " + juce::String (totalBlocks) + " blocks; do not unplug the device.");

    if (sha256.isNotEmpty())
        output.detail ("SHA-256 of the image being written: " + sha256);

    output.jsonLine (ConsoleOutput::object ({ { "event", "start" }, { "path", device.path },
                                              { "blocks", (int) totalBlocks },
                                              { "bytes", (juce::int64) totalBlocks * FirmwareReportLayout::blockSize } }));
    // With no block written the rate is unknown, so a terminal starts with "-- KiB/s" and "-:--".
    showProgress (0, true);
}

void OneDeviceView::progress (const HidDeviceEntry&, uint32_t blocksWritten, uint32_t)
{
    // Drops reports outside a transfer. The count is measured against the total that
    // writingStarted stored, and the last block passes force so that the line can end at 100 %.
    if (flashBeingWritten)
        showProgress (blocksWritten, blocksWritten == totalBlocks);
}

juce::String OneDeviceView::progressLine (uint32_t blocksWritten, uint32_t blocks, double elapsedSeconds, int width)
{
    const auto percent = blocks > 0 ? (float) ((double) blocksWritten * 100.0 / (double) blocks) : 0.0f;
    const ProgressText::TransferRate rate (blocksWritten, elapsedSeconds);
    // blocksWritten must not exceed blocks: the difference is unsigned and would wrap to a huge
    // time left.
    const auto left = rate.secondsFor (blocks - blocksWritten);
    const auto figures = ProgressText::percent (percent);
    const auto timing = "  " + rate.text() + "  " + (rate.known ? ProgressText::duration (left) : juce::String ("-:--")) + " left";
    auto line = figures + timing;

    // Rate and time left go first when space is short: at width 25, the 30 characters of " 42.5 %
    // 23.2 KiB/s  0:07 left" shrink to the 7 of the percent, which leaves the bar 17 columns, or
    // 15 cells between its brackets.
    if (line.length() > width)
        line = figures;

    // One column is kept for the space after the bar.
    if (const auto bar = ProgressText::bar (percent, width - line.length() - 1); bar.isNotEmpty())
        line = bar + " " + line;

    return ProgressText::fitted (line, width);
}

void OneDeviceView::showProgress (uint32_t blocksWritten, bool force)
{
    const auto time = now();
    const auto percent = totalBlocks > 0 ? (float) ((double) blocksWritten * 100.0 / (double) totalBlocks) : 0.0f;

    if (output.isJson())
    {
        // JSON gets an event for each call, whatever force says. While the rate is unknown,
        // bytesPerSecond and secondsLeft are both 0.
        const ProgressText::TransferRate rate (blocksWritten, (time - writeStartMs) / 1000.0);
        const auto left = rate.secondsFor (totalBlocks - blocksWritten);
        output.jsonLine (ConsoleOutput::object ({ { "event", "progress" },
                                                  { "percent", std::round ((double) percent * 10.0) / 10.0 },
                                                  { "blocksWritten", (int) blocksWritten }, { "blocks", (int) totalBlocks },
                                                  { "bytesPerSecond", (juce::int64) rate.bytesPerSecond },
                                                  { "secondsLeft", std::round (left * 10.0) / 10.0 } }));
    }
    else if (output.outputRedraws())
    {
        if (! timeToRedraw (time, force))
            return;

        output.statusLine (progressLine (blocksWritten, totalBlocks, (time - writeStartMs) / 1000.0, lineWidth()));
    }
    else
    {
        // A log gets a line per whole percent, not one per block.
        const auto whole = (int) percent;

        // With 250 blocks, blocks 1 and 2 (0.4 % and 0.8 %) add nothing to the line for 0; block 3
        // (1.2 %) prints the next one.
        if (whole != lastWholePercent)
        {
            lastWholePercent = whole;
            output.text ("Written " + juce::String (percent, 1) + " % (" + juce::String (blocksWritten) + " of "
                         + juce::String (totalBlocks) + " blocks)");
        }
    }

    announceFinishWait ("All", blocksWritten, totalBlocks);
}

// why must read on from "The device"; newer only picks the reason in the event.
void OneDeviceView::upToDate (const UpdateOutcome::Device&, const juce::String& why, bool newer)
{
    output.text ("The device " + why);
    output.jsonLine (ConsoleOutput::object ({ { "event", "skipped" }, { "reason", newer ? "newerVersion" : "sameVersion" },
                                              { "exitCode", ExitCode::upToDate } }));
}

void OneDeviceView::checked (const UpdateOutcome::Device& result)
{
    const auto path = ConsoleOutput::printable (result.device.entry.path);

    if (result.result == UpdateOutcome::Result::checked)
    {
        output.text ("Check passed: the image can be written into " + path + "; nothing was written (--check).");
        output.jsonLine (ConsoleOutput::object ({ { "event", "checked" }, { "exitCode", ExitCode::success } }));
        return;
    }

    // A result other than checked counts as a failure here; its table row supplies exit status and
    // reason.
    const auto& row = TransferFailures::of (result.failure);
    output.failure (row.exitStatus, row.reason, "Check failed: " + TransferFailures::messageFor (result.failure, path));
}

void OneDeviceView::transferEnded (const UpdateOutcome::Device& result)
{
    // Cleared first, so that a progress report arriving after the end cannot draw over the result.
    flashBeingWritten = false;
    output.endStatusLine();

    if (result.result == UpdateOutcome::Result::updated)
    {
        output.text ("Update finished: the device was written successfully.");
        output.jsonLine (ConsoleOutput::object ({ { "event", "finish" }, { "exitCode", ExitCode::success } }));
        return;
    }

    const auto& row = TransferFailures::of (result.failure);
    output.failure (row.exitStatus, row.reason,
                    TransferFailures::messageFor (result.failure, ConsoleOutput::printable (result.device.entry.path)));
}

juce::String OneDeviceView::finishingMessage (const juce::String& signalName) const
{
    return signalName + ": the firmware is being written and stopping now could leave the device unusable; "
                        "the update finishes first.";
}

void OneDeviceView::runEnded (const UpdateOutcome& outcome, int status, const juce::String& stopSignal, bool)
{
    // One device at a time, under --repeat: what the run did, and how it ended.
    if (! run.station)
        return;

    if (stopSignal.isNotEmpty())
        output.error (stopSignal + ": stopped after " + juce::String (outcome.count (UpdateOutcome::Result::updated)) + " update(s).");

    auto event = ConsoleOutput::object ({ { "event", "done" }, { "exitCode", status },
                                          { "updated", outcome.count (UpdateOutcome::Result::updated) },
                                          { "upToDate", outcome.count (UpdateOutcome::Result::notWritten) } });

    // The signal property is there only after a stop by signal. event refers to a shared object,
    // so setting the property changes what jsonLine gets below.
    if (stopSignal.isNotEmpty())
        event.getDynamicObject()->setProperty ("signal", stopSignal);

    output.jsonLine (event);
}
