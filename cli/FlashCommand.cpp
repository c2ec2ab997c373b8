#include "cli/FlashCommand.h"

#include "devices/DeviceSearch.h"
#include "engine/ExitCode.h"
#include "engine/TransferFailures.h"
#include "platform/OutsideText.h"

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

    /** How fast a transfer goes, from the blocks it has written in the time it has taken. */
    struct TransferRate
    {
        TransferRate (uint32_t blocksWritten, double elapsedSeconds)
            : known (blocksWritten > 0 && elapsedSeconds > 0.0),
              bytesPerSecond (known ? (double) blocksWritten * FirmwareReportLayout::blockSize / elapsedSeconds : 0.0)
        {
        }

        juce::String text() const   { return known ? formatRate (bytesPerSecond) : juce::String ("-- KiB/s"); }

        // Before the first block there is no rate to tell, and no time left to guess from it.
        const bool known;
        const double bytesPerSecond;
    };

    /** The columns a redrawn line may take: a line as wide as the terminal would wrap, and
        each redraw would leave it behind.
    */
    int lineWidth()
    {
        return ConsoleOutput::terminalWidth (1) - 1;
    }

    juce::String fitted (const juce::String& line, int width)
    {
        return line.substring (0, juce::jmax (1, width));
    }

    /** "[####------]" filled to percent, in at most this many columns (at most
        progressBarWidth cells); empty where fewer than ten cells fit. The cells are counted
        in the percent's own type, as the figure shown beside the bar.
    */
    template <typename Percent>
    juce::String progressBar (Percent percent, int columns)
    {
        const auto barWidth = juce::jmin (progressBarWidth, columns - 2);

        if (barWidth < 10)
            return {};

        const auto filled = juce::jlimit (0, barWidth, (int) (percent * (Percent) barWidth / (Percent) 100));
        return "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", barWidth - filled) + "]";
    }

    /** A percent as the progress lines show it: " 42.5 %". */
    juce::String percentText (double percent)
    {
        return juce::String (percent, 1).paddedLeft (' ', 5) + " %";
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
}

FlashCommand::~FlashCommand()
{
    if (stdinWatched)
        juce::LinuxEventLoop::unregisterFdCallback (stdinFd);

    // The transfers are over by now; the engine goes with its members.
    batch.reset();
    session.removeListener (this);
    masterReference.clear();
}

//==============================================================================
int FlashCommand::run()
{
    if (const auto status = loadImage(); status != ExitCode::success)
        return status;

    UpdateBatch::Listener& rules = *this;
    batch = std::make_unique<UpdateBatch> (session, batchOptions(), rules);

    // From here on Ctrl+C, SIGTERM and SIGHUP are requests this command answers itself.
    signals.watchOnMessageThread ([weak = weakThis] (int signalNumber)
    {
        if (auto* c = weak.get())
            c->interruptRequested (signalNumber == SIGINT ? "SIGINT" : signalNumber == SIGTERM ? "SIGTERM" : "SIGHUP");
    });

    batch->start();

    if (! done)
        juce::MessageManager::getInstance()->runDispatchLoop();

    // The rows of this run go to the site record before the program ends, if it answers.
    session.finishSiteRecord (siteRecordEndWaitMs);

    return exitCode;
}

UpdateBatch::Options FlashCommand::batchOptions() const
{
    UpdateBatch::Options o;
    o.selection.paths = options.devicePaths;
    o.selection.serials = options.serials;
    o.selection.ports = options.ports;
    o.selection.everyDevice = options.all;
    o.wait = options.wait;
    o.waitSeconds = options.waitSeconds;
    o.station = options.repeat;
    o.check = options.check;
    o.rules.force = options.force;
    o.rules.sha256 = options.sha256;
    o.rules.namedPaths = options.devicePaths;
    o.rules.trustedKeys = options.trustedKeys;
    o.rules.signaturePath = signature != nullptr ? signature->getPath() : juce::String();

    // Standard input that holds the image cannot also give the answer.
    o.confirm = ! options.yes && ! options.check && ! input->isStandardInput() && ConsoleOutput::isTerminal (stdinFd);
    return o;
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

    // Refused before any transfer, with the status and reason of the failure it would meet.
    const auto refuse = [this] (HID_Write_Thread::Failure failure, const juce::String& message,
                                std::initializer_list<std::pair<const char*, juce::var>> extra = {})
    {
        const auto& row = TransferFailures::of (failure);
        output.failure (row.exitStatus, row.reason, message, extra);
        return row.exitStatus;
    };

    // With trusted keys configured the signature is checked before any device is looked for.
    if (options.trustedKeys.isConfigured())
    {
        signature = std::make_unique<SignatureInput> (options.fileArgument, options.signatureArgument);

        if (signature->getError().isNotEmpty())
        {
            output.failure (ExitCode::usageError, signature->getReason(), signature->getError());
            return ExitCode::usageError;
        }

        if (signature->getPath().isEmpty())
        {
            output.failure (ExitCode::usageError, "signatureNeeded",
                            "vyn-dfu: trusted keys are configured, so an image from standard input needs its signature: "
                            "give --signature FILE.");
            return ExitCode::usageError;
        }
    }

    if (! session.loadImage (input->getPath(), input->getRecordedName()))
        return refuse (HID_Write_Thread::Failure::imageRefused, TransferFailures::notAnImageMessage (name));

    totalBlocks = session.getImage().getHeader().blockCount();
    return ExitCode::success;
}

void FlashCommand::imageJudged (const UpdateAdmission::Image& image)
{
    const auto name = ConsoleOutput::printable (input->getDisplayName());
    const auto& header = session.getImage().getHeader();

    // Refused before any device is looked for, with the status and reason of the failure it
    // would meet (the run's outcome gives the same status).
    const auto refuse = [&] (const juce::String& message, std::initializer_list<std::pair<const char*, juce::var>> extra = {})
    {
        const auto& row = TransferFailures::of (UpdateAdmission::failureOf (image.verdict));
        output.failure (row.exitStatus, row.reason, message, extra);
    };

    using Verdict = UpdateAdmission::ImageVerdict;

    switch (image.verdict)
    {
        case Verdict::writable:
            break;

        case Verdict::payloadTooLarge:
            return refuse (name + " is refused: it is larger than the " + juce::String (FirmwareSnapshot::maxPayloadBytes / (1024 * 1024))
                               + " MiB of payload the updater writes.");

        case Verdict::cannotBeWritten:
            return refuse (name + " is refused: "
                               + (totalBlocks == 0 ? juce::String ("its payload holds no whole block of ")
                                                         + juce::String (FirmwareReportLayout::blockSize) + " bytes."
                                                   : juce::String ("the file ends before its payload does.")));

        case Verdict::checksumMismatch:
            output.failure (ExitCode::imageRefused, TransferFailures::checksumMismatchReason,
                            name + " is refused: its SHA-256 is " + image.sha256 + ", not " + options.sha256 + "; nothing was written.");
            return;

        case Verdict::changed:
        case Verdict::missing:
        case Verdict::unreadable:
            return refuse (TransferFailures::messageFor (UpdateAdmission::failureOf (image.verdict), name));

        case Verdict::notSigned:
        case Verdict::signatureDamaged:
        case Verdict::unknownSigner:
        case Verdict::signatureMismatch:
        case Verdict::commentAltered:
        {
            const auto failure = UpdateAdmission::failureOf (image.verdict);
            const auto& s = image.signature;
            return refuse (ConsoleOutput::printable (signature->getDisplayName()) + ": "
                               + TransferFailures::signatureMessageFor (failure, s.keyId)
                               + (s.problem.isNotEmpty() ? " (" + ConsoleOutput::printable (s.problem) + ")" : juce::String()),
                           { { "signature", signature->getDisplayName() }, { "keyId", s.keyId } });
        }

        case Verdict::incomplete:
            // An interrupted download would leave zeros in the device where the missing bytes belong.
            return refuse (name + " is refused: the file ends " + juce::String (image.missingBytes)
                               + " bytes before its payload does (an interrupted download?). --force writes zeros in their place.",
                           { { "missingBytes", image.missingBytes } });
    }

    output.text ("Image: " + ConsoleOutput::printable (header.manufacturerName()) + " " + ConsoleOutput::printable (header.productName())
                 + ", version " + ConsoleOutput::printable (header.versionText()) + ", " + juce::String (totalBlocks) + " blocks ("
                 + juce::String ((juce::int64) totalBlocks * FirmwareReportLayout::blockSize) + " bytes)");

    if (image.signature.isValid())
        output.text ("Signature: signed by " + image.signature.keyId + " (a trusted key); trusted comment: "
                     + ConsoleOutput::quoted (OutsideText::fromBytes (image.signature.trustedComment.data(), image.signature.trustedComment.size())));
    else
        output.detail ("Signature: not checked (no trusted key is configured).");

    if (image.missingBytes > 0)
        output.error ("Note: the file ends " + juce::String (image.missingBytes) + " bytes before its payload does; zeros are written in their place (--force).");

    if (const auto unsent = FirmwareReportLayout::remainderOf (header.payloadLength()); unsent > 0)
        output.error ("Note: the last " + juce::String (unsent) + " bytes of the payload are no whole block of "
                      + juce::String (FirmwareReportLayout::blockSize) + " bytes and are not written.");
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

juce::String FlashCommand::valueText (const DeviceSelection::Value& value) const
{
    switch (value.kind)
    {
        case DeviceSelection::Kind::serial:  return "with serial " + ConsoleOutput::quoted (value.text);
        case DeviceSelection::Kind::port:    return "on port " + ConsoleOutput::printable (value.text);
        case DeviceSelection::Kind::path:
        default:                             return "at " + ConsoleOutput::printable (value.text);
    }
}

void FlashCommand::explainNoMatch()
{
    const auto& header = session.getImage().getHeader();
    const auto wanted = usbIdPairText (header.effectiveVendorId(), header.effectiveProductId());

    // A selector that names an attached device of another kind says so, rather than "nothing".
    if (hasSelector())
    {
        HidDeviceScanner scanner;

        for (const auto& d : DeviceSearch::listDevices (scanner, true))
        {
            if (batchOptions().selection.matches (d))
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

//==============================================================================
void FlashCommand::waitingForDevices (bool afterDevices)
{
    const auto& header = session.getImage().getHeader();
    const auto ids = usbIdPairText (header.effectiveVendorId(), header.effectiveProductId())
                   + (hasSelector() ? " " + selectorText() : juce::String());

    if (! writesSeveral())
        output.text (afterDevices ? juce::String ("Unplug the device; waiting for the next one.")
                                  : "Waiting for a matching device (" + ids + ") to be plugged in...");
    else
        output.text ("Waiting for " + juce::String (afterDevices ? "further matching devices (" : "matching devices (")
                     + ids + ") to be plugged in" + (options.repeat ? "; Ctrl+C ends..." : "..."));

    output.jsonLine (ConsoleOutput::object ({ { "event", "waiting" } }));
}

void FlashCommand::deviceTaken (const MatchingDevice& device, UpdateAdmission::DeviceVerdict, const UpdateHistory::Entry& interrupted)
{
    describeDevice (device, interrupted);
}

void FlashCommand::describeDevice (const MatchingDevice& device, const UpdateHistory::Entry& interrupted)
{
    const auto imageVersion = session.getImage().getHeader().versionText();
    const auto& deviceVersion = device.version;

    const auto versionNote = ! device.versionAsked ? juce::String()
                           : deviceVersion.isNotEmpty() ? ", version " + ConsoleOutput::printable (deviceVersion)
                           : device.opened ? juce::String (", version unknown (no answer)")
                                           : juce::String (", version unknown (it cannot be opened)");

    output.text ("Device: " + ConsoleOutput::deviceName (device.entry) + " at " + ConsoleOutput::printable (device.entry.path) + versionNote);
    output.detail ("Serial number: " + ConsoleOutput::quoted (device.entry.serialNumber) + ", USB port: "
                   + (device.entry.port.isNotEmpty() ? ConsoleOutput::printable (device.entry.port) : juce::String ("unknown")));
    output.text ("Image version: " + ConsoleOutput::printable (imageVersion));

    if (interrupted.id != 0)
        output.error ("Note: the last update of this device, started " + UpdateHistory::localTime (interrupted.started)
                      + ", was interrupted (" + ConsoleOutput::interruptedProgress (interrupted)
                      + (interrupted.blocks > 0 && interrupted.blocksWritten >= interrupted.blocks
                             ? juce::String ("): it is written again.")
                             : juce::String ("): its firmware is incomplete and is written again.")));

    auto description = ConsoleOutput::deviceObject (device.entry);
    description.getDynamicObject()->setProperty ("event", "device");
    description.getDynamicObject()->setProperty ("deviceVersion", deviceVersion);
    description.getDynamicObject()->setProperty ("imageVersion", imageVersion);

    if (interrupted.id != 0)
        description.getDynamicObject()->setProperty ("interruptedUpdate", ConsoleOutput::historyObject (interrupted));

    output.jsonLine (description);
}

void FlashCommand::valuesFoundNothing (const juce::Array<DeviceSelection::Value>& values)
{
    juce::Array<juce::var> list;

    for (const auto& v : values)
    {
        output.error ("No matching device " + valueText (v) + " is attached"
                      + (options.repeat || options.wait ? juce::String (" (none came).")
                         : options.check ? juce::String ("; the others are checked.")
                                         : juce::String ("; the others are written.")));
        list.add (ConsoleOutput::object ({ { "kind", v.kind == DeviceSelection::Kind::serial ? "serial"
                                                     : v.kind == DeviceSelection::Kind::port ? "port" : "device" },
                                           { "value", v.text } }));
    }

    output.jsonLine (ConsoleOutput::object ({ { "event", "notFound" }, { "values", list }, { "exitCode", ExitCode::noDevice } }));
}

bool FlashCommand::mayStartWriting()
{
    // What the update does must be seen: an output that cannot be written stops it here.
    // Once devices have been written, none is started any more, and the run ends with
    // their outcome once the running ones are done.
    if (! output.hasOutputFailed())
        return true;

    if (! writingStarted && ! outputStopped)
    {
        outputStopped = true;
        output.failure (ExitCode::usageError, "outputFailed", output.takeOutputFailureMessage() + "; nothing was written.");
    }

    return false;
}

void FlashCommand::confirmationNeeded (const UpdateSession::DeviceList&)
{
    askForConfirmation();
}

//==============================================================================
void FlashCommand::askForConfirmation()
{
    answer.clear();
    const auto version = ConsoleOutput::printable (session.getImage().getHeader().versionText());

    if (options.repeat)
        std::fprintf (stderr, "Write version %s into every matching device plugged in until Ctrl+C? "
                              "Do not unplug a device while it is written. [y/N] ", version.toRawUTF8());
    else if (writesSeveral())
        std::fprintf (stderr, "Write version %s into these devices? Do not unplug them while writing. [y/N] ", version.toRawUTF8());
    else
        std::fprintf (stderr, "Write version %s into this device? Do not unplug it while writing. [y/N] ", version.toRawUTF8());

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
        batch->answer (true);
        return;
    }

    if (got <= 0)
        output.error ("");

    output.text ("Nothing was written.");
    output.failure (ExitCode::interrupted, "declined", {});
    batch->answer (false);
}

//==============================================================================
void FlashCommand::flashWritingStarted (const UpdateSession::Device& device, uint32_t blocks)
{
    // Only now is it true: the image has been read and checked and the device opened.
    writingStarted = true;

    if (writesSeveral())
    {
        auto* line = lineOf (device.entry);

        if (line == nullptr)
        {
            lines.push_back ({});
            line = &lines.back();
            line->device = device.entry;
        }

        line->blocks = blocks;
        line->startMs = juce::Time::getMillisecondCounterHiRes();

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

    totalBlocks = blocks;
    flashBeingWritten = true;
    lastWholePercent = -1;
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
        auto* run = lineOf (device.entry);

        if (run == nullptr || run->startMs == 0.0 || run->ended)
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
    const TransferRate rate (blocksWritten, (now - writeStartMs) / 1000.0);
    const auto left = rate.known ? ((double) (totalBlocks - blocksWritten) * FirmwareReportLayout::blockSize) / rate.bytesPerSecond : 0.0;

    if (output.isJson())
    {
        output.jsonLine (ConsoleOutput::object ({ { "event", "progress" },
                                                  { "percent", std::round ((double) percent * 10.0) / 10.0 },
                                                  { "blocksWritten", (int) blocksWritten }, { "blocks", (int) totalBlocks },
                                                  { "bytesPerSecond", (juce::int64) rate.bytesPerSecond },
                                                  { "secondsLeft", std::round (left * 10.0) / 10.0 } }));
    }
    else if (ConsoleOutput::canRedrawStandardOutput())
    {
        if (! timeToRedraw (now, force))
            return;

        const auto width = lineWidth();
        const auto figures = percentText (percent);
        const auto timing = "  " + rate.text() + "  " + (rate.known ? formatDuration (left) : juce::String ("-:--")) + " left";
        auto line = figures + timing;

        if (line.length() > width)
            line = figures;

        if (const auto bar = progressBar (percent, width - line.length() - 1); bar.isNotEmpty())
            line = bar + " " + line;

        output.statusLine (fitted (line, width));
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
    const auto finishWaitSeconds = session.getImage().getOptions().effectiveFinishWaitSeconds();

    if (blocksWritten == blocks && blocks > 0 && finishWaitSeconds > 0)
        output.text (who + " blocks written; waiting " + juce::String (finishWaitSeconds) + " s for the device to finish.");
}

//==============================================================================
void FlashCommand::deviceDone (const UpdateOutcome::Device& result)
{
    tally.add (result);

    switch (result.result)
    {
        case UpdateOutcome::Result::notWritten:  showNotWritten (result); break;
        case UpdateOutcome::Result::checked:     showChecked (result); break;
        case UpdateOutcome::Result::updated:     showTransferEnd (result); break;

        // Said by the summary, and by the stop or the answer that kept them from being written.
        case UpdateOutcome::Result::stopped:
        case UpdateOutcome::Result::left:        break;

        case UpdateOutcome::Result::failed:
        default:
            if (options.check)
                showChecked (result);
            else
                showTransferEnd (result);

            break;
    }
}

void FlashCommand::showNotWritten (const UpdateOutcome::Device& result)
{
    const auto& d = result.device;

    // The image must not choose which device it goes into: another maker's is written only when named.
    if (result.verdict == UpdateAdmission::DeviceVerdict::otherMaker)
    {
        output.error ("The image is for " + ConsoleOutput::deviceName (d.entry) + " at " + ConsoleOutput::printable (d.entry.path)
                      + ", a device of another maker; nothing was written. Name it with --device PATH to write it anyway.");
        auto event = ConsoleOutput::object ({ { "event", "skipped" }, { "reason", "otherMaker" }, { "exitCode", ExitCode::imageRefused } });
        event.getDynamicObject()->setProperty ("path", d.entry.path);
        output.jsonLine (event);
        showAllProgress (true);
        return;
    }

    const bool newer = result.verdict == UpdateAdmission::DeviceVerdict::newerVersion;
    const auto why = "already runs version " + ConsoleOutput::printable (d.version)
                   + (newer ? ", newer than the image's " + ConsoleOutput::printable (session.getImage().getHeader().versionText())
                              + "; nothing was written (--force writes it anyway)."
                            : juce::String ("; nothing was written (--force writes it again)."));

    output.text (writesSeveral() ? labelOf (d.entry) + ": " + why : "The device " + why);

    auto event = ConsoleOutput::object ({ { "event", "skipped" }, { "reason", newer ? "newerVersion" : "sameVersion" },
                                          { "exitCode", ExitCode::upToDate } });

    if (writesSeveral())
    {
        event.getDynamicObject()->setProperty ("path", d.entry.path);
        event.getDynamicObject()->setProperty ("serial", d.entry.serialNumber);
    }

    output.jsonLine (event);
    showAllProgress (true);
}

void FlashCommand::showChecked (const UpdateOutcome::Device& result)
{
    const auto& d = result.device.entry;
    const auto path = ConsoleOutput::printable (d.path);

    if (result.result == UpdateOutcome::Result::checked)
    {
        output.text (writesSeveral() ? labelOf (d) + ": check passed; nothing was written (--check)."
                                     : "Check passed: the image can be written into " + path + "; nothing was written (--check).");
        auto event = ConsoleOutput::object ({ { "event", "checked" }, { "exitCode", ExitCode::success } });

        if (writesSeveral())
        {
            event.getDynamicObject()->setProperty ("path", d.path);
            event.getDynamicObject()->setProperty ("serial", d.serialNumber);
        }

        output.jsonLine (event);
        return;
    }

    const auto& row = TransferFailures::of (result.failure);

    if (writesSeveral())
        output.failure (row.exitStatus, row.reason, "Check failed: " + TransferFailures::messageFor (result.failure, path),
                        { { "path", d.path }, { "serial", d.serialNumber } });
    else
        output.failure (row.exitStatus, row.reason, "Check failed: " + TransferFailures::messageFor (result.failure, path));
}

void FlashCommand::showTransferEnd (const UpdateOutcome::Device& result)
{
    const auto& device = result.device.entry;
    const bool succeeded = result.result == UpdateOutcome::Result::updated;
    const auto& row = TransferFailures::of (result.failure);

    if (! writesSeveral())
    {
        flashBeingWritten = false;
        output.endStatusLine();

        if (succeeded)
        {
            output.text ("Update finished: the device was written successfully.");
            output.jsonLine (ConsoleOutput::object ({ { "event", "finish" }, { "exitCode", ExitCode::success } }));
        }
        else
        {
            output.failure (row.exitStatus, row.reason, TransferFailures::messageFor (result.failure, ConsoleOutput::printable (device.path)));
        }

        return;
    }

    auto* line = lineOf (device);

    if (line == nullptr)
    {
        lines.push_back ({});
        line = &lines.back();
        line->device = device;
    }

    line->ended = true;
    line->succeeded = succeeded;
    line->endMs = juce::Time::getMillisecondCounterHiRes();
    line->outcome = succeeded ? juce::String ("updated") : juce::String (row.reason);

    if (line->startMs == 0.0)
        line->startMs = line->endMs;

    // On a terminal the device's last state scrolls up as a line of its own, above the
    // devices still being written.
    if (! output.isJson() && ConsoleOutput::canRedrawStandardOutput())
    {
        const auto width = lineWidth();
        output.text (progressLine (*line, labelWidth (width - columnsBesideLabel), width, line->endMs));
    }

    if (succeeded)
    {
        if (output.isJson() || ! ConsoleOutput::canRedrawStandardOutput())
            output.text (labelOf (device) + ": update finished: the device was written successfully.");

        output.jsonLine (ConsoleOutput::object ({ { "event", "finish" }, { "path", device.path },
                                                  { "serial", device.serialNumber }, { "exitCode", ExitCode::success } }));
    }
    else
    {
        output.failure (row.exitStatus, row.reason,
                        labelOf (device) + ": " + TransferFailures::messageFor (result.failure, ConsoleOutput::printable (device.path)),
                        { { "path", device.path }, { "serial", device.serialNumber } });
    }

    // A station forgets the lines of devices that are done: a device written again gets a new one.
    lines.erase (std::remove_if (lines.begin(), lines.end(), [] (const DeviceLine& l) { return l.ended; }), lines.end());
    showAllProgress (true);
}

FlashCommand::DeviceLine* FlashCommand::lineOf (const HidDeviceEntry& device)
{
    for (auto& line : lines)
        if (! line.ended && line.device.path == device.path)
            return &line;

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

    for (const auto& line : lines)
        longest = juce::jmax (longest, labelOf (line.device).length());

    return juce::jmin (longest, juce::jmax (shortestLabel, availableColumns));
}

juce::String FlashCommand::progressLine (const DeviceLine& run, int labelColumns, int width, double now) const
{
    const auto percent = run.blocks > 0 ? (double) run.blocksWritten * 100.0 / (double) run.blocks : 0.0;
    const TransferRate rate (run.blocksWritten, ((run.ended ? run.endMs : now) - run.startMs) / 1000.0);
    const auto shownState = ! run.ended ? rate.text() : run.succeeded ? juce::String ("done") : run.outcome;
    auto line = shortened (labelOf (run.device), labelColumns).paddedRight (' ', labelColumns) + " ";
    const auto figures = " " + percentText (percent) + "  " + shownState;
    line += progressBar (percent, width - line.length() - figures.length());

    return fitted (line + figures, width);
}

bool FlashCommand::timeToRedraw (double now, bool force)
{
    if (! force && now - lastRedrawMs < redrawIntervalMs)
        return false;

    lastRedrawMs = now;
    return true;
}

void FlashCommand::showAllProgress (bool force)
{
    if (output.isJson() || ! ConsoleOutput::canRedrawStandardOutput())
        return;

    const auto now = juce::Time::getMillisecondCounterHiRes();

    if (! timeToRedraw (now, force))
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

    const auto maxLines = juce::jmax (1, ConsoleOutput::terminalHeight (1) - 1 - (options.repeat ? 1 : 0));
    const auto shown = (int) writing.size() <= maxLines ? (int) writing.size() : maxLines - 1;
    juce::StringArray shownLines;

    for (int i = 0; i < shown; ++i)
        shownLines.add (progressLine (*writing[(size_t) i], labelColumns, width, now));

    if (shown < (int) writing.size())
        shownLines.add (fitted ("... and " + juce::String ((int) writing.size() - shown) + " more being written", width));

    if (options.repeat)
    {
        using State = StationTally::State;
        const auto removed = tally.count (State::removed);
        shownLines.add (fitted ("Written: " + juce::String (tally.count (State::written)) + ", failed: " + juce::String (tally.count (State::failed))
                                    + ", up to date: " + juce::String (tally.count (State::upToDate))
                                    + (removed > 0 ? ", removed: " + juce::String (removed) : juce::String())
                                    + ", being written: " + juce::String ((int) writing.size()),
                                width));
    }

    output.statusLines (shownLines);
}

//==============================================================================
void FlashCommand::waitRanOut()
{
    waitRanOutSaid = true;

    if (! batch->getOutcome().devices.isEmpty())
    {
        output.text ("No further device came within " + juce::String (options.waitSeconds) + " s.");
        return;
    }

    output.failure (ExitCode::noDevice, "noDevice",
                    "No matching device appeared within " + juce::String (options.waitSeconds) + " s.");
}

void FlashCommand::runEnded (const UpdateOutcome& outcome)
{
    output.endStatusLine();

    // The outcome's one rule gives the status, an output that failed included.
    auto shown = outcome;
    shown.outputFailed = output.hasOutputFailed();
    const auto status = shown.exitStatus();

    if (outcome.imageVerdict != UpdateAdmission::ImageVerdict::writable || (outputStopped && ! writingStarted))
    {
        finish (status);
        return;
    }

    if (! outcome.severalDevices.isEmpty())
    {
        output.error (juce::String (outcome.severalDevices.size()) + " matching devices are attached; choose one with --device PATH, "
                      "--serial SERIAL or --port PORT, or write them all at once with --all:");

        juce::Array<juce::var> list;

        for (const auto& d : outcome.severalDevices)
        {
            output.error ("  " + ConsoleOutput::printable (d.entry.path) + "  " + ConsoleOutput::deviceName (d.entry)
                          + "  serial " + ConsoleOutput::quoted (d.entry.serialNumber)
                          + "  port " + (d.entry.port.isNotEmpty() ? ConsoleOutput::printable (d.entry.port) : juce::String ("-")));
            list.add (ConsoleOutput::deviceObject (d.entry));
        }

        output.failure (ExitCode::noDevice, "severalDevices", {}, { { "devices", list } });
        finish (status);
        return;
    }

    if (outcome.declined)
    {
        finish (status);
        return;
    }

    if (outcome.devices.isEmpty())
    {
        if (outcome.stopped)
            output.failure (ExitCode::interrupted, "interrupted", stopSignal + ": stopped; nothing was written.",
                            { { "signal", stopSignal } });
        else if (! waitRanOutSaid)
            explainNoMatch();

        finish (status);
        return;
    }

    if (writesSeveral())
    {
        if (stopSignal.isNotEmpty() && ! finishingAnnounced)
            output.error (stopSignal + ": stopped.");

        showSummary (outcome);
        finish (status);
        return;
    }

    // One device at a time, under --repeat: what the run did, and how it ended.
    if (options.repeat)
    {
        if (stopSignal.isNotEmpty())
            output.error (stopSignal + ": stopped after " + juce::String (outcome.count (UpdateOutcome::Result::updated)) + " update(s).");

        auto event = ConsoleOutput::object ({ { "event", "done" }, { "exitCode", status },
                                              { "updated", outcome.count (UpdateOutcome::Result::updated) },
                                              { "upToDate", outcome.count (UpdateOutcome::Result::notWritten) } });

        if (stopSignal.isNotEmpty())
            event.getDynamicObject()->setProperty ("signal", stopSignal);

        output.jsonLine (event);
    }

    finish (status);
}

void FlashCommand::showSummary (const UpdateOutcome& outcome)
{
    const auto imageVersion = ConsoleOutput::printable (session.getImage().getHeader().versionText());
    juce::Array<juce::var> rows;

    // Labels as long as the longest, shortened only where a terminal is too narrow for them.
    int longest = 0;

    for (const auto& d : outcome.devices)
        longest = juce::jmax (longest, labelOf (d.device.entry).length());

    const auto labelColumns = output.isJson() || ! ConsoleOutput::isTerminal (1)
                                  ? longest
                                  : juce::jmin (longest, juce::jmax (shortestLabel, lineWidth() - 46));
    juce::StringArray versionTexts, outcomes;

    for (const auto& d : outcome.devices)
    {
        const auto before = d.device.version.isNotEmpty() ? ConsoleOutput::printable (d.device.version) : juce::String ("?");
        const bool written = d.result == UpdateOutcome::Result::updated;
        versionTexts.add (written ? before + " -> " + imageVersion : before + ", not updated");
        outcomes.add (d.result == UpdateOutcome::Result::updated ? juce::String ("updated")
                      : d.result == UpdateOutcome::Result::checked ? juce::String ("check passed")
                      : d.result == UpdateOutcome::Result::stopped ? juce::String ("stopped")
                      : d.result == UpdateOutcome::Result::left ? juce::String ("unplugged")
                      : d.result == UpdateOutcome::Result::notWritten
                          ? juce::String (d.verdict == UpdateAdmission::DeviceVerdict::newerVersion ? "newer version"
                                          : d.verdict == UpdateAdmission::DeviceVerdict::otherMaker ? "other maker" : "up to date")
                          : juce::String (TransferFailures::of (d.failure).reason));
    }

    int versionColumns = 0;

    for (const auto& v : versionTexts)
        versionColumns = juce::jmax (versionColumns, v.length());

    output.text ("Summary: " + juce::String (outcome.count (UpdateOutcome::Result::updated)) + " of "
                 + juce::String (outcome.devices.size()) + " device(s) updated.");

    for (int i = 0; i < outcome.devices.size(); ++i)
    {
        const auto& d = outcome.devices.getReference (i);

        output.text ("  " + shortened (labelOf (d.device.entry), labelColumns).paddedRight (' ', labelColumns)
                     + "  " + versionTexts[i].paddedRight (' ', versionColumns)
                     + "  " + outcomes[i].paddedRight (' ', 14) + "  " + formatElapsed (d.seconds));
        rows.add (ConsoleOutput::object ({ { "path", d.device.entry.path }, { "serial", d.device.entry.serialNumber },
                                           { "versionBefore", d.device.version }, { "versionAfter", d.versionAfter },
                                           { "outcome", outcomes[i] }, { "exitCode", d.exitStatus() },
                                           { "seconds", std::round (d.seconds * 10.0) / 10.0 } }));
    }

    for (const auto& v : outcome.valuesFoundNothing)
        output.text ("  (no device " + valueText (v) + ")");

    auto summary = ConsoleOutput::object ({ { "event", "summary" }, { "devices", rows }, { "exitCode", outcome.exitStatus() },
                                            { "updated", outcome.count (UpdateOutcome::Result::updated) },
                                            { "upToDate", outcome.count (UpdateOutcome::Result::notWritten) } });

    if (stopSignal.isNotEmpty())
        summary.getDynamicObject()->setProperty ("signal", stopSignal);

    output.jsonLine (summary);
}

void FlashCommand::interruptRequested (const juce::String& signalName)
{
    if (done || batch == nullptr || batch->hasEnded())
        return;

    if (stopSignal.isEmpty())
        stopSignal = signalName;

    // Writing is never cut, but the wait after it is: the device has all its blocks.
    session.cutFinishWaits();

    // Running transfers finish; no device is started any more.
    if (session.isTransferRunning() && ! finishingAnnounced)
    {
        finishingAnnounced = true;
        output.endStatusLine();
        output.error (writesSeveral() ? signalName + ": the devices being written finish first, as stopping now could leave them "
                                                     "unusable; no further device is started."
                                      : signalName + ": the firmware is being written and stopping now could leave the device "
                                                     "unusable; the update finishes first.");
        output.jsonLine (ConsoleOutput::object ({ { "event", "finishing" }, { "signal", signalName } }));
    }
    else if (! session.isTransferRunning())
    {
        output.endStatusLine();
    }

    batch->stop();
}

void FlashCommand::recordNote (const juce::String& note)
{
    output.error ("Note: " + ConsoleOutput::printable (note) + ".");
    output.jsonLine (ConsoleOutput::object ({ { "event", "recordNote" }, { "message", note } }));
}

void FlashCommand::recordNotKept (const juce::String& why)
{
    output.endStatusLine();
    output.error ("Note: the update could not be recorded in the update history: " + ConsoleOutput::printable (why));
    output.jsonLine (ConsoleOutput::object ({ { "event", "recordNotKept" }, { "message", why } }));
}

void FlashCommand::finish (int status)
{
    if (done)
        return;

    done = true;

    // The status is the outcome's, which has weighed the output's failure already; one not
    // said yet is said now.
    exitCode = output.finalStatus (status, true);
    juce::MessageManager::getInstance()->stopDispatchLoop();
}
