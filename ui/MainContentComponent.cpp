#include "ui/MainContentComponent.h"

#include "devices/DeviceText.h"
#include "engine/TransferFailures.h"
#include "engine/UpdateOutcome.h"
#include "platform/OutsideText.h"
#include "shell/LanguageSettings.h"
#include "shell/LastFolder.h"
#include "shell/SiteRecordSetting.h"
#include "shell/StationSetting.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace
{
    constexpr int postDelayMs = 1;

    const juce::Colour backgroundColour         { 0xffc0c0c0 };
    const juce::Colour selectFileColour         { 0xff319cd8 };
    const juce::Colour startUpdateColour        { 0xff21b5b5 };
    const juce::Colour languageColour           { 0xff21b5b5 };
    const juce::Colour languageTextColour       { 0xfffeffff };
    const juce::Colour refreshColour            { 0xff6495ed };
    const juce::Colour progressTrackColour      { 0xfff0f0f0 };
    const juce::Colour progressFillColour       { 0xff20b5b4 };
    const juce::Colour progressFailColour       { 0xfffc5252 };

    void setUpLabel (juce::Label& label, float fontHeight, juce::Justification justification)
    {
        label.setFont (juce::Font (fontHeight, juce::Font::plain).withTypefaceStyle ("Regular"));
        label.setJustificationType (justification);
        label.setEditable (false, false, false);
        // The colours of the label's in-place editor, which never opens here.
        label.setColour (juce::TextEditor::textColourId, juce::Colours::black);
        label.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
    }

    /** The text, or when it takes more than this width in the font, as much of its start and
        its end as fits around an ellipsis.
    */
    juce::String shortenedInTheMiddle (const juce::String& text, const juce::Font& font, float width)
    {
        if (font.getStringWidthFloat (text) <= width)
            return text;

        const juce::String ellipsis (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
        auto keeping = [&] (int kept) { return text.substring (0, (kept + 1) / 2) + ellipsis + text.substring (text.length() - kept / 2); };

        // The most characters kept that fit, by halves.
        int fits = 0, tooMany = text.length();

        while (tooMany - fits > 1)
        {
            const auto kept = (fits + tooMany) / 2;

            if (font.getStringWidthFloat (keeping (kept)) <= width)
                fits = kept;
            else
                tooMany = kept;
        }

        return keeping (fits);
    }

    void setUpButton (juce::TextButton& button, juce::Button::Listener& listener, const juce::String& text,
                      juce::Colour buttonColour, juce::Colour textColour)
    {
        button.setButtonText (text);
        button.addListener (&listener);
        button.setColour (juce::TextButton::buttonColourId, buttonColour);
        button.setColour (juce::TextButton::textColourOffId, textColour);

        // Tab reaches it and shows a mark around it; a mouse click does neither, so the mark
        // only ever shows where the keyboard put it.
        button.setWantsKeyboardFocus (true);
        button.setMouseClickGrabsKeyboardFocus (false);
    }
}

//==============================================================================
MainContentComponent::MainContentComponent (LanguageSettings& settings)
    : languageSettings (&settings)
{
    weakThis = this;

    // The engine reports nothing before its first search, posted at the end of this.
    session.addListener (this);
    session.watchDeviceChanges();
    session.keepHistory (UpdateHistory::defaultFile(), "window");
    session.keepSiteRecord (SiteRecordSetting::read());

    currentStep = chooseFile;
    stationOn = loadStationSetting();

    infoEditor.reset (new NotesEditor());
    addAndMakeVisible (infoEditor.get());
    infoEditor->setMultiLine (true, true);
    infoEditor->setReturnKeyStartsNewLine (false);
    infoEditor->setReadOnly (true);
    infoEditor->setScrollbarsShown (true);
    infoEditor->setCaretVisible (false);
    infoEditor->setPopupMenuEnabled (true);
    infoEditor->setText (juce::String());

    // The notes are read, not typed into; Tab reaches them after the buttons, and the
    // keyboard scrolls them. A click shows no ring, as on the buttons.
    infoEditor->setWantsKeyboardFocus (true);
    infoEditor->setMouseClickGrabsKeyboardFocus (false);

    deviceStatusLabel.reset (new juce::Label ("new label", juce::String()));
    addAndMakeVisible (deviceStatusLabel.get());
    setUpLabel (*deviceStatusLabel, 15.0f, juce::Justification::centred);

    versionLabel.reset (new juce::Label ("new label", TRANS ("label text")));
    addAndMakeVisible (versionLabel.get());
    setUpLabel (*versionLabel, 11.0f, juce::Justification::bottomRight);

    progressBarLabel.reset (new juce::Label ("new label", TRANS ("100")));
    addAndMakeVisible (progressBarLabel.get());
    setUpLabel (*progressBarLabel, 15.0f, juce::Justification::centredLeft);
    progressBarLabel->setColour (juce::Label::backgroundColourId, progressTrackColour);
    progressBarLabel->setColour (juce::Label::textColourId, progressFillColour);
    progressBarLabel->setColour (juce::TextEditor::highlightColourId, progressFailColour);

    selectFileButton.reset (new juce::TextButton ("new button"));
    addAndMakeVisible (selectFileButton.get());
    setUpButton (*selectFileButton, *this, TRANS ("Select File..."), selectFileColour, juce::Colours::white);

    startUpdateButton.reset (new juce::TextButton ("new button"));
    addAndMakeVisible (startUpdateButton.get());
    setUpButton (*startUpdateButton, *this, TRANS ("Start Update"), startUpdateColour, juce::Colours::white);

    stepLabel.reset (new juce::Label ("new label", juce::String()));
    addAndMakeVisible (stepLabel.get());
    setUpLabel (*stepLabel, 15.0f, juce::Justification::centredLeft);

    languageButton.reset (new juce::TextButton ("new button"));
    addAndMakeVisible (languageButton.get());
    setUpButton (*languageButton, *this, TRANS ("English"), languageColour, languageTextColour);
    languageButton->setColour (juce::TextButton::buttonOnColourId, juce::Colours::white);

    refreshButton.reset (new juce::TextButton ("new button"));
    addAndMakeVisible (refreshButton.get());
    setUpButton (*refreshButton, *this, TRANS ("fresh"), refreshColour, juce::Colours::white);

    // Each control is found by its member's name as component ID, from outside as by the tests.
    infoEditor->setComponentID ("infoEditor");
    deviceStatusLabel->setComponentID ("deviceStatusLabel");
    versionLabel->setComponentID ("versionLabel");
    progressBarLabel->setComponentID ("progressBarLabel");
    selectFileButton->setComponentID ("selectFileButton");
    startUpdateButton->setComponentID ("startUpdateButton");
    stepLabel->setComponentID ("stepLabel");
    languageButton->setComponentID ("languageButton");
    refreshButton->setComponentID ("refreshButton");

    for (juce::Component* c : { (juce::Component*) startUpdateButton.get(), (juce::Component*) selectFileButton.get(),
                                (juce::Component*) refreshButton.get(), (juce::Component*) languageButton.get(),
                                (juce::Component*) progressBarLabel.get() })
        c->setLookAndFeel (&customLookAndFeel);

    versionLabel->setText ("v" + juce::String (applicationVersion), juce::dontSendNotification);

    // The order Tab follows: the main action first, then as the buttons are laid out.
    startUpdateButton->setExplicitFocusOrder (1);
    selectFileButton->setExplicitFocusOrder (2);
    refreshButton->setExplicitFocusOrder (3);
    languageButton->setExplicitFocusOrder (4);
    infoEditor->setExplicitFocusOrder (5);

    // The window's keys (Ctrl+O, F5, Space) come here when no button is focused; Tab moves
    // among the buttons and comes round again.
    setWantsKeyboardFocus (true);
    setFocusContainerType (FocusContainerType::keyboardFocusContainer);

    setSize (350, 350);

    setStep (chooseFile);

    languageButton->setButtonText (languageSettings->findLanguage (languageSettings->getLanguageCode()).displayName);

    // On a timer rather than as a message: the window's first picture comes before it, as
    // enumerating the system's HID devices takes a while.
    firstSearch.onTimer = [this] { session.refreshDevices(); };
    firstSearch.startTimer (1);

    // The record is opened after the window's first picture, not before it.
    interruptedUpdatesCheck.onTimer = [this] { showInterruptedUpdates (session.interruptedUpdates(), false); };
    interruptedUpdatesCheck.startTimer (interruptedUpdatesCheckDelayMs);

    // With no parent yet this reaches the default look-and-feel, which JUCE consults for
    // alerts that have no associated component.
    setUsingNativeAlerts();
}

MainContentComponent::~MainContentComponent()
{
    // From here on no posted action may touch the component.
    masterReference.clear();
    interruptedUpdatesCheck.stopTimer();
    firstSearch.stopTimer();
    station = nullptr;

    closeFileDialog();
    withdrawCloseAlert();
    session.removeListener (this);

    infoEditor = nullptr;
    deviceStatusLabel = nullptr;
    versionLabel = nullptr;
    progressBarLabel = nullptr;
    selectFileButton = nullptr;
    startUpdateButton = nullptr;
    stepLabel = nullptr;
    languageButton = nullptr;
    refreshButton = nullptr;
}

//==============================================================================
void MainContentComponent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void MainContentComponent::resized()
{
    const auto w = getWidth(), h = getHeight();

    // The box leaves the column of the Refresh and language buttons free: its lines wrap
    // beside them rather than run under them.
    infoEditor->setBounds        (0, 32, w - buttonColumnWidth, h - 132);
    deviceStatusLabel->setBounds (0, 0, w, 25);
    versionLabel->setBounds      (0, h - 24, w, 25);
    progressBarLabel->setBounds  (-1, h - 100, w + 2, 5);
    selectFileButton->setBounds  (200, h - 46, 120, 33);
    startUpdateButton->setBounds (40, h - 46, 120, 33);
    stepLabel->setBounds         (0, h - 94, w, 42);
    languageButton->setBounds    (w - 78, 64, 70, 25);
    refreshButton->setBounds     (w - 78, 34, 70, 25);

    // A pending file's name is shortened to the step label's new width.
    if (shownStepKey != nullptr)
        stepLabel->setText (stepTextFor (shownStepKey), juce::dontSendNotification);
}

void MainContentComponent::buttonClicked (juce::Button* button)
{
    // While the file dialog is open its answer decides what comes next.
    if (fileDialogOpen)
        return;

    if (button == selectFileButton.get())
        selectFileClicked();
    else if (button == startUpdateButton.get())
        startUpdateClicked();
    else if (button == languageButton.get())
        languageClicked();
    else if (button == refreshButton.get())
    {
        // The lines keep what was done with each device still attached.
        session.refreshDevicesSoon();
    }
}

//==============================================================================
bool MainContentComponent::keyPressed (const juce::KeyPress& key)
{
    auto press = [] (juce::Button* button)
    {
        if (button != nullptr && button->isEnabled())
            button->triggerClick();

        return true;
    };

    if (key == juce::KeyPress ('o', juce::ModifierKeys::commandModifier, 0))
        return press (selectFileButton.get());

    if (key == juce::KeyPress (juce::KeyPress::F5Key))
        return press (refreshButton.get());

    // With nothing focused yet, Tab goes to the first button that can be pressed (Shift+Tab
    // to the last), in the focus order; from a button, JUCE moves it on itself.
    if (key.isKeyCode (juce::KeyPress::tabKey) && hasKeyboardFocus (false))
    {
        const auto focusable = juce::KeyboardFocusTraverser().getAllComponents (this);

        if (! focusable.empty())
            (key.getModifiers().isShiftDown() ? focusable.back() : focusable.front())->grabKeyboardFocus();

        return true;
    }

    // Enter is the button's own; Space presses it too, as on every desktop.
    if (key == juce::KeyPress (juce::KeyPress::spaceKey))
        if (auto* focused = dynamic_cast<juce::Button*> (juce::Component::getCurrentlyFocusedComponent()); focused != nullptr && isParentOf (focused))
            return press (focused);

    return false;
}

//==============================================================================
void MainContentComponent::matchingDevicesChanged (const UpdateSession::DeviceList& devices)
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
        resetProgressBar();

    if (devices.isEmpty())
    {
        deviceStatusLabel->setText (TRANS ("(no device found)"), juce::dontSendNotification);
        setStep (connectDevice);
        return;
    }

    const auto& device = devices.getReference (0);
    const auto deviceName = escapeControlCharacters (device.entry.manufacturer) + " - "
                          + escapeControlCharacters (device.entry.product) + " - ";

    if (! session.getImage().isValid())
    {
        deviceStatusLabel->setText (devices.size() > 1 ? deviceName + TRANS ("devices.several.waiting").replace ("%d", juce::String (devices.size()))
                                                       : deviceName + TRANS ("waiting for file"),
                                    juce::dontSendNotification);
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

        deviceStatusLabel->setText (deviceName + (versions.isEmpty() ? juce::String() : versions.joinIntoString (", ") + " - ")
                                        + TRANS ("devices.several").replace ("%d", juce::String (devices.size())),
                                    juce::dontSendNotification);
    }
    else if (device.versionAsked)
        deviceStatusLabel->setText (deviceName + escapeControlCharacters (device.version) + " - " + TRANS ("connected"),
                                    juce::dontSendNotification);
    else
        deviceStatusLabel->setText (deviceName + TRANS ("connected"), juce::dontSendNotification);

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

void MainContentComponent::showInterruptedUpdates (const juce::Array<UpdateHistory::Entry>& updates, bool becauseAttached)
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

    setUsingNativeAlerts();
    alertFunction (juce::MessageBoxIconType::WarningIcon, TRANS ("history.interrupted.title"),
                   TRANS ("history.interrupted") + "\n\n" + lines.joinIntoString ("\n"));
}

void MainContentComponent::recordNotKept (const juce::String& why)
{
    recordProblem = why;
}

void MainContentComponent::siteRecordNotKept (const juce::String& why)
{
    siteRecordProblem = escapeControlCharacters (why);
}

juce::String MainContentComponent::withRecordProblem (const juce::String& message)
{
    auto text = message;

    if (recordProblem.isNotEmpty())
        text << "\n\n" << TRANS ("history.notKept") << " " << recordProblem;

    if (siteRecordProblem.isNotEmpty())
        text << "\n\n" << TRANS ("history.siteRecord.notKept") << " " << siteRecordProblem;

    return text;
}

void MainContentComponent::transferStarted (const UpdateSession::Device& device)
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

void MainContentComponent::flashWritingStarted (const UpdateSession::Device&, uint32_t)
{
    if (currentStep != writing)
        setStep (writing);
}

void MainContentComponent::transferProgress (const UpdateSession::Device& device, uint32_t blocksWritten, uint32_t totalBlocks)
{
    if (deviceLines.transferProgress (device, blocksWritten, totalBlocks))
        updateInfoBox();

    // With several devices the bar shows the blocks written over all of them.
    const auto batch = session.getBatchProgress();
    const auto written = batch.devices > 1 ? (double) batch.blocksWritten : (double) blocksWritten;
    const auto total = batch.devices > 1 ? (double) batch.totalBlocks : (double) totalBlocks;
    const auto percent = total > 0.0 ? written * 100.0 / total : 0.0;
    progressBarLabel->setText (juce::String::formatted ("%.1f %%", percent), juce::dontSendNotification);
}

void MainContentComponent::transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure)
{
    // The run's end decides the step (runEnded); the line follows the device at once.
    if (deviceLines.transferEnded (device, failure))
        updateInfoBox();
}

void MainContentComponent::allTransfersEnded()
{
    if (station != nullptr)
    {
        showStationStep();
        transfersOver();
    }
}

void MainContentComponent::updateRunEnded (const UpdateOutcome& outcome)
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

const UpdateOutcome::Result* MainContentComponent::resultOf (const HidDeviceEntry& device) const
{
    const auto i = dealtWith.find (device.plugKey());
    return i != dealtWith.end() ? &i->second : nullptr;
}

UpdateSession::DeviceList MainContentComponent::devicesToStart() const
{
    // After an update, Start Update is for the devices it did not write: those plugged in
    // since, and those whose transfer failed.
    UpdateSession::DeviceList devices;

    for (const auto& d : session.getMatchingDevices())
        if (const auto* result = resultOf (d.entry); result == nullptr || *result == UpdateOutcome::Result::failed)
            devices.add (d);

    return devices;
}

void MainContentComponent::resetProgressBar()
{
    // As the window opens: a whole bar in its usual colour.
    progressBarLabel->setText (TRANS ("100"), juce::dontSendNotification);
}

void MainContentComponent::transfersOver()
{
    // Said once the window may close again: the request refused meanwhile needs no answer.
    if (getCanClose())
    {
        withdrawCloseAlert();

        if (onCloseAllowed != nullptr)
            onCloseAllowed();
    }

    loadPendingFileWhenIdle();

    // A station switched on during a transfer Start Update began runs once it has ended.
    if (stationOn && station == nullptr)
        post ([] (MainContentComponent& c) { c.startStationIfReady(); });
}

void MainContentComponent::loadPendingFileWhenIdle()
{
    if (pendingFile == juce::File())
        return;

    // Loaded once the run has ended, which calls this again.
    if (session.isTransferRunning() || updateRun != nullptr)
        return;

    openFile (std::exchange (pendingFile, juce::File()));
}

void MainContentComponent::focusFirstEnabledButton()
{
    // A focused button that was disabled gave the focus to this component, and the window
    // gives it here again after an alert: once a transfer has ended it goes on to the first
    // button that can be pressed, so that Space and Enter work at once.
    if (! focusButtonAfterTransfer || ! hasKeyboardFocus (false))
        return;

    for (auto* c : juce::KeyboardFocusTraverser().getAllComponents (this))
        if (auto* button = dynamic_cast<juce::Button*> (c); button != nullptr && button->isEnabled())
        {
            button->grabKeyboardFocus();
            return;
        }
}

void MainContentComponent::focusGained (FocusChangeType)
{
    focusFirstEnabledButton();
}

bool MainContentComponent::requestClose()
{
    if (getCanClose())
        return true;

    // One is enough: the requests that come while it is on screen are refused without another.
    if (closeAlert == nullptr)
    {
        setUsingNativeAlerts();
        closeAlert = alertFunction (juce::MessageBoxIconType::WarningIcon, TRANS ("close.refused.title"), TRANS ("close.refused"));
    }

    return false;
}

void MainContentComponent::withdrawCloseAlert()
{
    // As the box's own button does: hidden at once, deleted by the modal manager soon after.
    if (auto* box = closeAlert.getComponent())
    {
        box->setVisible (false);
        box->exitModalState (0);
    }

    closeAlert = nullptr;
}

void MainContentComponent::post (std::function<void (MainContentComponent&)> action)
{
    juce::Timer::callAfterDelay (postDelayMs, [weak = weakThis, action = std::move (action)]
    {
        if (auto* component = weak.get())
            action (*component);
    });
}

//==============================================================================
void MainContentComponent::setStep (int step)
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

void MainContentComponent::showStep (int step)
{
    auto show = [this] (const char* key, bool startEnabled, bool othersEnabled, bool closeAllowed)
    {
        shownStepKey = key;
        stepLabel->setText (stepTextFor (key), juce::dontSendNotification);
        startUpdateButton->setEnabled (startEnabled);
        selectFileButton->setEnabled (othersEnabled);
        refreshButton->setEnabled (othersEnabled);
        languageButton->setEnabled (othersEnabled);
        canClose = closeAllowed;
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
            focusButtonAfterTransfer = true;
            focusFirstEnabledButton();
            post ([] (MainContentComponent& c) { c.runSuccessAction(); });
            break;

        case failed:
            currentStep = step;
            show ("step4.err", true, true, true);
            focusButtonAfterTransfer = true;
            focusFirstEnabledButton();
            showFailureAlert();
            progressBarLabel->setText ("-1", juce::dontSendNotification);
            break;

        case starting:
            focusButtonAfterTransfer = false;
            startUpdateButton->setEnabled (false);
            selectFileButton->setEnabled (false);
            refreshButton->setEnabled (false);
            languageButton->setEnabled (false);
            canClose = true;
            break;

        default:
            break;
    }
}

void MainContentComponent::showFailureAlert()
{
    setUsingNativeAlerts();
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

    alertFunction (juce::MessageBoxIconType::WarningIcon, TRANS ("step.err.alert.title"), withRecordProblem (message));
}

juce::String MainContentComponent::failureAlertMessage (HID_Write_Thread::Failure reason)
{
    return TRANS (TransferFailures::of (reason).windowTextKey);
}

void MainContentComponent::imageJudged (const UpdateAdmission::Image& image)
{
    // What Start Update's run found of the signature now (a key removed since the file was
    // chosen, the file changed) is what the alert and the info box say.
    imageSignature = image.signature;
    description = withSignature (session.getImage().getDescription());
}

void MainContentComponent::runSuccessAction()
{
    // The updated device usually restarts into its normal mode and leaves the bus.
    session.refreshDevices();
    setUsingNativeAlerts();
    alertFunction (juce::MessageBoxIconType::InfoIcon,
                   TRANS ("step.finish.alert.title"), withRecordProblem (TRANS ("step.finish.alert.comment")));
}

void MainContentComponent::setUsingNativeAlerts()
{
    getLookAndFeel().setUsingNativeAlertWindows (true);
}

//==============================================================================
bool MainContentComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    return files.size() == 1 && ! fileDialogOpen;
}

void MainContentComponent::filesDropped (const juce::StringArray& files, int, int)
{
    if (files.size() == 1)
        openFile (juce::File (files[0]));
}

//==============================================================================
std::unique_ptr<FirmwareFileDialog> MainContentComponent::chooseFileWithDialog (const juce::File& startFolder,
                                                                                std::function<void (const juce::File&)> onChosen)
{
    return std::make_unique<FirmwareFileDialog> (startFolder, std::move (onChosen));
}

juce::Component* MainContentComponent::showAlertWindow (juce::MessageBoxIconType icon, const juce::String& title,
                                                        const juce::String& message)
{
    // The box AlertWindow::showMessageBoxAsync would show, kept hold of so that it can be
    // withdrawn: made by the default look-and-feel, deleted when dismissed.
    auto* box = juce::LookAndFeel::getDefaultLookAndFeel().createAlertWindow (title, message, TRANS ("OK"), {}, {},
                                                                              icon, 1, nullptr);
    box->enterModalState (true, nullptr, true);
    return box;
}

void MainContentComponent::showMenuAsync (juce::PopupMenu& menu, const juce::PopupMenu::Options& options,
                                          std::function<void (int)> callback)
{
    menu.showMenuAsync (options, std::move (callback));
}

void MainContentComponent::selectFileClicked()
{
    // No other file is taken while a transfer runs.
    if (session.isTransferRunning() || fileDialogOpen)
        return;

    fileDialogOpen = true;
    fileDialog = fileChooserFunction (loadLastFolder(), [weak = weakThis] (const juce::File& chosen)
    {
        if (auto* component = weak.get())
            component->fileChosen (chosen);
    });
}

void MainContentComponent::fileChosen (const juce::File& chosen)
{
    // The dialog object stays until the next one or the end: it may be calling us right now.
    fileDialogOpen = false;

    if (chosen == juce::File())
        return;

    saveLastFolder (chosen.getParentDirectory());
    openFile (chosen);
}

void MainContentComponent::closeFileDialog()
{
    fileDialog = nullptr;
    fileDialogOpen = false;
}

bool MainContentComponent::openFile (const juce::File& file)
{
    if (fileDialogOpen)
        return false;

    // Nothing changes under a running transfer, nor while its run's outcome is made final:
    // the file waits for its end, and says so.
    if (session.isTransferRunning() || (updateRun != nullptr && updateRun->hasEnded()))
    {
        pendingFile = file;

        if (shownStepKey != nullptr)
            stepLabel->setText (stepTextFor (shownStepKey), juce::dontSendNotification);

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

    if (shownStepKey != nullptr)
        stepLabel->setText (stepTextFor (shownStepKey), juce::dontSendNotification);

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

            resetProgressBar();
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

UpdateAdmission::Rules MainContentComponent::currentRules() const
{
    // Read at each use: a key file added or removed counts from the next file or Start Update on.
    UpdateAdmission::Rules rules;
    rules.trustedKeys = TrustedKeys::load();
    return rules;
}

juce::String MainContentComponent::withSignature (const juce::String& imageDescription) const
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

juce::String MainContentComponent::stepTextFor (const char* key) const
{
    const auto text = TRANS (key).replace ("%d", juce::String (missingBytes)).replace ("%s", imageSignature.keyId)
                                 .replace ("%1", juce::String (lastOutcome.count (UpdateOutcome::Result::updated)))
                                 .replace ("%2", juce::String (lastOutcome.devices.size()));

    if (pendingFile == juce::File())
        return text;

    // The note stays on one line: a long name loses its middle.
    const auto note = TRANS ("file.pending");
    const auto font = stepLabel->getFont();
    const auto room = (float) (stepLabel->getWidth() - stepLabel->getBorderSize().getLeftAndRight())
                    - font.getStringWidthFloat (note.replace ("%s", {})) - 1.0f;
    return text + "\n" + note.replace ("%s", shortenedInTheMiddle (pendingFile.getFileName(), font, room));
}

void MainContentComponent::updateInfoBox()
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

    infoEditor->setTextKeepingView (lines.isEmpty() ? description
                                                    : description.isEmpty() ? lines : lines + "\n\n" + description,
                                    failureLines);
}

void MainContentComponent::startUpdateClicked()
{
    if (questionOpen || isFileRefused() || updateRun != nullptr || station != nullptr)
        return;

    setUsingNativeAlerts();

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
    UpdateBatch::Listener& listener = *this;
    updateRun = std::make_unique<UpdateBatch> (session, options, listener);
    updateRun->startWith (devices);
}

void MainContentComponent::confirmationNeeded (const UpdateSession::DeviceList&)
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
    questionFunction (TRANS (otherMaker ? "update.otherMaker.title" : "update.again.title"), sameOrNewerVersionQuestion (devices, verdicts),
                      TRANS ("update.again.yes"), TRANS ("update.again.no"),
                      [weak = weakThis, run = updateRun.get()] (bool yes)
                      {
                          if (auto* c = weak.get())
                          {
                              c->questionOpen = false;

                              // An answer about a run that another file has ended since is no answer.
                              if (c->updateRun.get() == run)
                                  c->updateRun->answer (yes);
                          }
                      });
}

juce::String MainContentComponent::sameOrNewerVersionQuestion (const UpdateSession::DeviceList& devices,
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

void MainContentComponent::askInAlertWindow (const juce::String& title, const juce::String& message, const juce::String& yesText,
                                             const juce::String& noText, std::function<void (bool)> answered)
{
    // "No" first, on Return and Escape: writing the same firmware again must be chosen.
    auto* window = new juce::AlertWindow (title, message, juce::MessageBoxIconType::QuestionIcon);
    window->addButton (noText, 0, juce::KeyPress (juce::KeyPress::returnKey), juce::KeyPress (juce::KeyPress::escapeKey));
    window->addButton (yesText, 1);
    window->enterModalState (true, juce::ModalCallbackFunction::create ([answered] (int result) { answered (result == 1); }), true);
}

void MainContentComponent::languageClicked()
{
    languageMenu.clear();
    languageMenu.getLookAndFeelLocal().fontHeight = 16;

    fillLanguageMenu();

    menuFunction (languageMenu,
                  juce::PopupMenu::Options().withTargetComponent (languageButton.get()),
                  [weak = weakThis] (int itemId)
                  {
                      if (auto* component = weak.get())
                          component->onLanguageChosen (itemId);
                  });
}

void MainContentComponent::fillLanguageMenu()
{
    languageMenu.clear();

    const auto current = languageSettings->findLanguage (languageSettings->getLanguageCode()).id;
    const bool idle = ! session.isTransferRunning();

    for (const auto& language : languageSettings->getLanguages())
        languageMenu.addItem (language.id, language.displayName, idle, language.id == current);

    languageMenu.addSeparator();
    languageMenu.addItem (stationItemId, TRANS ("station.menu"), true, stationOn);
}

void MainContentComponent::onLanguageChosen (int itemId)
{
    if (itemId <= 0)
        return;

    if (itemId == stationItemId)
    {
        setStationOn (! stationOn);
        return;
    }

    // An item that names no language chooses the fallback (first) one.
    auto chosen = languageSettings->getLanguages().getFirst();

    for (const auto& language : languageSettings->getLanguages())
        if (language.id == itemId)
            chosen = language;

    languageSettings->setLanguage (chosen.code());

    languageButton->setButtonText (languageSettings->findLanguage (languageSettings->getLanguageCode()).displayName);
    applyLanguageToButtons();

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

void MainContentComponent::applyLanguageToButtons()
{
    selectFileButton->setButtonText (TRANS ("Select File..."));
    startUpdateButton->setButtonText (TRANS ("Start Update"));
    refreshButton->setButtonText (TRANS ("fresh"));
}

//==============================================================================
void MainContentComponent::setStationOn (bool shouldBeOn)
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

void MainContentComponent::startStationIfReady()
{
    if (! stationOn || station != nullptr || updateRun != nullptr || ! session.getImage().isValid() || session.isTransferRunning()
        || isFileRefused() || currentStep == notFirmware || fileDialogOpen)
        return;

    UpdateBatch::Options options;
    options.selection.everyDevice = true;
    options.station = true;
    options.rules = currentRules();

    // Every line starts again; the count goes on from where it was.
    deviceLines.reset();
    UpdateBatch::Listener& listener = *this;
    station = std::make_unique<UpdateBatch> (session, options, listener);
    showStationStep();
    updateInfoBox();
    station->start();
}

void MainContentComponent::deviceDone (const UpdateOutcome::Device& result)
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

void MainContentComponent::runEnded (const UpdateOutcome& outcome)
{
    // Said from inside the run: it is let go afterwards.
    if (updateRun != nullptr && updateRun->hasEnded())
        post ([outcome] (MainContentComponent& c) { c.updateRunEnded (outcome); });
    else
        post ([] (MainContentComponent& c) { c.stationEnded(); });
}

void MainContentComponent::stationEnded()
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

void MainContentComponent::showStationStep()
{
    shownStepKey = "station.step";
    stepLabel->setText (stepTextFor (shownStepKey), juce::dontSendNotification);

    // The language button stays: its menu switches the station off at any time.
    const bool idle = ! session.isTransferRunning();
    startUpdateButton->setEnabled (false);
    selectFileButton->setEnabled (idle);
    refreshButton->setEnabled (idle);
    languageButton->setEnabled (true);
    canClose = true;

    // Shown again when the last transfer has ended (allTransfersEnded).
}
