/*
 * Holds what showing one device and showing several have in common, and leaves the wording and the
 * live display to the subclass that create() picks. deviceDone() sorts a result and, where the
 * view's own wording is needed, passes it on to upToDate(), checked() or transferEnded(). The
 * run's settings are fixed at construction; the time of the last redraw is the one thing here that
 * changes between calls.
 */
#include "cli/FlashProgressView.h"

#include "cli/OneDeviceView.h"
#include "cli/SeveralDevicesView.h"
#include "engine/ExitCode.h"

FlashProgressView::FlashProgressView (ConsoleOutput& o, Run r)
    : output (o), run (std::move (r))
{
}

std::unique_ptr<FlashProgressView> FlashProgressView::create (bool writesSeveral, ConsoleOutput& output, Run run)
{
    if (writesSeveral)
        return std::make_unique<SeveralDevicesView> (output, std::move (run));

    return std::make_unique<OneDeviceView> (output, std::move (run));
}

void FlashProgressView::waiting (bool afterDevices, const juce::String& ids)
{
    output.text (waitingText (afterDevices, ids));
    output.jsonLine (ConsoleOutput::object ({ { "event", "waiting" } }));
}

juce::String FlashProgressView::question() const
{
    const auto version = ConsoleOutput::printable (run.imageVersion);

    if (run.station)
        return "Write version " + version + " into every matching device plugged in until Ctrl+C? "
               "Do not unplug a device while it is written. [y/N] ";

    return writeQuestion (version);
}

void FlashProgressView::deviceDone (const UpdateOutcome::Device& result)
{
    using Result = UpdateOutcome::Result;

    switch (result.result)
    {
        case Result::notWritten:
        {
            // The image must not choose which device it goes into: another maker's is written only when named.
            if (result.verdict == UpdateAdmission::DeviceVerdict::otherMaker)
            {
                otherMaker (result);
                break;
            }

            // A verdict other than newerVersion is worded as the same version. A device on 1.3.0
            // with an image of 1.2.0 reads "already runs version 1.3.0, newer than the image's
            // 1.2.0".
            const bool newer = result.verdict == UpdateAdmission::DeviceVerdict::newerVersion;
            upToDate (result, "already runs version " + ConsoleOutput::printable (result.device.version)
                                  + (newer ? ", newer than the image's " + ConsoleOutput::printable (run.imageVersion)
                                                 + "; nothing was written (--force writes it anyway)."
                                           : juce::String ("; nothing was written (--force writes it again).")),
                      newer);
            break;
        }

        case Result::checked:   checked (result); break;
        case Result::updated:   transferEnded (result); break;

        // Said by the summary, and by the stop or the answer that kept them from being written.
        case Result::stopped:
        case Result::left:      break;

        case Result::failed:
        default:
            // With --check nothing is sent, so a failure is a failed check; otherwise it is the
            // end of a transfer. A result not listed above is handled as a failure rather than
            // passed over.
            if (run.check)
                checked (result);
            else
                transferEnded (result);

            break;
    }
}

void FlashProgressView::otherMaker (const UpdateOutcome::Device& result)
{
    const auto& d = result.device.entry;
    output.error ("The image is for " + ConsoleOutput::deviceName (d) + " at " + ConsoleOutput::printable (d.path)
                  + ", a device of another maker; nothing was written. Name it with --device PATH to write it anyway.");
    auto event = ConsoleOutput::object ({ { "event", "skipped" }, { "reason", "otherMaker" }, { "exitCode", ExitCode::imageRefused } });
    event.getDynamicObject()->setProperty ("path", d.path);
    output.jsonLine (event);
    redraw();
}

void FlashProgressView::announceFinishWait (const juce::String& who, uint32_t blocksWritten, uint32_t blocks)
{
    // Two counts of zero are equal as well, so blocks > 0 keeps them from being announced as a
    // finished write. Nothing here remembers an announcement: a second call with full counts says
    // it again.
    if (blocksWritten == blocks && blocks > 0 && run.finishWaitSeconds > 0)
        output.text (who + " blocks written; waiting " + juce::String (run.finishWaitSeconds) + " s for the device to finish.");
}

double FlashProgressView::now() const
{
    return run.clock != nullptr ? run.clock() : juce::Time::getMillisecondCounterHiRes();
}

bool FlashProgressView::timeToRedraw (double time, bool force)
{
    // With the last redraw at 1000 ms, a call at 1060 is refused and one at 1100 passes. A forced
    // redraw at 1060 passes too and restarts the interval, so the next unforced one waits until
    // 1160.
    if (! force && time - lastRedrawMs < redrawIntervalMs)
        return false;

    lastRedrawMs = time;
    return true;
}
