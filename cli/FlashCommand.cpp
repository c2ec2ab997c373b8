#include "cli/FlashCommand.h"

#include "cli/ExitCode.h"
#include "devices/DeviceSearch.h"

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

    /** Blocks the writer sends: the whole blocks of the payload. */
    uint32_t blocksOf (const FirmwareHeader& header)
    {
        return header.payloadLength() / (uint32_t) FirmwareReportLayout::blockSize;
    }
}

//==============================================================================
FlashCommand::FlashCommand (const Options& o, ConsoleOutput& out)
    : options (o), output (out)
{
    // Made here, before any other thread can post, so those threads only ever copy it.
    weakThis = this;
    writer.addListener (this);
}

FlashCommand::~FlashCommand()
{
    stopTimer();

    if (stdinWatched)
        juce::LinuxEventLoop::unregisterFdCallback (stdinFd);

    // Once these return, neither the writer nor the hot-plug manager's thread calls us; the
    // transfer itself is over by now.
    writer.removeListener (this);
    writer.stopThread (HID_Write_Thread::stopTimeoutMs);
    delete usbManager;
    usbManager = nullptr;

    masterReference.clear();
}

//==============================================================================
int FlashCommand::run()
{
    if (const auto status = loadImage(); status != ExitCode::success)
        return status;

    if (options.wait || options.repeat)
        startDeviceEvents();

    // From here on Ctrl+C, SIGTERM and SIGHUP are requests this command answers itself.
    signals.watchOnMessageThread ([weak = weakThis] (int signalNumber)
    {
        if (auto* c = weak.get())
            c->interruptRequested (signalNumber == SIGINT ? "SIGINT" : signalNumber == SIGTERM ? "SIGTERM" : "SIGHUP");
    });

    post ([] (FlashCommand& c) { c.searchForDevice(); });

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

    if (! image.load (file.getFullPathName()))
    {
        output.error (file.getFullPathName() + " is not a firmware image (no valid \"" + FirmwareHeader::magicText + "\" header).");
        output.jsonLine (ConsoleOutput::object ({ { "event", "fail" }, { "exitCode", ExitCode::imageRefused },
                                                  { "reason", "imageRefused" } }));
        return ExitCode::imageRefused;
    }

    const auto& header = image.getHeader();
    totalBlocks = blocksOf (header);

    // The writer would refuse it too, but only after the device has been found and asked.
    if (! image.holdsEveryBlock (FirmwareReportLayout::blockSize))
    {
        output.error (file.getFullPathName() + " is refused: "
                      + (totalBlocks == 0 ? juce::String ("its payload holds no whole block of ")
                                                + juce::String (FirmwareReportLayout::blockSize) + " bytes."
                                          : juce::String ("the file ends before its payload does.")));
        output.jsonLine (ConsoleOutput::object ({ { "event", "fail" }, { "exitCode", ExitCode::imageRefused },
                                                  { "reason", "imageRefused" } }));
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

    output.error ("No matching device appeared within " + juce::String (options.waitSeconds) + " s.");
    output.jsonLine (ConsoleOutput::object ({ { "event", "fail" }, { "exitCode", ExitCode::noDevice },
                                              { "reason", "noDevice" } }));
    finish (ExitCode::noDevice);
}

void FlashCommand::startDeviceEvents()
{
    // Created before the first search, so that no device can arrive unnoticed in between.
    usbManager = juce::VynLibUSBManager::getInstance();

    if (usbManager == nullptr)
        return;

    for (const auto& id : DeviceSearch::servedDevices)
        usbManager->addDeviceFilter (id.vendorId, id.productId);

    usbManager->addListener (this);
}

//==============================================================================
void FlashCommand::searchForDevice()
{
    if (state != State::searching && state != State::waitingForRemoval)
        return;

    auto devices = DeviceSearch::findMatchingDevices (scanner, image.getHeader());

    if (options.devicePath.isNotEmpty())
        devices.removeIf ([this] (const HidDeviceEntry& d) { return d.path != options.devicePath; });

    if (state == State::waitingForRemoval)
    {
        if (devices.isEmpty())
        {
            state = State::searching;
            announcedWaiting = false;
            searchForDevice();
        }

        return;
    }

    if (devices.isEmpty())
    {
        const auto wanted = ConsoleOutput::hexId (image.getHeader().effectiveVendorId()) + ":"
                          + ConsoleOutput::hexId (image.getHeader().effectiveProductId())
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

        output.error ("No matching device (" + wanted + ") is attached in its update mode.");
        output.jsonLine (ConsoleOutput::object ({ { "event", "fail" }, { "exitCode", ExitCode::noDevice },
                                                  { "reason", "noDevice" } }));
        finish (ExitCode::noDevice);
        return;
    }

    if (devices.size() > 1)
    {
        output.error (juce::String (devices.size()) + " matching devices are attached; choose one with --device PATH:");

        juce::Array<juce::var> list;

        for (const auto& d : devices)
        {
            output.error ("  " + d.path + "  " + ConsoleOutput::deviceName (d));
            list.add (ConsoleOutput::deviceObject (d));
        }

        output.jsonLine (ConsoleOutput::object ({ { "event", "fail" }, { "exitCode", ExitCode::noDevice },
                                                  { "reason", "severalDevices" }, { "devices", list } }));
        finish (ExitCode::noDevice);
        return;
    }

    useDevice (devices.getReference (0));
}

void FlashCommand::useDevice (const HidDeviceEntry& device)
{
    const auto& header = image.getHeader();
    const auto deviceVersion = DeviceSearch::queryDeviceVersion (scanner, image, device);
    const auto imageVersion = header.versionText();

    devicePathInUse = device.path;

    output.text ("Device: " + ConsoleOutput::deviceName (device) + " at " + device.path
                 + (image.hasFormatVersion (2) ? ", version " + (deviceVersion.isNotEmpty() ? deviceVersion : juce::String ("unknown (no answer)"))
                                               : juce::String()));
    output.text ("Image version: " + imageVersion);

    auto description = ConsoleOutput::deviceObject (device);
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
                  image.getHeader().versionText().toRawUTF8());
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
    output.jsonLine (ConsoleOutput::object ({ { "event", "fail" }, { "exitCode", ExitCode::interrupted },
                                              { "reason", "declined" } }));
    finish (ExitCode::interrupted);
}

//==============================================================================
void FlashCommand::startWriting()
{
    state = State::writing;
    lastWholePercent = -1;
    writeStartMs = juce::Time::getMillisecondCounterHiRes();

    writer.setDevicePath (devicePathInUse);
    writer.startUpdate();
}

void FlashCommand::hidWriteEvent (const juce::String& name, const void* data, int size)
{
    // The write thread: copy the event and hand it to the message thread.
    float percent = 0.0f;

    if (data != nullptr && size >= (int) sizeof (percent))
        std::memcpy (&percent, data, sizeof (percent));

    post ([name, percent] (FlashCommand& c) { c.handleWriteEvent (name, percent); });
}

void FlashCommand::handleWriteEvent (const juce::String& name, float percent)
{
    if (name == HID_Write_Thread::Events::start)
    {
        output.text ("Writing " + juce::String (totalBlocks) + " blocks; do not unplug the device.");
        output.jsonLine (ConsoleOutput::object ({ { "event", "start" }, { "path", devicePathInUse },
                                                  { "blocks", (int) totalBlocks },
                                                  { "bytes", (juce::int64) totalBlocks * FirmwareReportLayout::blockSize } }));
        writeStartMs = juce::Time::getMillisecondCounterHiRes();
    }
    else if (name == HID_Write_Thread::Events::progress)
    {
        showProgress (percent);
    }
    else if (name == HID_Write_Thread::Events::finish)
    {
        transferEnded (true);
    }
    else if (name == HID_Write_Thread::Events::fail)
    {
        transferEnded (false);
    }
}

void FlashCommand::showProgress (float percent)
{
    const auto blocksWritten = (uint32_t) std::lround ((double) percent * totalBlocks / 100.0);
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

    if (percent >= 100.0f && image.getOptions().finishWaitSeconds() > 0)
        output.text ("All blocks written; waiting " + juce::String (image.getOptions().finishWaitSeconds())
                     + " s for the device to finish.");
}

void FlashCommand::transferEnded (bool succeeded)
{
    output.endStatusLine();

    if (succeeded)
    {
        ++updatesDone;
        output.text ("Update finished: the device was written successfully.");
        output.jsonLine (ConsoleOutput::object ({ { "event", "finish" }, { "exitCode", ExitCode::success } }));
    }
    else
    {
        const auto failure = writer.getLastFailure();
        const auto [status, reason, message] = describeFailure (failure);
        worstExitCode = juce::jmax (worstExitCode, status);
        output.error (message);
        output.jsonLine (ConsoleOutput::object ({ { "event", "fail" }, { "exitCode", status },
                                                  { "reason", reason }, { "message", message } }));

        // Without the rights to the node no later device of the same kind fares better.
        if (status == ExitCode::noPermission)
        {
            finish (status);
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
        post ([] (FlashCommand& c) { c.searchForDevice(); });
        return;
    }

    finish (succeeded ? ExitCode::success : worstExitCode);
}

FlashCommand::FailureText FlashCommand::describeFailure (HID_Write_Thread::Failure failure) const
{
    using Failure = HID_Write_Thread::Failure;
    const auto& node = devicePathInUse;

    switch (failure)
    {
        case Failure::noPermission:
            return { ExitCode::noPermission, "noPermission",
                     "Cannot open " + node + ": permission denied; nothing was written. The udev rule "
                     "70-vyn-updater.rules, installed with the updater, gives the user at the seat access to the "
                     "device: install it (udevadm control --reload-rules), then unplug and replug the device." };

        case Failure::deviceBusy:
            return { ExitCode::transferFailed, "deviceBusy",
                     "Update failed: another program is writing to " + node + "; nothing was written." };

        case Failure::cannotOpen:
            return { ExitCode::transferFailed, "cannotOpen",
                     "Update failed: " + node + " could not be opened (was it unplugged?); nothing was written." };

        case Failure::imageRefused:
            return { ExitCode::imageRefused, "imageRefused",
                     "Update refused: the image cannot be written whole (it changed on disk, or holds no whole block); "
                     "nothing was written." };

        case Failure::readFailed:
            return { ExitCode::transferFailed, "readFailed",
                     "Update failed: the image file could not be read to its end; the device was not written "
                     "completely. Keep it in its update mode and try again." };

        case Failure::stopped:
            return { ExitCode::transferFailed, "stopped",
                     "Update failed: the transfer was stopped; the device was not written completely." };

        case Failure::writeFailed:
        case Failure::none:
        default:
            return { ExitCode::transferFailed, "writeFailed",
                     "Update failed: the device did not take the image (was it unplugged?); it was not written "
                     "completely. Keep it in its update mode and try again." };
    }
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
    output.error (signalName + ": stopped" + (updatesDone == 0 && worstExitCode == 0 ? "; nothing was written." : "."));
    output.jsonLine (ConsoleOutput::object ({ { "event", "fail" }, { "exitCode", status }, { "reason", "interrupted" },
                                              { "signal", signalName } }));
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

void FlashCommand::post (std::function<void (FlashCommand&)> action)
{
    juce::MessageManager::callAsync ([weak = weakThis, action = std::move (action)]
    {
        if (auto* c = weak.get())
            action (*c);
    });
}

void FlashCommand::usbDevicesChanged (int)
{
    // The "libusb" thread or the message thread: search on the message thread.
    post ([] (FlashCommand& c) { c.searchForDevice(); });
}
