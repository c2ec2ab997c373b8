#include "ui/UpdateWorkflow.h"

#include "devices/DeviceText.h"
#include "engine/TransferFailures.h"
#include "engine/UpdateOutcome.h"
#include "firmware/TrustedKeys.h"
#include "platform/OutsideText.h"
#include "shell/SiteRecordSetting.h"
#include "shell/StationSetting.h"

#include <algorithm>
#include <utility>

namespace
{
    constexpr int postDelayMs = 1;
}

//==============================================================================
UpdateWorkflow::UpdateWorkflow (Listener& l)
    : listener (l)
{
    weakThis = this;

    // The engine reports nothing before its first search, started below.
    session.addListener (this);
    session.watchDeviceChanges();
    session.keepHistory (UpdateHistory::defaultFile(), "window");
    session.keepSiteRecord (SiteRecordSetting::read());

    stationOn = loadStationSetting();

    // chooseFile is shown (the members' initial values say so): the window draws it.
    currentStep = chooseFile;

    // On a timer rather than as a message: the window's first picture comes before it, as
    // enumerating the system's HID devices takes a while.
    firstSearch.onTimer = [this] { session.refreshDevices(); };
    firstSearch.startTimer (1);

    // The record is opened after the window's first picture, not before it.
    interruptedUpdatesCheck.onTimer = [this] { showInterruptedUpdates (session.interruptedUpdates(), false); };
    interruptedUpdatesCheck.startTimer (interruptedUpdatesCheckDelayMs);
}

UpdateWorkflow::~UpdateWorkflow()
{
    // From here on no posted action may touch the workflow.
    masterReference.clear();
    interruptedUpdatesCheck.stopTimer();
    firstSearch.stopTimer();
    station = nullptr;
    updateRun = nullptr;
    session.removeListener (this);
}

void UpdateWorkflow::post (std::function<void (UpdateWorkflow&)> action)
{
    juce::Timer::callAfterDelay (postDelayMs, [weak = weakThis, action = std::move (action)]
    {
        if (auto* workflow = weak.get())
            action (*workflow);
    });
}

//==============================================================================
void UpdateWorkflow::setStatus (const juce::String& text)
{
    statusText = text;
    listener.statusChanged (statusText);
}

void UpdateWorkflow::setProgress (Progress::Kind kind, double percent)
{
    progress.kind = kind;
    progress.percent = percent;
    listener.progressChanged (progress);
}

void UpdateWorkflow::alert (Alert::Kind kind, const juce::String& title, const juce::String& message)
{
    Alert a;
    a.kind = kind;
    a.title = title;
    a.message = message;
    listener.alertNeeded (a);
}

//==============================================================================
void UpdateWorkflow::matchingDevicesChanged (const UpdateSession::DeviceList& devices)
{
    // A device that has left and comes back is told about again.
    for (int i = devicesToldAbout.size(); --i >= 0;)
        if (! std::any_of (devices.begin(), devices.end(), [&] (const auto& d) { return d.entry.identity() == devicesToldAbout[i]; }))
            devicesToldAbout.remove (i);

    bool devicesChanged = false;

    if (deviceLines.devicesFound (devices, &devicesChanged))
        updateInfoBox();

    // A device that has gone was not dealt with: plugged in again, it is another plug.
    for (auto i = dealtWith.begin(); i != dealtWith.end();)
    {
        if (std::any_of (devices.begin(), devices.end(), [&] (const auto& d) { return d.entry.plugKey() == i->first; }))
            ++i;
        else
            i = dealtWith.erase (i);
    }

    // The last outcome's bar goes with its lines, once a device has come or gone.
    if (devicesChanged && station == nullptr && updateRun == nullptr && ! session.isTransferRunning())
        setProgress (Progress::Kind::whole);

    if (devices.isEmpty())
    {
        setStatus (TRANS ("(no device found)"));
        setStep (connectDevice);
        return;
    }

    const auto& device = devices.getReference (0);
    const auto deviceName = escapeControlCharacters (device.entry.manufacturer) + " - "
                          + escapeControlCharacters (device.entry.product) + " - ";

    if (! session.getImage().isValid())
    {
        setStatus (devices.size() > 1 ? deviceName + TRANS ("devices.several.waiting").replace ("%d", juce::String (devices.size()))
                                      : deviceName + TRANS ("waiting for file"));
        return;
    }

    // Start Update writes all of them: the line says how many there are, and the versions
    // they run.
    if (devices.size() > 1)
    {
        juce::StringArray versions;

        for (const auto& d : devices)
            if (d.versionAsked && d.version.isNotEmpty())
                versions.addIfNotAlreadyThere (escapeControlCharacters (d.version));

        setStatus (deviceName + (versions.isEmpty() ? juce::String() : versions.joinIntoString (", ") + " - ")
                       + TRANS ("devices.several").replace ("%d", juce::String (devices.size())));
    }
    else if (device.versionAsked)
        setStatus (deviceName + escapeControlCharacters (device.version) + " - " + TRANS ("connected"));
    else
        setStatus (deviceName + TRANS ("connected"));

    // An update's result stays on screen while every device attached has been dealt with;
    // one that has not (plugged in since) is offered to Start Update.
    const bool resultShown = currentStep == finished || currentStep == failed;
    const bool allDealtWith = std::all_of (devices.begin(), devices.end(),
                                           [this] (const auto& d) { return resultOf (d.entry) != nullptr; });

    if (! (resultShown && allDealtWith))
        setStep (readyToStart);

    // The station writes such a device as it writes every other: no alert stops the operator.
    if (station != nullptr)
        return;

    juce::Array<UpdateHistory::Entry> interrupted;

    for (const auto& d : devices)
        if (const auto e = session.findInterruptedUpdate (d.entry); e.id != 0)
            interrupted.add (e);

    showInterruptedUpdates (interrupted, true);
}

void UpdateWorkflow::showInterruptedUpdates (const juce::Array<UpdateHistory::Entry>& updates, bool becauseAttached)
{
    juce::StringArray lines;

    for (const auto& e : updates)
    {
        // Once per attachment of the device: not again for a search while it stays attached
        // (a file loaded, a refresh), whether it was told about at start or when attached.
        if (devicesToldAbout.contains (e.deviceKey()) || (! becauseAttached && interruptedUpdatesShownAtStart.contains (e.id)))
            continue;

        if (becauseAttached || std::any_of (session.getMatchingDevices().begin(), session.getMatchingDevices().end(),
                                            [&] (const auto& d) { return d.entry.identity() == e.deviceKey(); }))
            devicesToldAbout.add (e.deviceKey());

        if (! becauseAttached)
            interruptedUpdatesShownAtStart.add (e.id);

        lines.add (escapeControlCharacters (e.manufacturer) + " " + escapeControlCharacters (e.product)
                   + (e.serial.isNotEmpty() ? " (" + escapeControlCharacters (e.serial) + ")" : juce::String())
                   + ", " + UpdateHistory::localTime (e.started) + ", "
                   // The record saves progress now and then: the device may hold more.
                   + TRANS ("history.interrupted.written").replace ("%n", juce::String (e.blocksWritten))
                                                          .replace ("%m", juce::String (e.blocks)));
    }

    if (lines.isEmpty())
        return;

    alert (Alert::Kind::warning, TRANS ("history.interrupted.title"),
           TRANS ("history.interrupted") + "\n\n" + lines.joinIntoString ("\n"));
}

void UpdateWorkflow::recordNotKept (const juce::String& why)
{
    recordProblem = why;
}

void UpdateWorkflow::siteRecordNotKept (const juce::String& why)
{
    siteRecordProblem = escapeControlCharacters (why);
}

juce::String UpdateWorkflow::withRecordProblem (const juce::String& message) const
{
    auto text = message;

    if (recordProblem.isNotEmpty())
        text << "\n\n" << TRANS ("history.notKept") << " " << recordProblem;

    if (siteRecordProblem.isNotEmpty())
        text << "\n\n" << TRANS ("history.siteRecord.notKept") << " " << siteRecordProblem;

    return text;
}

void UpdateWorkflow::transferStarted (const UpdateSession::Device& device)
{
    if (deviceLines.transferStarted (device))
        updateInfoBox();

    // The first of several devices starts the update; the others join it.
    if (currentStep == starting || currentStep == writing)
        return;

    recordProblem.clear();
    siteRecordProblem.clear();
    setStep (starting);
}

void UpdateWorkflow::flashWritingStarted (const UpdateSession::Device&, uint32_t)
{
    if (currentStep != writing)
        setStep (writing);
}

void UpdateWorkflow::transferProgress (const UpdateSession::Device& device, uint32_t blocksWritten, uint32_t totalBlocks)
{
    if (deviceLines.transferProgress (device, blocksWritten, totalBlocks))
        updateInfoBox();

    // With several devices the bar shows the blocks written over all of them.
    const auto batch = session.getBatchProgress();
    const auto written = batch.devices > 1 ? (double) batch.blocksWritten : (double) blocksWritten;
    const auto total = batch.devices > 1 ? (double) batch.totalBlocks : (double) totalBlocks;
    setProgress (Progress::Kind::percent, total > 0.0 ? written * 100.0 / total : 0.0);
}

void UpdateWorkflow::transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure)
{
    // The run's end decides the step (runEnded); the line follows the device at once.
    if (deviceLines.transferEnded (device, failure))
        updateInfoBox();
}

void UpdateWorkflow::allTransfersEnded()
{
    if (station != nullptr)
    {
        showStationStep();
        transfersOver();
    }
}

void UpdateWorkflow::updateRunEnded (const UpdateOutcome& outcome)
{
    updateRun = nullptr;
    lastOutcome = outcome;

    // Nothing was started (every device kept as it was): the window stays ready.
    const bool refused = outcome.imageVerdict != UpdateAdmission::ImageVerdict::writable;

    if (! refused && outcome.count (UpdateOutcome::Result::updated) + outcome.count (UpdateOutcome::Result::failed) == 0)
    {
        transfersOver();
        return;
    }

    // Its devices, for as long as they stay attached: the result is theirs.
    for (const auto& d : outcome.devices)
        dealtWith[d.device.entry.plugKey()] = d.result;

    // The outcome's one rule decides the step: the failure whose status it gives; the alert
    // lists them all.
    lastFailure = refused ? UpdateAdmission::failureOf (outcome.imageVerdict) : HID_Write_Thread::Failure::none;

    for (const auto& d : outcome.devices)
        if (lastFailure == HID_Write_Thread::Failure::none && d.result == UpdateOutcome::Result::failed
            && d.exitStatus() == outcome.exitStatus())
            lastFailure = d.failure;

    setStep (lastFailure == HID_Write_Thread::Failure::none ? finished : failed);
    transfersOver();
}

const UpdateOutcome::Result* UpdateWorkflow::resultOf (const HidDeviceEntry& device) const
{
    const auto i = dealtWith.find (device.plugKey());
    return i != dealtWith.end() ? &i->second : nullptr;
}

UpdateSession::DeviceList UpdateWorkflow::devicesToStart() const
{
    // After an update, Start Update is for the devices it did not write: those plugged in
    // since, and those whose transfer failed.
    UpdateSession::DeviceList devices;

    for (const auto& d : session.getMatchingDevices())
        if (const auto* result = resultOf (d.entry); result == nullptr || *result == UpdateOutcome::Result::failed)
            devices.add (d);

    return devices;
}

void UpdateWorkflow::transfersOver()
{
    // Said once the window may close again: the request refused meanwhile needs no answer.
    if (mayClose())
        listener.closeAllowed();

    loadPendingFileWhenIdle();

    // A station switched on during a transfer Start Update began runs once it has ended.
    if (stationOn && station == nullptr)
        post ([] (UpdateWorkflow& w) { w.startStationIfReady(); });
}

void UpdateWorkflow::loadPendingFileWhenIdle()
{
    if (pendingFile == juce::File())
        return;

    // Loaded once the run has ended, which calls this again.
    if (session.isTransferRunning() || updateRun != nullptr)
        return;

    openFile (std::exchange (pendingFile, juce::File()));
}

//==============================================================================
void UpdateWorkflow::setStep (int step)
{
    // The station's steps are its own: no result step, no alert.
    if (station != nullptr)
    {
        currentStep = step;
        showStationStep();
        return;
    }

    // The success text stays on screen until a device or a file is offered again.
    if (currentStep == finished && step != readyToStart)
    {
        currentStep = step;
        return;
    }

    if (currentStep == failed && (step == chooseFile || step == connectDevice))
        return;

    // A refused file stays refused, whatever devices come and go, until another is chosen.
    if (isFileRefused() && (step == connectDevice || step == readyToStart))
        return;

    currentStep = step;
    showStep (step);
}

void UpdateWorkflow::showStep (int step)
{
    auto show = [this] (const char* key, bool startEnabled, bool othersEnabled, bool closeAllowed)
    {
        showButtons (key, startEnabled, othersEnabled, othersEnabled, closeAllowed);
    };

    switch (step)
    {
        case chooseFile:     currentStep = step; show ("step1.ok",   false, true,  true);  break;
        case notFirmware:    currentStep = step; show ("step1.err",  false, true,  true);  break;

        case incompleteFile:
            currentStep = step;
            show ("step1.incomplete", false, true, true);
            break;

        // Why, from the one failure table: the text the alert of such a refusal shows.
        case signatureRefused:
            currentStep = step;
            show (TransferFailures::of (UpdateAdmission::failureOf (UpdateAdmission::verdictOf (imageSignature))).windowTextKey,
                  false, true, true);
            break;
        case connectDevice:  currentStep = step; show ("step2",      false, true,  true);  break;
        case readyToStart:   currentStep = step; show ("step3",      true,  true,  true);  break;
        case writing:        currentStep = step; show ("step3.wait", false, false, false); break;

        case finished:
            currentStep = step;
            show (lastOutcome.devices.size() > 1 ? "step4.several" : "step4.ok", false, true, true);
            listener.resultShown();
            post ([] (UpdateWorkflow& w) { w.runSuccessAction(); });
            break;

        case failed:
            currentStep = step;
            show ("step4.err", true, true, true);
            listener.resultShown();
            showFailureAlert();
            setProgress (Progress::Kind::failed);
            break;

        // Start Update's transfers: every button disabled, the text kept.
        case starting:
            listener.transferStarting();
            showButtons (shown.textKey, false, false, false, true);
            break;

        default:
            break;
    }
}

void UpdateWorkflow::showButtons (const char* textKey, bool startEnabled, bool filesAndSearchesEnabled, bool languageEnabled,
                                  bool closeAllowed)
{
    shown.textKey = textKey;
    shown.startEnabled = startEnabled;
    shown.selectFileEnabled = filesAndSearchesEnabled;
    shown.refreshEnabled = filesAndSearchesEnabled;
    shown.languageEnabled = languageEnabled;
    canClose = closeAllowed;
    listener.stepShown (shown);
}

void UpdateWorkflow::showStationStep()
{
    // The language button stays: its menu switches the station off at any time. Files and
    // searches wait while transfers run.
    const bool idle = ! session.isTransferRunning();
    showButtons ("station.step", false, idle, true, true);

    // Shown again when the last transfer has ended (allTransfersEnded).
}

juce::String UpdateWorkflow::getStepText() const
{
    return TRANS (shown.textKey).replace ("%d", juce::String (missingBytes)).replace ("%s", imageSignature.keyId)
                                .replace ("%1", juce::String (lastOutcome.count (UpdateOutcome::Result::updated)))
                                .replace ("%2", juce::String (lastOutcome.devices.size()));
}

void UpdateWorkflow::showFailureAlert()
{
    // The run's end has kept the reason before it moved to `failed`; an unknown signer is named.
    auto message = failureAlertMessage (lastFailure).replace ("%s", imageSignature.keyId);

    // Several devices written together: each that failed, by its serial number, with why.
    if (lastOutcome.count (UpdateOutcome::Result::updated) + lastOutcome.count (UpdateOutcome::Result::failed) > 1)
    {
        juce::StringArray lines { TRANS ("step.err.alert.devices") };

        for (const auto& d : lastOutcome.devices)
            if (d.result == UpdateOutcome::Result::failed)
                lines.add ((d.device.entry.serialNumber.isNotEmpty() ? escapeControlCharacters (d.device.entry.serialNumber)
                                                                     : TRANS ("device.noSerial") + " " + escapeControlCharacters (d.device.entry.path))
                           + ": " + failureAlertMessage (d.failure));

        message = lines.joinIntoString ("\n");
    }

    alert (Alert::Kind::warning, TRANS ("step.err.alert.title"), withRecordProblem (message));
}

juce::String UpdateWorkflow::failureAlertMessage (HID_Write_Thread::Failure reason)
{
    return TRANS (TransferFailures::of (reason).windowTextKey);
}

void UpdateWorkflow::imageJudged (const UpdateAdmission::Image& image)
{
    // What Start Update's run found of the signature now (a key removed since the file was
    // chosen, the file changed) is what the alert and the info box say.
    imageSignature = image.signature;
    description = withSignature (session.getImage().getDescription());
}

void UpdateWorkflow::runSuccessAction()
{
    // The updated device usually restarts into its normal mode and leaves the bus.
    session.refreshDevices();
    alert (Alert::Kind::information, TRANS ("step.finish.alert.title"), withRecordProblem (TRANS ("step.finish.alert.comment")));
}

//==============================================================================
bool UpdateWorkflow::openFile (const juce::File& file)
{
    if (choosingFile)
        return false;

    // Nothing changes under a running transfer, nor while its run's outcome is made final:
    // the file waits for its end, and says so.
    if (session.isTransferRunning() || (updateRun != nullptr && updateRun->hasEnded()))
    {
        pendingFile = file;
        listener.stepTextChanged();
        return true;
    }

    pendingFile = juce::File();

    // Start Update's question was about the image chosen then: another file, another question.
    if (updateRun != nullptr)
    {
        updateRun->stop();
        updateRun = nullptr;
    }

    // A running station writes the image it started with: another file, another station.
    const bool stationWasRunning = station != nullptr;
    station = nullptr;

    if (stationWasRunning)
        currentStep = chooseFile;

    listener.stepTextChanged();

    // Another file: every device waits again, and none has been dealt with.
    deviceLines.reset();
    dealtWith.clear();

    missingBytes = 0;

    if (isFileRefused())
        currentStep = chooseFile;

    imageSignature = {};

    if (session.loadImage (file.getFullPathName()))
    {
        // A file that ends inside its firmware (an interrupted download) would leave zeros in
        // the device where the missing bytes belong: it is refused now, saying why. So is one
        // that no trusted key signed, once trusted keys are configured.
        const auto image = session.admit (currentRules(), {}).image;
        const auto& header = session.getImage().getHeader();
        imageSignature = image.signature;

        if (image.verdict == UpdateAdmission::ImageVerdict::incomplete
            || (image.verdict == UpdateAdmission::ImageVerdict::cannotBeWritten && header.blockCount() > 0))
        {
            missingBytes = header.payloadBytesMissingIn (file.getSize());
            setStep (incompleteFile);
        }
        else if (UpdateAdmission::isSignatureRefusal (image.verdict))
        {
            setStep (signatureRefused);
        }
        else
        {
            // The last update's result is not this file's: the window starts again for it.
            if (currentStep == finished || currentStep == failed)
            {
                currentStep = chooseFile;
                showStep (chooseFile);
            }

            setProgress (Progress::Kind::whole);
            session.refreshDevices();
        }
    }
    else
    {
        setStep (notFirmware);
    }

    // A file that is no image leaves the last image's description, as the image does.
    if (session.getImage().isValid())
        description = withSignature (session.getImage().getDescription());

    updateInfoBox();
    startStationIfReady();
    return true;
}

UpdateAdmission::Rules UpdateWorkflow::currentRules() const
{
    // Read at each use: a key file added or removed counts from the next file or Start Update on.
    UpdateAdmission::Rules rules;
    rules.trustedKeys = TrustedKeys::load();
    return rules;
}

juce::String UpdateWorkflow::withSignature (const juce::String& imageDescription) const
{
    if (! session.getImage().isValid())
        return imageDescription;

    // Below the product and the version, above the release notes.
    const auto line = imageSignature.isValid()
                          ? TRANS ("signature.signedBy").replace ("%s", imageSignature.keyId)
                                + (imageSignature.trustedComment.empty()
                                       ? juce::String()
                                       : " - " + escapeControlCharacters (OutsideText::fromBytes (imageSignature.trustedComment.data(),
                                                                                                 imageSignature.trustedComment.size())))
                          : TRANS (imageSignature.state == ImageSignature::State::notChecked ? "signature.notChecked" : "signature.refused");
    const auto notesStart = imageDescription.indexOf ("\n\n");

    return notesStart < 0 ? imageDescription + "\n" + line
                          : imageDescription.substring (0, notesStart) + "\n" + line + imageDescription.substring (notesStart);
}

void UpdateWorkflow::updateInfoBox()
{
    // One device: the description alone, as ever; at a station the count, then every
    // device. A failed device's line is red until it is written or unplugged.
    auto lines = deviceLines.size() > 1 || station != nullptr ? deviceLines.toText() : juce::String();
    juce::Array<int> failureLines;
    const int firstDeviceLine = station != nullptr ? 1 : 0;

    if (lines.isNotEmpty())
        for (int i = 0; i < deviceLines.size(); ++i)
            if (deviceLines.isFailed (i))
                failureLines.add (firstDeviceLine + i);

    if (station != nullptr)
    {
        using State = StationTally::State;
        auto count = TRANS ("station.count").replace ("%1", juce::String (stationTally.count (State::written)))
                                            .replace ("%2", juce::String (stationTally.count (State::failed)));

        // Shown once there are any, so that the usual line stays short.
        if (const auto n = stationTally.count (State::upToDate); n > 0)
            count << " - " << TRANS ("station.count.upToDate").replace ("%d", juce::String (n));

        if (const auto n = stationTally.count (State::removed); n > 0)
            count << " - " << TRANS ("station.count.removed").replace ("%d", juce::String (n));

        lines = lines.isEmpty() ? count : count + "\n" + lines;
    }

    infoText = lines.isEmpty() ? description
                               : description.isEmpty() ? lines : lines + "\n\n" + description;
    infoFailureLines = failureLines;
    listener.infoChanged (infoText, infoFailureLines);
}

//==============================================================================
void UpdateWorkflow::startUpdate()
{
    if (questionOpen || isFileRefused() || updateRun != nullptr || station != nullptr)
        return;

    // The answers the devices gave must be in before their verdicts are asked.
    session.finishVersionQuery();
    const auto devices = devicesToStart();

    if (devices.isEmpty() || session.isTransferRunning())
        return;

    // The devices shown, judged and written by the engine's rules; one question for those that
    // already run the image's version or a newer one.
    UpdateBatch::Options options;
    options.selection.everyDevice = true;
    options.askBeforeRewriting = true;
    options.rules = currentRules();
    UpdateBatch::Listener& runListener = *this;
    updateRun = std::make_unique<UpdateBatch> (session, options, runListener);
    updateRun->startWith (devices);
}

void UpdateWorkflow::confirmationNeeded (const UpdateSession::DeviceList&)
{
    if (updateRun == nullptr)
        return;

    UpdateSession::DeviceList devices;
    juce::Array<UpdateAdmission::DeviceVerdict> verdicts;

    for (const auto& l : updateRun->getDevices())
    {
        if (l.state == UpdateBatch::DeviceState::confirming)
        {
            devices.add (l.device);
            verdicts.add (l.verdict);
        }
    }

    // Asked once for all of them; no writes only the devices that need it.
    questionOpen = true;
    const auto otherMaker = verdicts.contains (UpdateAdmission::DeviceVerdict::otherMaker);

    Question question;
    question.title = TRANS (otherMaker ? "update.otherMaker.title" : "update.again.title");
    question.message = sameOrNewerVersionQuestion (devices, verdicts);
    question.yesText = TRANS ("update.again.yes");
    question.noText = TRANS ("update.again.no");

    listener.questionNeeded (question, [weak = weakThis, run = updateRun.get()] (bool yes)
                             {
                                 if (auto* w = weak.get())
                                 {
                                     w->questionOpen = false;

                                     // An answer about a run that another file has ended since is no answer.
                                     if (w->updateRun.get() == run)
                                         w->updateRun->answer (yes);
                                 }
                             });
}

juce::String UpdateWorkflow::sameOrNewerVersionQuestion (const UpdateSession::DeviceList& devices,
                                                         const juce::Array<UpdateAdmission::DeviceVerdict>& verdicts) const
{
    const auto imageVersion = escapeControlCharacters (session.getImage().getHeader().versionText());
    juce::StringArray versions;
    auto verdict = UpdateAdmission::DeviceVerdict::writable;
    int notNeeded = 0;

    for (int i = 0; i < devices.size(); ++i)
    {
        if (UpdateAdmission::writes (verdicts[i], {}))
            continue;

        ++notNeeded;
        verdict = verdicts[i];
        versions.addIfNotAlreadyThere (escapeControlCharacters (devices.getReference (i).version));
    }

    if (notNeeded == 0)
        return {};

    // Another maker's device is named, whatever else is asked: the image must not choose it.
    juce::StringArray others;

    for (int i = 0; i < devices.size(); ++i)
        if (verdicts[i] == UpdateAdmission::DeviceVerdict::otherMaker)
        {
            const auto& e = devices.getReference (i).entry;
            others.add (escapeControlCharacters (e.manufacturer + " " + e.product) + " (" + usbIdPairText (e.vendorId, e.productId) + ")");
        }

    if (! others.isEmpty())
        return TRANS ("update.otherMaker").replace ("%1", others.joinIntoString (", "));

    if (devices.size() > 1)
        return TRANS ("update.again.several").replace ("%d", juce::String (notNeeded))
                                             .replace ("%1", versions.joinIntoString (", ")).replace ("%2", imageVersion);

    return TRANS (verdict == UpdateAdmission::DeviceVerdict::newerVersion ? "update.again.newer" : "update.again.same")
               .replace ("%1", versions[0]).replace ("%2", imageVersion);
}

//==============================================================================
void UpdateWorkflow::languageChanged()
{
    if (station != nullptr)
        showStationStep();
    else
        showStep (currentStep);

    // Before the search, so that the device is looked for with what the file says now.
    const bool wasValid = session.getImage().isValid();
    const bool stillAnImage = session.reparseImage();

    if (! session.isTransferRunning())
        description = withSignature (session.getImage().getDescription());

    updateInfoBox();

    session.refreshDevices();

    // The file changed into something that is no image: nothing may be offered for it.
    if (wasValid && ! stillAnImage)
        setStep (notFirmware);
}

//==============================================================================
void UpdateWorkflow::setStationOn (bool shouldBeOn)
{
    if (shouldBeOn == stationOn)
        return;

    stationOn = shouldBeOn;
    saveStationSetting (stationOn);

    if (stationOn)
    {
        stationTally.clear();

        // One still ending its transfers gives way to a new one when it has ended.
        if (station == nullptr)
            startStationIfReady();
        else
            updateInfoBox();

        return;
    }

    if (station != nullptr)
        station->stop();
}

void UpdateWorkflow::startStationIfReady()
{
    if (! stationOn || station != nullptr || updateRun != nullptr || ! session.getImage().isValid() || session.isTransferRunning()
        || isFileRefused() || currentStep == notFirmware || choosingFile)
        return;

    UpdateBatch::Options options;
    options.selection.everyDevice = true;
    options.station = true;
    options.rules = currentRules();

    // Every line starts again; the count goes on from where it was.
    deviceLines.reset();
    UpdateBatch::Listener& runListener = *this;
    station = std::make_unique<UpdateBatch> (session, options, runListener);
    showStationStep();
    updateInfoBox();
    station->start();
}

void UpdateWorkflow::deviceDone (const UpdateOutcome::Device& result)
{
    // Each line ends as its device did, also one the engine could not start (it had no
    // transfer to say so) and one left as it was.
    bool changed = deviceLines.deviceDone (result);

    // Start Update's alert tells about its devices when its run ends; the station counts them.
    if (station != nullptr)
        changed = stationTally.add (result) || changed;

    if (changed)
        updateInfoBox();
}

void UpdateWorkflow::runEnded (const UpdateOutcome& outcome)
{
    // Said from inside the run: it is let go afterwards.
    if (updateRun != nullptr && updateRun->hasEnded())
        post ([outcome] (UpdateWorkflow& w) { w.updateRunEnded (outcome); });
    else
        post ([] (UpdateWorkflow& w) { w.stationEnded(); });
}

void UpdateWorkflow::stationEnded()
{
    if (station == nullptr || ! station->hasEnded())
        return;

    station = nullptr;
    session.setSearchWhileWriting (false);

    // Switched on again while it ended its transfers: a new one.
    if (stationOn)
    {
        startStationIfReady();
        return;
    }

    currentStep = connectDevice;
    showStep (connectDevice);
    updateInfoBox();
    session.refreshDevices();
}
