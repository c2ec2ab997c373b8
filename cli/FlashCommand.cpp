#include "cli/FlashCommand.h"

#include "cli/CommandOptions.h"
#include "devices/DeviceSearch.h"
#include "engine/ExitCode.h"
#include "engine/TransferFailures.h"

namespace
{
    constexpr int stdinFd = 0;
}

//==============================================================================
int FlashCommand::run (const juce::ArgumentList& args)
{
    Options options;

    if (juce::String why; ! FlashOptions::read (args, options, why))
        return CommandOptions::usageError (why);

    ConsoleOutput output (options.json);
    output.setQuiet (options.quiet);
    output.setVerbose (options.verbose);
    output.keyProblems (options.trustedKeys);

    FlashCommand command (options, output);
    return command.execute();
}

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
    // The transfers are over by now; the engine goes with its members.
    batch.reset();
    session.removeListener (this);
    masterReference.clear();
}

int FlashCommand::execute()
{
    if (const auto status = loadImage(); status != ExitCode::success)
        return status;

    // How many devices it writes at once is decided here, once: the view is made for it.
    const auto& image = session.getImage();
    view = FlashProgressView::create (options.writesSeveral(), output,
                                      { options.repeat, options.check, image.getHeader().versionText(),
                                        (int) image.getOptions().effectiveFinishWaitSeconds(), {} });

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

    if (! input->isOk())
    {
        output.failure (ExitCode::usageError, input->getReason(), input->getError());
        return ExitCode::usageError;
    }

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

    if (session.loadImage (input->getPath(), input->getRecordedName()))
        return ExitCode::success;

    // Refused before any transfer, with the status and reason of the failure it would meet.
    const auto& row = TransferFailures::of (HID_Write_Thread::Failure::imageRefused);
    output.failure (row.exitStatus, row.reason, TransferFailures::notAnImageMessage (ConsoleOutput::printable (input->getDisplayName())));
    return row.exitStatus;
}

//==============================================================================
void FlashCommand::imageJudged (const UpdateAdmission::Image& image)
{
    messages.imageJudged (image, session.getImage(), input->getDisplayName(),
                          signature != nullptr ? signature->getDisplayName() : juce::String());
}

void FlashCommand::waitingForDevices (bool afterDevices)
{
    view->waiting (afterDevices, messages.waitedFor (session.getImage().getHeader()));
}

void FlashCommand::deviceTaken (const MatchingDevice& device, UpdateAdmission::DeviceVerdict, const UpdateHistory::Entry& interrupted)
{
    messages.deviceFound (device, session.getImage().getHeader().versionText(), interrupted);
}

void FlashCommand::valuesFoundNothing (const juce::Array<DeviceSelection::Value>& values)
{
    messages.valuesFoundNothing (values);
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
        messages.outputFailedBeforeWriting();
    }

    return false;
}

void FlashCommand::confirmationNeeded (const UpdateSession::DeviceList&)
{
    question.ask (view->question(), [weak = weakThis] (bool yes)
    {
        if (auto* c = weak.get())
            c->batch->answer (yes);
    });
}

void FlashCommand::flashWritingStarted (const UpdateSession::Device& device, uint32_t blocks)
{
    // Only now is it true: the image has been read and checked and the device opened.
    writingStarted = true;
    const auto snapshot = session.getLastSnapshot();
    view->writingStarted (device.entry, blocks, snapshot != nullptr ? snapshot->getSha256() : juce::String());
}

void FlashCommand::transferProgress (const UpdateSession::Device& device, uint32_t blocksWritten, uint32_t blocks)
{
    view->progress (device.entry, blocksWritten, blocks);
}

void FlashCommand::deviceDone (const UpdateOutcome::Device& result)
{
    view->deviceDone (result);
}

void FlashCommand::waitRanOut()
{
    waitRanOutSaid = true;
    messages.waitRanOut (! batch->getOutcome().devices.isEmpty());
}

void FlashCommand::explainNoMatch()
{
    // A selector that names an attached device of another kind says so, rather than "nothing".
    if (options.hasSelector())
    {
        HidDeviceScanner scanner;
        const auto selection = batchOptions().selection;

        for (const auto& d : DeviceSearch::listDevices (scanner, true))
        {
            if (selection.matches (d))
            {
                messages.noMatchingDevice (session.getImage().getHeader(), &d);
                return;
            }
        }
    }

    messages.noMatchingDevice (session.getImage().getHeader(), nullptr);
}

void FlashCommand::runEnded (const UpdateOutcome& outcome)
{
    output.endStatusLine();

    // The outcome's one rule gives the status, an output that failed included.
    auto shown = outcome;
    shown.outputFailed = output.hasOutputFailed();
    const auto status = shown.exitStatus();

    if (outcome.imageVerdict != UpdateAdmission::ImageVerdict::writable || (outputStopped && ! writingStarted))
        return finish (status);

    if (! outcome.severalDevices.isEmpty())
    {
        messages.severalDevices (outcome.severalDevices);
        return finish (status);
    }

    if (outcome.declined)
        return finish (status);

    if (outcome.devices.isEmpty())
    {
        if (outcome.stopped)
            messages.stoppedBeforeAnyDevice (stopSignal);
        else if (! waitRanOutSaid)
            explainNoMatch();

        return finish (status);
    }

    view->runEnded (outcome, status, stopSignal, finishingAnnounced);
    finish (status);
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
        output.error (view->finishingMessage (signalName));
        output.jsonLine (ConsoleOutput::object ({ { "event", "finishing" }, { "signal", signalName } }));
    }
    else if (! session.isTransferRunning())
    {
        output.endStatusLine();
    }

    batch->stop();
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
