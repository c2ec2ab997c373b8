#include "cli/FlashCommand.h"

#include "devices/DeviceSearch.h"
#include "firmware/ExitCode.h"
#include "firmware/TransferFailures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <unistd.h>

namespace
{
    constexpr int progressBarWidth = 30;
    constexpr int stdinFd = 0;

    // A terminal line is redrawn at most this often; every redraw costs the reader's terminal.
    constexpr double redrawIntervalMs = 100.0;

    juce::String formatDuration (double seconds)
    {
        const auto total = (int) std::ceil (juce::jmax (0.0, seconds));
        return juce::String (total / 60) + ":" + juce::String (total % 60).paddedLeft ('0', 2);
    }

    /** How long something took, to a tenth of a second: "0:00.4", "1:02.5". */
    juce::String formatElapsed (double seconds)
    {
        const auto tenths = (int) std::round (juce::jmax (0.0, seconds) * 10.0);
        return juce::String (tenths / 600) + ":" + juce::String ((tenths / 10) % 60).paddedLeft ('0', 2) + "."
               + juce::String (tenths % 10);
    }

    /** The label cut to at most this many characters, keeping its end, where devices of a
        series differ: "...-0001".
    */
    juce::String shortened (const juce::String& label, int characters)
    {
        if (label.length() <= characters)
            return label;

        return juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6")) + label.getLastCharacters (juce::jmax (1, characters - 1));
    }

    // A station's display keeps at least these columns for the bar and figures beside a label.
    constexpr int columnsBesideLabel = 34;
    constexpr int shortestLabel = 8;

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
    session.keepHistory (options.historyFile, "vyn-dfu");
    session.keepSiteRecord (options.siteRecord);

    if (hasSelector())
        session.setDeviceSelector ([this] (const HidDeviceEntry& d) { return isSelected (d); });

    // A station writes the devices that come while others are being written.
    session.setSearchWhileWriting (writesSeveral() && options.repeat);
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

    // The rows of this run go to the site record before the program ends, if it answers.
    session.finishSiteRecord (siteRecordEndWaitMs);
    return exitCode;
}

int FlashCommand::loadImage()
{
    input = std::make_unique<InputFile> (options.fileArgument, FirmwareSnapshot::maxFileBytes);
    const auto name = ConsoleOutput::printable (input->getDisplayName());

    if (! input->isOk())
    {
        output.failure (ExitCode::usageError, input->getReason(), input->getError());
        return ExitCode::usageError;
    }

    if (! session.loadImage (input->getPath()))
    {
        output.failure (ExitCode::imageRefused, "imageRefused",
                        name + " is not a firmware image (no valid \"" + FirmwareHeader::magicText + "\" header).");
        return ExitCode::imageRefused;
    }

    const auto& image = session.getImage();
    const auto& header = image.getHeader();
    const auto fileSize = juce::File (input->getPath()).getSize();
    totalBlocks = header.blockCount();

    // The transfer would refuse these too, but only after the device has been found and asked.
    if ((juce::int64) header.payloadLength() > FirmwareSnapshot::maxPayloadBytes || fileSize > FirmwareSnapshot::maxFileBytes)
    {
        output.failure (ExitCode::imageRefused, "imageTooLarge",
                        name + " is refused: it is larger than the " + juce::String (FirmwareSnapshot::maxPayloadBytes / (1024 * 1024))
                            + " MiB of payload the updater writes.");
        return ExitCode::imageRefused;
    }

    if (! image.holdsEveryBlock())
    {
        output.failure (ExitCode::imageRefused, "imageRefused",
                        name + " is refused: "
                            + (totalBlocks == 0 ? juce::String ("its payload holds no whole block of ")
                                                      + juce::String (FirmwareReportLayout::blockSize) + " bytes."
                                                : juce::String ("the file ends before its payload does.")));
        return ExitCode::imageRefused;
    }

    // Checked over the bytes as the transfer reads them; the file must then stay the same
    // until the transfer has read it again.
    if (options.sha256.isNotEmpty())
    {
        auto problem = FirmwareSnapshot::Problem::refused;
        const auto snapshot = session.readImage (problem);
        const auto actual = snapshot != nullptr ? snapshot->getSha256() : juce::String();

        if (actual != options.sha256)
        {
            output.failure (ExitCode::imageRefused, "checksumMismatch",
                            name + " is refused: its SHA-256 is " + (actual.isNotEmpty() ? actual : juce::String ("not known"))
                                + ", not " + options.sha256 + "; nothing was written.");
            return ExitCode::imageRefused;
        }
    }

    // A file cut inside its last block (an interrupted download) would leave zeros in the
    // device where the missing bytes belong.
    const auto missing = header.payloadBytesMissingIn (fileSize);

    if (missing > 0 && ! options.force)
    {
        output.failure (ExitCode::imageRefused, "incomplete",
                        name + " is refused: the file ends " + juce::String (missing)
                            + " bytes before its payload does (an interrupted download?). --force writes zeros in their place.",
                        { { "missingBytes", missing } });
        return ExitCode::imageRefused;
    }

    output.text ("Image: " + ConsoleOutput::printable (header.manufacturerName()) + " " + ConsoleOutput::printable (header.productName())
                 + ", version " + ConsoleOutput::printable (header.versionText()) + ", " + juce::String (totalBlocks) + " blocks ("
                 + juce::String ((juce::int64) totalBlocks * FirmwareReportLayout::blockSize) + " bytes)");

    if (missing > 0)
        output.error ("Note: the file ends " + juce::String (missing) + " bytes before its payload does; zeros are written in their place (--force).");

    if (const auto unsent = FirmwareReportLayout::remainderOf (header.payloadLength()); unsent > 0)
        output.error ("Note: the last " + juce::String (unsent) + " bytes of the payload are no whole block of "
                      + juce::String (FirmwareReportLayout::blockSize) + " bytes and are not written.");

    return ExitCode::success;
}

//==============================================================================
bool FlashCommand::hasSelector() const
{
    return ! options.devicePaths.isEmpty() || ! options.serials.isEmpty() || ! options.ports.isEmpty();
}

bool FlashCommand::writesSeveral() const
{
    return options.all || options.devicePaths.size() > 1 || options.serials.size() > 1 || options.ports.size() > 1;
}

bool FlashCommand::isSelected (const HidDeviceEntry& d) const
{
    // Case matters: serial numbers and paths are compared as the device gives them.
    return (options.devicePaths.isEmpty() || options.devicePaths.contains (d.path))
        && (options.serials.isEmpty() || options.serials.contains (d.serialNumber))
        && (options.ports.isEmpty() || options.ports.contains (d.port));
}

juce::String FlashCommand::selectorText() const
{
    auto quoted = [] (const juce::StringArray& values)
    {
        juce::StringArray q;

        for (const auto& v : values)
            q.add (ConsoleOutput::quoted (v));

        return q.joinIntoString (" or ");
    };

    juce::StringArray parts;

    auto plain = [] (const juce::StringArray& values)
    {
        juce::StringArray p;

        for (const auto& v : values)
            p.add (ConsoleOutput::printable (v));

        return p.joinIntoString (" or ");
    };

    if (! options.devicePaths.isEmpty())   parts.add ("at " + plain (options.devicePaths));
    if (! options.serials.isEmpty())       parts.add ("with serial " + quoted (options.serials));
    if (! options.ports.isEmpty())         parts.add ("on port " + plain (options.ports));

    return parts.joinIntoString (", ");
}

void FlashCommand::explainNoMatch()
{
    const auto& header = session.getImage().getHeader();
    const auto wanted = usbIdText (header.effectiveVendorId()) + ":" + usbIdText (header.effectiveProductId());

    // A selector that names an attached device of another kind says so, rather than "nothing".
    if (hasSelector())
    {
        HidDeviceScanner scanner;

        for (const auto& d : DeviceSearch::listDevices (scanner, true))
        {
            if (isSelected (d))
            {
                output.failure (ExitCode::noDevice, "otherDevice",
                                "The device " + selectorText() + " is " + ConsoleOutput::deviceName (d)
                                    + ", but the image is for " + wanted
                                    + (header.manufacturerName().isNotEmpty() || header.productName().isNotEmpty()
                                           ? " " + ConsoleOutput::quoted (header.manufacturerName()) + " "
                                                 + ConsoleOutput::quoted (header.productName())
                                           : juce::String())
                                    + "; nothing was written.");
                return;
            }
        }
    }

    output.failure (ExitCode::noDevice, "noDevice",
                    "No matching device (" + wanted + (hasSelector() ? " " + selectorText() : juce::String())
                        + ") is attached in its update mode.");
}

void FlashCommand::matchingDevicesChanged (const UpdateSession::DeviceList& devices)
{
    if (writesSeveral())
    {
        devicesChangedForAll (devices);
        return;
    }

    if (state == State::waitingForRemoval)
    {
        if (! devices.isEmpty())
            return;

        state = State::searching;
        announcedWaiting = false;
    }

    if (state != State::searching)
        return;

    if (devices.isEmpty())
    {
        if (options.wait || options.repeat)
        {
            if (! announcedWaiting)
            {
                const auto& header = session.getImage().getHeader();
                output.text ("Waiting for a matching device (" + usbIdText (header.effectiveVendorId()) + ":"
                             + usbIdText (header.effectiveProductId())
                             + (hasSelector() ? " " + selectorText() : juce::String()) + ") to be plugged in...");
                output.jsonLine (ConsoleOutput::object ({ { "event", "waiting" } }));
                announcedWaiting = true;
            }

            return;
        }

        explainNoMatch();
        finish (ExitCode::noDevice);
        return;
    }

    if (devices.size() > 1)
    {
        output.error (juce::String (devices.size()) + " matching devices are attached; choose one with --device PATH, "
                      "--serial SERIAL or --port PORT, or write them all at once with --all:");

        juce::Array<juce::var> list;

        for (const auto& d : devices)
        {
            output.error ("  " + ConsoleOutput::printable (d.entry.path) + "  " + ConsoleOutput::deviceName (d.entry)
                          + "  serial " + ConsoleOutput::quoted (d.entry.serialNumber)
                          + "  port " + (d.entry.port.isNotEmpty() ? ConsoleOutput::printable (d.entry.port) : juce::String ("-")));
            list.add (ConsoleOutput::deviceObject (d.entry));
        }

        output.failure (ExitCode::noDevice, "severalDevices", {}, { { "devices", list } });
        finish (ExitCode::noDevice);
        return;
    }

    stopTimer();
    useDevice (devices.getReference (0));
}

void FlashCommand::useDevice (const UpdateSession::Device& device)
{
    const auto imageVersion = session.getImage().getHeader().versionText();
    const auto& deviceVersion = device.version;

    deviceInUse = device.entry;
    describeDevice (device);

    if (runsImageVersion (device))
    {
        ++devicesUpToDate;
        output.text ("The device already runs version " + ConsoleOutput::printable (deviceVersion)
                     + "; nothing was written (--force writes it again).");
        output.jsonLine (ConsoleOutput::object ({ { "event", "skipped" }, { "reason", "sameVersion" },
                                                  { "exitCode", ExitCode::upToDate } }));

        if (options.repeat)
        {
            waitForNextDevice();
            return;
        }

        finish (ExitCode::upToDate);
        return;
    }

    if (options.check)
    {
        checkOnly();
        return;
    }

    // Standard input that holds the image cannot also give the answer.
    if (! options.yes && ! input->isStandardInput() && ConsoleOutput::isTerminal (stdinFd))
    {
        askForConfirmation();
        return;
    }

    startWriting();
}

bool FlashCommand::runsImageVersion (const UpdateSession::Device& device) const
{
    const auto imageVersion = session.getImage().getHeader().versionText();
    return device.version.isNotEmpty() && device.version == imageVersion && ! options.force;
}

void FlashCommand::describeDevice (const UpdateSession::Device& device)
{
    const auto imageVersion = session.getImage().getHeader().versionText();
    const auto& deviceVersion = device.version;
    described.addIfNotAlreadyThere (device.entry.identity());

    const auto versionNote = ! device.versionAsked ? juce::String()
                           : deviceVersion.isNotEmpty() ? ", version " + ConsoleOutput::printable (deviceVersion)
                           : device.opened ? juce::String (", version unknown (no answer)")
                                           : juce::String (", version unknown (it cannot be opened)");

    output.text ("Device: " + ConsoleOutput::deviceName (device.entry) + " at " + ConsoleOutput::printable (device.entry.path) + versionNote);
    output.detail ("Serial number: " + ConsoleOutput::quoted (device.entry.serialNumber) + ", USB port: "
                   + (device.entry.port.isNotEmpty() ? ConsoleOutput::printable (device.entry.port) : juce::String ("unknown")));
    output.text ("Image version: " + ConsoleOutput::printable (imageVersion));

    const auto interrupted = session.findInterruptedUpdate (device.entry);

    if (interrupted.id != 0)
        output.error ("Note: the last update of this device, started " + ConsoleOutput::localTime (interrupted.started)
                      + ", was interrupted after " + juce::String (interrupted.blocksWritten) + " of "
                      + juce::String (interrupted.blocks) + " blocks: its firmware is incomplete and must be written again.");

    auto description = ConsoleOutput::deviceObject (device.entry);
    description.getDynamicObject()->setProperty ("event", "device");
    description.getDynamicObject()->setProperty ("deviceVersion", deviceVersion);
    description.getDynamicObject()->setProperty ("imageVersion", imageVersion);

    if (interrupted.id != 0)
        description.getDynamicObject()->setProperty ("interruptedUpdate", ConsoleOutput::historyObject (interrupted));

    output.jsonLine (description);
}

void FlashCommand::checkOnly()
{
    const auto failure = session.checkUpdate (deviceInUse);

    if (failure != HID_Write_Thread::Failure::none)
    {
        const auto& row = TransferFailures::of (failure);
        output.failure (row.exitStatus, row.reason,
                        "Check failed: " + TransferFailures::messageFor (failure, ConsoleOutput::printable (deviceInUse.path)));
        finish (row.exitStatus);
        return;
    }

    output.text ("Check passed: the image can be written into " + ConsoleOutput::printable (deviceInUse.path) + "; nothing was written (--check).");
    output.jsonLine (ConsoleOutput::object ({ { "event", "checked" }, { "exitCode", ExitCode::success } }));
    finish (ExitCode::success);
}

//==============================================================================
void FlashCommand::askForConfirmation()
{
    state = State::confirming;
    answer.clear();
    const auto version = ConsoleOutput::printable (session.getImage().getHeader().versionText());

    if (writesSeveral())
        std::fprintf (stderr, options.repeat ? "Write version %s into every matching device plugged in until Ctrl+C? "
                                               "Do not unplug a device while it is written. [y/N] "
                                             : "Write version %s into these devices? Do not unplug them while writing. [y/N] ",
                      version.toRawUTF8());
    else
        std::fprintf (stderr, "Write version %s into this device? Do not unplug it while writing. [y/N] ",
                      version.toRawUTF8());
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
        if (writesSeveral())
        {
            confirmed = true;
            state = State::searching;
            devicesChangedForAll (session.getMatchingDevices());
            return;
        }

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
    // What the update does must be seen: an output that cannot be written stops it here.
    if (output.hasOutputFailed())
    {
        output.failure (ExitCode::usageError, "outputFailed", output.takeOutputFailureMessage() + "; nothing was written.");
        finish (ExitCode::usageError);
        return;
    }

    state = State::writing;
    flashBeingWritten = false;
    lastWholePercent = -1;

    if (! session.startUpdate (deviceInUse))
    {
        UpdateSession::Device device;
        device.entry = deviceInUse;
        transferEnded (device, HID_Write_Thread::Failure::cannotOpen);
    }
}

void FlashCommand::transferStarted (const UpdateSession::Device&)
{
}

void FlashCommand::flashWritingStarted (const UpdateSession::Device& device, uint32_t blocks)
{
    if (writesSeveral())
    {
        writingStarted = true;

        if (auto* run = runOf (device))
        {
            run->blocks = blocks;
            run->startMs = juce::Time::getMillisecondCounterHiRes();
        }

        // A terminal shows it in the device's line instead.
        if (output.isJson() || ! ConsoleOutput::canRedrawStandardOutput())
            output.text (labelOf (device.entry) + ": writing " + juce::String (blocks) + " blocks; do not unplug it.");

        if (const auto snapshot = session.getLastSnapshot())
            output.detail (labelOf (device.entry) + ": SHA-256 of the image being written: " + snapshot->getSha256());

        output.jsonLine (ConsoleOutput::object ({ { "event", "start" }, { "path", device.entry.path },
                                                  { "serial", device.entry.serialNumber }, { "blocks", (int) blocks },
                                                  { "bytes", (juce::int64) blocks * FirmwareReportLayout::blockSize } }));

        // As for one device: a progress event at 0 blocks before the first block.
        output.jsonLine (ConsoleOutput::object ({ { "event", "progress" }, { "path", device.entry.path },
                                                  { "serial", device.entry.serialNumber },
                                                  { "blocksWritten", 0 }, { "blocks", (int) blocks } }));
        showAllProgress (true);
        return;
    }

    // Only now is it true: the image has been read and checked and the device opened.
    writingStarted = true;
    totalBlocks = blocks;
    flashBeingWritten = true;
    writeStartMs = juce::Time::getMillisecondCounterHiRes();
    lastRedrawMs = 0.0;

    output.text ("Writing " + juce::String (totalBlocks) + " blocks; do not unplug the device.");

    if (const auto snapshot = session.getLastSnapshot())
        output.detail ("SHA-256 of the image being written: " + snapshot->getSha256());

    output.jsonLine (ConsoleOutput::object ({ { "event", "start" }, { "path", device.entry.path },
                                              { "blocks", (int) totalBlocks },
                                              { "bytes", (juce::int64) totalBlocks * FirmwareReportLayout::blockSize } }));
    showProgress (0, true);
}

void FlashCommand::transferProgress (const UpdateSession::Device& device, uint32_t blocksWritten, uint32_t blocks)
{
    if (writesSeveral())
    {
        auto* run = runOf (device);

        if (run == nullptr || run->startMs == 0.0)
            return;

        run->blocksWritten = blocksWritten;
        announceFinishWait (labelOf (device.entry) + ": all", blocksWritten, blocks);

        if (output.isJson())
        {
            output.jsonLine (ConsoleOutput::object ({ { "event", "progress" }, { "path", device.entry.path },
                                                      { "serial", device.entry.serialNumber },
                                                      { "blocksWritten", (int) blocksWritten }, { "blocks", (int) blocks } }));
        }
        else if (ConsoleOutput::canRedrawStandardOutput())
        {
            showAllProgress (blocksWritten == blocks);
        }
        else
        {
            // A log gets a line per device and tenth, not one per block.
            const auto tenth = blocks > 0 ? (int) ((uint64_t) blocksWritten * 10 / blocks) : 10;

            if (tenth != run->lastTenth)
            {
                run->lastTenth = tenth;
                output.text (labelOf (device.entry) + ": written " + juce::String (tenth * 10) + " % ("
                             + juce::String (blocksWritten) + " of " + juce::String (blocks) + " blocks)");
            }
        }

        return;
    }

    if (flashBeingWritten)
        showProgress (blocksWritten, blocksWritten == totalBlocks);
}

void FlashCommand::showProgress (uint32_t blocksWritten, bool force)
{
    const auto now = juce::Time::getMillisecondCounterHiRes();
    const auto percent = totalBlocks > 0 ? (float) ((double) blocksWritten * 100.0 / (double) totalBlocks) : 0.0f;
    const auto elapsed = (now - writeStartMs) / 1000.0;
    const auto bytesWritten = (double) blocksWritten * FirmwareReportLayout::blockSize;

    // Before the first block there is no rate to tell, and no time left to guess from it.
    const auto rateKnown = blocksWritten > 0 && elapsed > 0.0;
    const auto rate = rateKnown ? bytesWritten / elapsed : 0.0;
    const auto left = rateKnown ? ((double) (totalBlocks - blocksWritten) * FirmwareReportLayout::blockSize) / rate : 0.0;

    if (output.isJson())
    {
        output.jsonLine (ConsoleOutput::object ({ { "event", "progress" },
                                                  { "percent", std::round ((double) percent * 10.0) / 10.0 },
                                                  { "blocksWritten", (int) blocksWritten }, { "blocks", (int) totalBlocks },
                                                  { "bytesPerSecond", (juce::int64) rate },
                                                  { "secondsLeft", std::round (left * 10.0) / 10.0 } }));
    }
    else if (ConsoleOutput::canRedrawStandardOutput())
    {
        if (! force && now - lastRedrawMs < redrawIntervalMs)
            return;

        lastRedrawMs = now;

        // The line must fit the terminal, or each redraw would leave a wrapped line behind.
        const auto width = ConsoleOutput::terminalWidth (1) - 1;
        const auto figures = juce::String (percent, 1).paddedLeft (' ', 5) + " %";
        const auto timing = "  " + (rateKnown ? formatRate (rate) : juce::String ("-- KiB/s"))
                          + "  " + (rateKnown ? formatDuration (left) : juce::String ("-:--")) + " left";
        auto line = figures + timing;

        if (line.length() > width)
            line = figures;

        const auto barWidth = juce::jmin (progressBarWidth, width - line.length() - 3);

        if (barWidth >= 10)
        {
            const auto filled = juce::jlimit (0, barWidth, (int) (percent * (float) barWidth / 100.0f));
            line = "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", barWidth - filled)
                   + "] " + line;
        }

        output.statusLine (line.substring (0, juce::jmax (1, width)));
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

    announceFinishWait ("All", blocksWritten, totalBlocks);
}

void FlashCommand::announceFinishWait (const juce::String& who, uint32_t blocksWritten, uint32_t blocks)
{
    const auto finishWaitSeconds = session.getImage().getOptions().finishWaitSeconds();

    if (blocksWritten == blocks && blocks > 0 && finishWaitSeconds > 0)
        output.text (who + " blocks written; waiting " + juce::String (finishWaitSeconds) + " s for the device to finish.");
}

void FlashCommand::transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure)
{
    if (writesSeveral())
    {
        deviceEnded (device, failure);
        return;
    }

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
        output.failure (row.exitStatus, row.reason, TransferFailures::messageFor (failure, ConsoleOutput::printable (deviceInUse.path)));

        // Without the rights to the node no later device of the same kind fares better.
        if (row.exitStatus == ExitCode::noPermission)
        {
            finish (row.exitStatus);
            return;
        }
    }

    if (interruptAnnounced)
    {
        finish (outcomeSoFar());
        return;
    }

    if (options.repeat)
    {
        waitForNextDevice();
        return;
    }

    finish (outcomeSoFar());
}

void FlashCommand::recordNote (const juce::String& note)
{
    output.error ("Note: " + note + ".");
    output.jsonLine (ConsoleOutput::object ({ { "event", "recordNote" }, { "message", note } }));
}

void FlashCommand::recordNotKept (const juce::String& why)
{
    output.endStatusLine();
    output.error ("Note: the update could not be recorded in the update history: " + why);
    output.jsonLine (ConsoleOutput::object ({ { "event", "recordNotKept" }, { "message", why } }));
}

void FlashCommand::waitForNextDevice()
{
    state = State::waitingForRemoval;
    output.text ("Unplug the device; waiting for the next one.");

    // Under --repeat each next device has the same time to come.
    if (options.waitSeconds > 0)
        startTimer (options.waitSeconds * 1000);

    session.refreshDevices();
}

int FlashCommand::outcomeSoFar() const
{
    if (worstExitCode != 0)
        return worstExitCode;

    return updatesDone > 0 ? ExitCode::success : ExitCode::upToDate;
}

//==============================================================================
void FlashCommand::timerCallback()
{
    stopTimer();

    if (state != State::searching && state != State::waitingForRemoval)
        return;

    if (writesSeveral() && ! runs.empty())
    {
        // A device still being written keeps the run going; the wait starts again after it.
        if (session.isTransferRunning())
            return;

        output.text ("No further device came within " + juce::String (options.waitSeconds) + " s.");
        finishWithSummary();
        return;
    }

    // Under --repeat, a device that does not come in time ends the run with what it did so far.
    if (updatesDone > 0 || devicesUpToDate > 0 || worstExitCode != 0)
    {
        const auto status = outcomeSoFar();
        output.text ("No further device came within " + juce::String (options.waitSeconds) + " s.");
        output.jsonLine (ConsoleOutput::object ({ { "event", "done" }, { "exitCode", status }, { "updated", updatesDone },
                                                  { "upToDate", devicesUpToDate } }));
        finish (status);
        return;
    }

    output.failure (ExitCode::noDevice, "noDevice",
                    "No matching device appeared within " + juce::String (options.waitSeconds) + " s.");
    finish (ExitCode::noDevice);
}

void FlashCommand::interruptRequested (const juce::String& signalName)
{
    if (writesSeveral() && state != State::done && state != State::confirming)
    {
        // Running transfers finish; no device is started any more.
        if (session.isTransferRunning())
        {
            if (! stopping)
            {
                output.endStatusLine();
                output.error (signalName + ": the devices being written finish first, as stopping now could leave them "
                              "unusable; no further device is started.");
                output.jsonLine (ConsoleOutput::object ({ { "event", "finishing" }, { "signal", signalName } }));
            }

            stopping = true;
            stopSignal = signalName;
            return;
        }

        if (! runs.empty())
        {
            stopping = true;
            stopSignal = signalName;
            output.endStatusLine();
            output.error (signalName + ": stopped.");
            finishWithSummary();
            return;
        }
    }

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

    output.endStatusLine();

    // A production run that has dealt with devices ends with what it did; that is no failure.
    if (updatesDone > 0 || devicesUpToDate > 0 || worstExitCode != 0)
    {
        const auto status = outcomeSoFar();
        output.error (signalName + ": stopped after " + juce::String (updatesDone) + " update(s).");
        output.jsonLine (ConsoleOutput::object ({ { "event", "done" }, { "exitCode", status }, { "updated", updatesDone },
                                                  { "upToDate", devicesUpToDate }, { "signal", signalName } }));
        finish (status);
        return;
    }

    output.failure (ExitCode::interrupted, "interrupted", signalName + ": stopped; nothing was written.",
                    { { "signal", signalName } });
    finish (ExitCode::interrupted);
}

//==============================================================================
void FlashCommand::devicesChangedForAll (const UpdateSession::DeviceList& devices)
{
    if (state == State::done || state == State::confirming)
        return;

    // A station writes a device again only after it has been removed.
    if (options.repeat)
    {
        juce::StringArray present;

        for (const auto& d : devices)
            present.add (d.entry.identity());

        for (int i = handled.size(); --i >= 0;)
        {
            if (! present.contains (handled[i]))
            {
                // Plugged in again, it is described again before it is written.
                described.removeString (handled[i]);
                handled.remove (i);
            }
        }
    }

    if (stopping || (! options.repeat && ! runs.empty()))
        return;

    UpdateSession::DeviceList fresh;

    for (const auto& d : devices)
        if (! handled.contains (d.entry.identity()) && ! session.isBeingWritten (d.entry))
            fresh.add (d);

    if (fresh.isEmpty())
    {
        if (! runs.empty() || session.isTransferRunning())
            return;

        if (options.wait || options.repeat)
        {
            announceWaitingForDevices();
            return;
        }

        explainNoMatch();
        finish (ExitCode::noDevice);
        return;
    }

    stopTimer();
    announcedWaiting = false;

    // Asked once: at a station, for every device that comes until Ctrl+C.
    if (! confirmed && ! options.yes && ! options.check && ! input->isStandardInput() && ConsoleOutput::isTerminal (stdinFd))
    {
        for (const auto& d : fresh)
            describeDevice (d);

        askForConfirmation();
        return;
    }

    startAll (fresh);
}

void FlashCommand::startAll (const UpdateSession::DeviceList& devices)
{
    UpdateSession::DeviceList toWrite;

    for (const auto& d : devices)
    {
        handled.addIfNotAlreadyThere (d.entry.identity());

        if (! described.contains (d.entry.identity()))
            describeDevice (d);

        DeviceRun run;
        run.device = d;

        if (runsImageVersion (d))
        {
            ++devicesUpToDate;
            run.ended = true;
            run.status = ExitCode::upToDate;
            run.outcome = "up to date";
            runs.push_back (run);
            output.text (labelOf (d.entry) + ": already runs version " + ConsoleOutput::printable (d.version)
                         + "; nothing was written (--force writes it again).");
            output.jsonLine (ConsoleOutput::object ({ { "event", "skipped" }, { "reason", "sameVersion" },
                                                      { "path", d.entry.path }, { "serial", d.entry.serialNumber },
                                                      { "exitCode", ExitCode::upToDate } }));
            continue;
        }

        if (options.check)
        {
            const auto failure = session.checkUpdate (d.entry);
            const auto& row = TransferFailures::of (failure);
            run.ended = true;
            run.status = failure == HID_Write_Thread::Failure::none ? ExitCode::success : row.exitStatus;
            run.outcome = failure == HID_Write_Thread::Failure::none ? juce::String ("check passed") : juce::String (row.reason);
            runs.push_back (run);

            if (failure == HID_Write_Thread::Failure::none)
            {
                output.text (labelOf (d.entry) + ": check passed; nothing was written (--check).");
                output.jsonLine (ConsoleOutput::object ({ { "event", "checked" }, { "path", d.entry.path },
                                                          { "serial", d.entry.serialNumber }, { "exitCode", ExitCode::success } }));
            }
            else
            {
                output.failure (row.exitStatus, row.reason, "Check failed: " + TransferFailures::messageFor (failure, ConsoleOutput::printable (d.entry.path)),
                                { { "path", d.entry.path }, { "serial", d.entry.serialNumber } });
            }

            continue;
        }

        runs.push_back (run);
        toWrite.add (d);
    }

    if (toWrite.isEmpty())
    {
        if (options.repeat && ! options.check)
            announceWaitingForDevices();
        else
            finishWithSummary();

        return;
    }

    // What the update does must be seen: an output that cannot be written stops it here.
    // At a station that has written devices already, none is started any more, and the
    // run ends with their outcome once the running ones are done.
    if (output.hasOutputFailed())
    {
        for (const auto& d : toWrite)
            runs.erase (std::find_if (runs.begin(), runs.end(), [&d] (const DeviceRun& r)
                                      { return ! r.ended && r.startMs == 0.0 && r.device.entry.identity() == d.entry.identity(); }));

        if (! writingStarted)
        {
            output.failure (ExitCode::usageError, "outputFailed", output.takeOutputFailureMessage() + "; nothing was written.");
            finish (ExitCode::usageError);
            return;
        }

        stopping = true;

        if (! session.isTransferRunning())
            finishWithSummary();

        return;
    }

    if (! options.repeat)
        state = State::writing;

    for (const auto& d : toWrite)
        if (! session.startUpdate (d.entry))
            deviceEnded (d, HID_Write_Thread::Failure::cannotOpen);
}

FlashCommand::DeviceRun* FlashCommand::runOf (const UpdateSession::Device& device)
{
    // The newest run of the device: a station may write it more than once.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        if (it->device.entry.identity() == device.entry.identity())
            return &*it;

    return nullptr;
}

juce::String FlashCommand::labelOf (const HidDeviceEntry& device)
{
    // Without a serial number, the end of its path tells the devices apart.
    return ConsoleOutput::printable (device.serialNumber.isNotEmpty() ? device.serialNumber
                                                                      : device.path.fromLastOccurrenceOf ("/", false, false));
}

int FlashCommand::labelWidth (int availableColumns) const
{
    int longest = 0;

    for (const auto& run : runs)
        longest = juce::jmax (longest, labelOf (run.device.entry).length());

    return juce::jmin (longest, juce::jmax (shortestLabel, availableColumns));
}

juce::String FlashCommand::progressLine (const DeviceRun& run, int labelColumns, int width, double now) const
{
    const auto percent = run.blocks > 0 ? (double) run.blocksWritten * 100.0 / (double) run.blocks : 0.0;
    const auto elapsed = ((run.ended ? run.endMs : now) - run.startMs) / 1000.0;
    const auto rate = run.blocksWritten > 0 && elapsed > 0.0
                          ? formatRate ((double) run.blocksWritten * FirmwareReportLayout::blockSize / elapsed)
                          : juce::String ("-- KiB/s");
    const auto shownState = ! run.ended ? rate : run.status == ExitCode::success ? juce::String ("done") : run.outcome;
    auto line = shortened (labelOf (run.device.entry), labelColumns).paddedRight (' ', labelColumns) + " ";
    const auto figures = " " + juce::String (percent, 1).paddedLeft (' ', 5) + " %  " + shownState;
    const auto barWidth = juce::jmin (progressBarWidth, width - line.length() - figures.length() - 2);

    if (barWidth >= 10)
    {
        const auto filled = juce::jlimit (0, barWidth, (int) (percent * barWidth / 100.0));
        line += "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", barWidth - filled) + "]";
    }

    return (line + figures).substring (0, juce::jmax (1, width));
}

void FlashCommand::showAllProgress (bool force)
{
    if (output.isJson() || ! ConsoleOutput::canRedrawStandardOutput())
        return;

    const auto now = juce::Time::getMillisecondCounterHiRes();

    if (! force && now - lastRedrawMs < redrawIntervalMs)
        return;

    lastRedrawMs = now;
    const auto width = ConsoleOutput::terminalWidth (1) - 1;
    const auto labelColumns = labelWidth (width - columnsBesideLabel);

    // The devices being written, a line each; those that ended have scrolled up as lines of
    // their own. The block never takes the whole terminal: a line is kept for the cursor,
    // and at a station one for the count.
    std::vector<const DeviceRun*> writing;

    for (const auto& run : runs)
        if (run.startMs != 0.0 && ! run.ended)
            writing.push_back (&run);

    const auto maxLines = juce::jmax (1, ConsoleOutput::terminalHeight (1) - 1 - (options.repeat ? 1 : 0));
    const auto shown = (int) writing.size() <= maxLines ? (int) writing.size() : maxLines - 1;
    juce::StringArray lines;

    for (int i = 0; i < shown; ++i)
        lines.add (progressLine (*writing[(size_t) i], labelColumns, width, now));

    if (shown < (int) writing.size())
        lines.add (("... and " + juce::String ((int) writing.size() - shown) + " more being written").substring (0, juce::jmax (1, width)));

    if (options.repeat)
    {
        int failed = 0;

        for (const auto& run : runs)
            if (run.ended && run.status != ExitCode::success && run.status != ExitCode::upToDate)
                ++failed;

        lines.add (("Written: " + juce::String (updatesDone) + ", failed: " + juce::String (failed) + ", up to date: "
                    + juce::String (devicesUpToDate) + ", being written: " + juce::String ((int) writing.size()))
                       .substring (0, juce::jmax (1, width)));
    }

    output.statusLines (lines);
}

void FlashCommand::deviceEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure)
{
    auto* run = runOf (device);

    if (run == nullptr || run->ended)
        return;

    const bool succeeded = failure == HID_Write_Thread::Failure::none;
    const auto& row = TransferFailures::of (failure);
    run->ended = true;
    run->endMs = juce::Time::getMillisecondCounterHiRes();
    run->status = succeeded ? ExitCode::success : row.exitStatus;
    run->outcome = succeeded ? juce::String ("updated") : juce::String (row.reason);

    if (run->startMs == 0.0)
        run->startMs = run->endMs;

    if (succeeded)
        ++updatesDone;

    // On a terminal the device's last state scrolls up as a line of its own, above the
    // devices still being written.
    if (! output.isJson() && ConsoleOutput::canRedrawStandardOutput())
    {
        const auto width = ConsoleOutput::terminalWidth (1) - 1;
        output.text (progressLine (*run, labelWidth (width - columnsBesideLabel), width, run->endMs));
    }

    if (succeeded)
    {
        if (output.isJson() || ! ConsoleOutput::canRedrawStandardOutput())
            output.text (labelOf (device.entry) + ": update finished: the device was written successfully.");

        output.jsonLine (ConsoleOutput::object ({ { "event", "finish" }, { "path", device.entry.path },
                                                  { "serial", device.entry.serialNumber }, { "exitCode", ExitCode::success } }));
    }
    else
    {
        output.failure (row.exitStatus, row.reason,
                        labelOf (device.entry) + ": " + TransferFailures::messageFor (failure, ConsoleOutput::printable (device.entry.path)),
                        { { "path", device.entry.path }, { "serial", device.entry.serialNumber } });
    }

    showAllProgress (true);
}

void FlashCommand::allTransfersEnded()
{
    if (! writesSeveral() || state == State::done)
        return;

    if (! options.repeat || stopping)
    {
        finishWithSummary();
        return;
    }

    // A station goes on with the devices attached now and those still to come.
    announceWaitingForDevices();

    if (options.waitSeconds > 0)
        startTimer (options.waitSeconds * 1000);

    session.refreshDevices();
}

void FlashCommand::announceWaitingForDevices()
{
    if (announcedWaiting)
        return;

    announcedWaiting = true;
    const auto& header = session.getImage().getHeader();
    output.text ("Waiting for " + juce::String (runs.empty() ? "matching devices (" : "further matching devices (")
                 + usbIdText (header.effectiveVendorId()) + ":" + usbIdText (header.effectiveProductId())
                 + (hasSelector() ? " " + selectorText() : juce::String()) + ") to be plugged in"
                 + (options.repeat ? "; Ctrl+C ends..." : "..."));
    output.jsonLine (ConsoleOutput::object ({ { "event", "waiting" } }));
}

int FlashCommand::summaryStatus() const
{
    if (runs.empty())
        return ExitCode::noDevice;

    // 0 only when every device was written; else the first failure class in the order the
    // exit statuses are documented.
    int status = ExitCode::success;

    for (const auto& run : runs)
        if (run.status != ExitCode::success && (status == ExitCode::success || run.status < status))
            status = run.status;

    return status;
}

void FlashCommand::finishWithSummary()
{
    output.endStatusLine();

    const auto imageVersion = ConsoleOutput::printable (session.getImage().getHeader().versionText());
    const auto status = summaryStatus();
    juce::Array<juce::var> rows;

    // Labels as long as the longest, shortened only where a terminal is too narrow for them.
    const auto labelColumns = output.isJson() || ! ConsoleOutput::isTerminal (1)
                                  ? labelWidth (std::numeric_limits<int>::max())
                                  : labelWidth (ConsoleOutput::terminalWidth (1) - 1 - 46);
    juce::StringArray versionTexts;

    for (const auto& run : runs)
    {
        const auto before = run.device.version.isNotEmpty() ? ConsoleOutput::printable (run.device.version) : juce::String ("?");
        versionTexts.add (run.status == ExitCode::success && run.outcome == "updated" ? before + " -> " + imageVersion
                                                                                       : before + ", not updated");
    }

    int versionColumns = 0;

    for (const auto& v : versionTexts)
        versionColumns = juce::jmax (versionColumns, v.length());

    output.text ("Summary: " + juce::String (updatesDone) + " of " + juce::String ((int) runs.size()) + " device(s) updated.");

    for (size_t i = 0; i < runs.size(); ++i)
    {
        const auto& run = runs[i];
        const auto seconds = run.endMs > run.startMs ? (run.endMs - run.startMs) / 1000.0 : 0.0;

        output.text ("  " + shortened (labelOf (run.device.entry), labelColumns).paddedRight (' ', labelColumns)
                     + "  " + versionTexts[(int) i].paddedRight (' ', versionColumns)
                     + "  " + run.outcome.paddedRight (' ', 14) + "  " + formatElapsed (seconds));
        rows.add (ConsoleOutput::object ({ { "path", run.device.entry.path }, { "serial", run.device.entry.serialNumber },
                                           { "versionBefore", run.device.version },
                                           { "versionAfter", run.status == ExitCode::success && run.outcome == "updated"
                                                                 ? session.getImage().getHeader().versionText() : run.device.version },
                                           { "outcome", run.outcome }, { "exitCode", run.status },
                                           { "seconds", std::round (seconds * 10.0) / 10.0 } }));
    }

    auto summary = ConsoleOutput::object ({ { "event", "summary" }, { "devices", rows }, { "exitCode", status },
                                            { "updated", updatesDone }, { "upToDate", devicesUpToDate } });

    if (stopSignal.isNotEmpty())
        summary.getDynamicObject()->setProperty ("signal", stopSignal);

    output.jsonLine (summary);
    finish (status);
}

void FlashCommand::finish (int status)
{
    if (state == State::done)
        return;

    state = State::done;

    // Once a device has been written, its outcome is the status even when the output
    // failed (which is said); before, an output that cannot be written is a usage error.
    exitCode = output.finalStatus (status, writingStarted);
    juce::MessageManager::getInstance()->stopDispatchLoop();
}
