#include "cli/FlashCommand.h"

#include "firmware/ExitCode.h"
#include "firmware/TransferFailures.h"

#include <cmath>
#include <cstring>
#include <unistd.h>

namespace
{
    constexpr int progressBarWidth = 30;
    constexpr int stdinFd = 0;

    juce::String formatDuration (double seconds)
    {
        const auto total = (int) std::ceil (juce::jmax (0.0, seconds));
        return juce::String (total / 60) + ":" + juce::String (total % 60).paddedLeft ('0', 2);
    }

    juce::String formatRate (double bytesPerSecond)
    {
        return bytesPerSecond >= 1024.0 * 1024.0 ? juce::String (bytesPerSecond / (1024.0 * 1024.0), 1) + " MiB/s"
                                                 : juce::String (bytesPerSecond / 1024.0, 1) + " KiB/s";
    }
}

//==============================================================================
FlashCommand::FlashCommand (const Options& o, ConsoleOutput& out)
    : options (o), output (out)
{
    weakThis = this;
    session.addListener (this);

    if (options.devicePath.isNotEmpty())
        session.setDeviceSelector ([path = options.devicePath] (const HidDeviceEntry& d) { return d.path == path; });
}

FlashCommand::~FlashCommand()
{
    stopTimer();

    if (stdinWatched)
        juce::LinuxEventLoop::unregisterFdCallback (stdinFd);

    // The transfer itself is over by now; the engine goes with its members.
    session.removeListener (this);
    masterReference.clear();
}

//==============================================================================
int FlashCommand::run()
{
    if (const auto status = loadImage(); status != ExitCode::success)
        return status;

    // Before the first search, so that no device can arrive unnoticed in between.
    if (options.wait || options.repeat)
        session.watchDeviceChanges();

    // From here on Ctrl+C, SIGTERM and SIGHUP are requests this command answers itself.
    signals.watchOnMessageThread ([weak = weakThis] (int signalNumber)
    {
        if (auto* c = weak.get())
            c->interruptRequested (signalNumber == SIGINT ? "SIGINT" : signalNumber == SIGTERM ? "SIGTERM" : "SIGHUP");
    });

    session.refreshDevicesSoon();

    // A timer of our own rather than callAfterDelay, whose callback would outlive us unfired.
    if (options.wait && options.waitSeconds > 0)
        startTimer (options.waitSeconds * 1000);

    juce::MessageManager::getInstance()->runDispatchLoop();
    return exitCode;
}

int FlashCommand::loadImage()
{
    const auto& file = options.file;

    if (! file.existsAsFile())
    {
        output.error ("No such file: " + file.getFullPathName());
        return ExitCode::usageError;
    }

    if (! session.loadImage (file.getFullPathName()))
    {
        output.failure (ExitCode::imageRefused, "imageRefused",
                        file.getFullPathName() + " is not a firmware image (no valid \"" + FirmwareHeader::magicText + "\" header).");
        return ExitCode::imageRefused;
    }

    const auto& image = session.getImage();
    const auto& header = image.getHeader();
    totalBlocks = header.blockCount();

    // The transfer would refuse these too, but only after the device has been found and asked.
    if ((juce::int64) header.payloadLength() > FirmwareSnapshot::maxPayloadBytes)
    {
        output.failure (ExitCode::imageRefused, "imageTooLarge",
                        file.getFullPathName() + " is refused: its payload of " + juce::String ((juce::int64) header.payloadLength())
                            + " bytes is larger than the " + juce::String (FirmwareSnapshot::maxPayloadBytes / (1024 * 1024))
                            + " MiB the updater writes.");
        return ExitCode::imageRefused;
    }

    if (! image.holdsEveryBlock())
    {
        output.failure (ExitCode::imageRefused, "imageRefused",
                        file.getFullPathName() + " is refused: "
                            + (totalBlocks == 0 ? juce::String ("its payload holds no whole block of ")
                                                      + juce::String (FirmwareReportLayout::blockSize) + " bytes."
                                                : juce::String ("the file ends before its payload does.")));
        return ExitCode::imageRefused;
    }

    output.text ("Image: " + header.manufacturerName() + " " + header.productName()
                 + ", version " + header.versionText() + ", " + juce::String (totalBlocks) + " blocks ("
                 + juce::String ((juce::int64) totalBlocks * FirmwareReportLayout::blockSize) + " bytes)");
    return ExitCode::success;
}

void FlashCommand::timerCallback()
{
    stopTimer();

    if (state != State::searching || updatesDone > 0)
        return;

    output.failure (ExitCode::noDevice, "noDevice",
                    "No matching device appeared within " + juce::String (options.waitSeconds) + " s.");
    finish (ExitCode::noDevice);
}

//==============================================================================
void FlashCommand::matchingDevicesChanged (const UpdateSession::DeviceList& devices)
{
    if (state == State::waitingForRemoval)
    {
        if (! devices.isEmpty())
            return;

        state = State::searching;
        announcedWaiting = false;
    }

    if (state != State::searching)
        return;

    const auto& header = session.getImage().getHeader();

    if (devices.isEmpty())
    {
        const auto wanted = ConsoleOutput::hexId (header.effectiveVendorId()) + ":" + ConsoleOutput::hexId (header.effectiveProductId())
                          + (options.devicePath.isNotEmpty() ? " at " + options.devicePath : juce::String());

        if (options.wait || options.repeat)
        {
            if (! announcedWaiting)
            {
                output.text ("Waiting for a matching device (" + wanted + ") to be plugged in...");
                output.jsonLine (ConsoleOutput::object ({ { "event", "waiting" } }));
                announcedWaiting = true;
            }

            return;
        }

        output.failure (ExitCode::noDevice, "noDevice", "No matching device (" + wanted + ") is attached in its update mode.");
        finish (ExitCode::noDevice);
        return;
    }

    if (devices.size() > 1)
    {
        output.error (juce::String (devices.size()) + " matching devices are attached; choose one with --device PATH:");

        juce::Array<juce::var> list;

        for (const auto& d : devices)
        {
            output.error ("  " + d.entry.path + "  " + ConsoleOutput::deviceName (d.entry));
            list.add (ConsoleOutput::deviceObject (d.entry));
        }

        output.failure (ExitCode::noDevice, "severalDevices", {}, { { "devices", list } });
        finish (ExitCode::noDevice);
        return;
    }

    useDevice (devices.getReference (0));
}

void FlashCommand::useDevice (const UpdateSession::Device& device)
{
    const auto imageVersion = session.getImage().getHeader().versionText();
    const auto& deviceVersion = device.version;

    deviceInUse = device.entry;

    const auto versionNote = ! device.versionAsked ? juce::String()
                           : deviceVersion.isNotEmpty() ? ", version " + deviceVersion
                           : device.opened ? juce::String (", version unknown (no answer)")
                                           : juce::String (", version unknown (it cannot be opened)");

    output.text ("Device: " + ConsoleOutput::deviceName (device.entry) + " at " + device.entry.path + versionNote);
    output.text ("Image version: " + imageVersion);

    auto description = ConsoleOutput::deviceObject (device.entry);
    description.getDynamicObject()->setProperty ("event", "device");
    description.getDynamicObject()->setProperty ("deviceVersion", deviceVersion);
    description.getDynamicObject()->setProperty ("imageVersion", imageVersion);
    output.jsonLine (description);

    if (deviceVersion.isNotEmpty() && deviceVersion == imageVersion && ! options.force)
    {
        output.text ("The device already runs version " + deviceVersion + "; nothing was written (--force writes it again).");
        output.jsonLine (ConsoleOutput::object ({ { "event", "skipped" }, { "reason", "sameVersion" } }));

        if (options.repeat)
        {
            state = State::waitingForRemoval;
            return;
        }

        finish (ExitCode::success);
        return;
    }

    if (! options.yes && ConsoleOutput::isTerminal (stdinFd))
    {
        askForConfirmation();
        return;
    }

    startWriting();
}

//==============================================================================
void FlashCommand::askForConfirmation()
{
    state = State::confirming;
    answer.clear();

    std::fprintf (stderr, "Write version %s into this device? Do not unplug it while writing. [y/N] ",
                  session.getImage().getHeader().versionText().toRawUTF8());
    std::fflush (stderr);

    // The answer is read by the message loop, so signals and device events still arrive meanwhile.
    juce::LinuxEventLoop::registerFdCallback (stdinFd, [weak = weakThis] (int)
    {
        if (auto* c = weak.get())
            c->readAnswer();
    });
    stdinWatched = true;
}

void FlashCommand::readAnswer()
{
    char buffer[256];
    const auto got = ::read (stdinFd, buffer, sizeof (buffer));

    if (got > 0)
        answer += juce::String::fromUTF8 (buffer, (int) got);

    // Anything but a whole line waits for more; the end of input is an answer too.
    if (got > 0 && ! answer.containsChar ('\n'))
        return;

    juce::LinuxEventLoop::unregisterFdCallback (stdinFd);
    stdinWatched = false;

    const auto reply = answer.upToFirstOccurrenceOf ("\n", false, false).trim().toLowerCase();

    if (reply == "y" || reply == "yes")
    {
        startWriting();
        return;
    }

    if (got <= 0)
        output.error ("");

    output.text ("Nothing was written.");
    output.failure (ExitCode::interrupted, "declined", {});
    finish (ExitCode::interrupted);
}

//==============================================================================
void FlashCommand::startWriting()
{
    state = State::writing;
    flashBeingWritten = false;
    lastWholePercent = -1;

    if (! session.startUpdate (deviceInUse))
        transferEnded (HID_Write_Thread::Failure::cannotOpen);
}

void FlashCommand::transferStarted (const UpdateSession::Device&)
{
}

void FlashCommand::flashWritingStarted (const UpdateSession::Device& device, uint32_t blocks)
{
    // Only now is it true: the image has been read and checked and the device opened.
    totalBlocks = blocks;
    flashBeingWritten = true;
    writeStartMs = juce::Time::getMillisecondCounterHiRes();

    output.text ("Writing " + juce::String (totalBlocks) + " blocks; do not unplug the device.");
    output.jsonLine (ConsoleOutput::object ({ { "event", "start" }, { "path", device.entry.path },
                                              { "blocks", (int) totalBlocks },
                                              { "bytes", (juce::int64) totalBlocks * FirmwareReportLayout::blockSize } }));
    showProgress (0);
}

void FlashCommand::transferProgress (uint32_t blocksWritten, uint32_t)
{
    if (flashBeingWritten)
        showProgress (blocksWritten);
}

void FlashCommand::showProgress (uint32_t blocksWritten)
{
    const auto percent = totalBlocks > 0 ? (float) ((double) blocksWritten * 100.0 / (double) totalBlocks) : 0.0f;
    const auto elapsed = (juce::Time::getMillisecondCounterHiRes() - writeStartMs) / 1000.0;
    const auto bytesWritten = (double) blocksWritten * FirmwareReportLayout::blockSize;
    const auto rate = elapsed > 0.0 ? bytesWritten / elapsed : 0.0;
    const auto left = rate > 0.0 ? ((double) (totalBlocks - blocksWritten) * FirmwareReportLayout::blockSize) / rate : 0.0;

    if (output.isJson())
    {
        output.jsonLine (ConsoleOutput::object ({ { "event", "progress" },
                                                  { "percent", std::round ((double) percent * 10.0) / 10.0 },
                                                  { "blocksWritten", (int) blocksWritten }, { "blocks", (int) totalBlocks },
                                                  { "bytesPerSecond", (juce::int64) rate },
                                                  { "secondsLeft", std::round (left * 10.0) / 10.0 } }));
    }
    else if (ConsoleOutput::isTerminal (1))
    {
        const auto filled = juce::jlimit (0, progressBarWidth, (int) (percent * progressBarWidth / 100.0f));
        output.statusLine ("[" + juce::String::repeatedString ("#", filled)
                           + juce::String::repeatedString ("-", progressBarWidth - filled) + "] "
                           + juce::String (percent, 1).paddedLeft (' ', 5) + " %  "
                           + formatRate (rate) + "  " + formatDuration (left) + " left");
    }
    else
    {
        // A log gets a line per whole percent, not one per block.
        const auto whole = (int) percent;

        if (whole != lastWholePercent)
        {
            lastWholePercent = whole;
            output.text ("Written " + juce::String (percent, 1) + " % (" + juce::String (blocksWritten) + " of "
                         + juce::String (totalBlocks) + " blocks)");
        }
    }

    const auto finishWaitSeconds = session.getImage().getOptions().finishWaitSeconds();

    if (blocksWritten == totalBlocks && finishWaitSeconds > 0)
        output.text ("All blocks written; waiting " + juce::String (finishWaitSeconds) + " s for the device to finish.");
}

void FlashCommand::transferEnded (HID_Write_Thread::Failure failure)
{
    const bool succeeded = failure == HID_Write_Thread::Failure::none;
    flashBeingWritten = false;
    output.endStatusLine();

    if (succeeded)
    {
        ++updatesDone;
        output.text ("Update finished: the device was written successfully.");
        output.jsonLine (ConsoleOutput::object ({ { "event", "finish" }, { "exitCode", ExitCode::success } }));
    }
    else
    {
        const auto& row = TransferFailures::of (failure);
        worstExitCode = juce::jmax (worstExitCode, row.exitStatus);
        output.failure (row.exitStatus, row.reason, TransferFailures::messageFor (failure, deviceInUse.path));

        // Without the rights to the node no later device of the same kind fares better.
        if (row.exitStatus == ExitCode::noPermission)
        {
            finish (row.exitStatus);
            return;
        }
    }

    if (interruptAnnounced)
    {
        finish (succeeded ? ExitCode::success : worstExitCode);
        return;
    }

    if (options.repeat)
    {
        state = State::waitingForRemoval;
        output.text ("Unplug the device; waiting for the next one.");
        session.refreshDevices();
        return;
    }

    finish (succeeded ? ExitCode::success : worstExitCode);
}

//==============================================================================
void FlashCommand::interruptRequested (const juce::String& signalName)
{
    if (state == State::writing)
    {
        if (! interruptAnnounced)
        {
            output.endStatusLine();
            output.error (signalName + ": the firmware is being written and stopping now could leave the device "
                          "unusable; the update finishes first.");
            output.jsonLine (ConsoleOutput::object ({ { "event", "finishing" }, { "signal", signalName } }));
        }

        interruptAnnounced = true;
        return;
    }

    if (state == State::done)
        return;

    // Between updates of a production run the last outcome stands; before any, nothing was written.
    const auto status = updatesDone > 0 || worstExitCode != 0 ? worstExitCode : ExitCode::interrupted;
    output.endStatusLine();
    output.failure (status, "interrupted",
                    signalName + ": stopped" + (updatesDone == 0 && worstExitCode == 0 ? "; nothing was written." : "."),
                    { { "signal", signalName } });
    finish (status);
}

void FlashCommand::finish (int status)
{
    if (state == State::done)
        return;

    state = State::done;
    exitCode = status;
    juce::MessageManager::getInstance()->stopDispatchLoop();
}
