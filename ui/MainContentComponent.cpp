#include "ui/MainContentComponent.h"

#include "shell/LanguageSettings.h"
#include "shell/LastFolder.h"

#include <utility>

namespace
{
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
MainContentComponent::MainContentComponent (LanguageSettings& settings, DisplaySteps displaySteps)
    : languageSettings (&settings),
      fileChooserFunction (displaySteps.chooseFile != nullptr ? std::move (displaySteps.chooseFile) : &MainContentComponent::chooseFileWithDialog),
      alertFunction (displaySteps.showAlert != nullptr ? std::move (displaySteps.showAlert) : &MainContentComponent::showAlertWindow),
      questionFunction (displaySteps.askQuestion != nullptr ? std::move (displaySteps.askQuestion) : &MainContentComponent::askInAlertWindow),
      menuFunction (displaySteps.showMenu != nullptr ? std::move (displaySteps.showMenu) : &MainContentComponent::showMenuAsync)
{
    weakThis = this;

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

    // The workflow starts at its first step, which it does not announce.
    stepShown (workflow.getShownStep());

    languageButton->setButtonText (languageSettings->findLanguage (languageSettings->getLanguageCode()).displayName);

    // With no parent yet this reaches the default look-and-feel, which JUCE consults for
    // alerts that have no associated component.
    setUsingNativeAlerts();
}

MainContentComponent::~MainContentComponent()
{
    // From here on no callback of a dialog or a menu may touch the component.
    masterReference.clear();

    closeFileDialog();
    withdrawCloseAlert();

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
    showStepText();
}

void MainContentComponent::buttonClicked (juce::Button* button)
{
    // While the file dialog is open its answer decides what comes next.
    if (workflow.isChoosingFile())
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
        workflow.refreshDevicesSoon();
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
void MainContentComponent::stepShown (const UpdateWorkflow::StepView& step)
{
    showStepText();
    startUpdateButton->setEnabled (step.startEnabled);
    selectFileButton->setEnabled (step.selectFileEnabled);
    refreshButton->setEnabled (step.refreshEnabled);
    languageButton->setEnabled (step.languageEnabled);
}

void MainContentComponent::stepTextChanged()
{
    showStepText();
}

void MainContentComponent::showStepText()
{
    stepLabel->setText (stepText(), juce::dontSendNotification);
}

juce::String MainContentComponent::stepText() const
{
    const auto text = workflow.getStepText();
    const auto& pendingFile = workflow.getPendingFile();

    if (pendingFile == juce::File())
        return text;

    // The note stays on one line: a long name loses its middle.
    const auto note = TRANS ("file.pending");
    const auto font = stepLabel->getFont();
    const auto room = (float) (stepLabel->getWidth() - stepLabel->getBorderSize().getLeftAndRight())
                    - font.getStringWidthFloat (note.replace ("%s", {})) - 1.0f;
    return text + "\n" + note.replace ("%s", shortenedInTheMiddle (pendingFile.getFileName(), font, room));
}

void MainContentComponent::transferStarting()
{
    focusButtonAfterTransfer = false;
}

void MainContentComponent::resultShown()
{
    focusButtonAfterTransfer = true;
    focusFirstEnabledButton();
}

void MainContentComponent::statusChanged (const juce::String& statusLine)
{
    deviceStatusLabel->setText (statusLine, juce::dontSendNotification);
}

void MainContentComponent::infoChanged (const juce::String& text, const juce::Array<int>& failureLines)
{
    infoEditor->setTextKeepingView (text, failureLines);
}

void MainContentComponent::progressChanged (const UpdateWorkflow::Progress& progress)
{
    using Kind = UpdateWorkflow::Progress::Kind;

    // CustomLookAndFeel draws the number as a bar: "100" a whole one, "-1" a whole red one.
    progressBarLabel->setText (progress.kind == Kind::whole   ? TRANS ("100")
                               : progress.kind == Kind::failed ? juce::String ("-1")
                                                               : juce::String::formatted ("%.1f %%", progress.percent),
                               juce::dontSendNotification);
}

void MainContentComponent::alertNeeded (const UpdateWorkflow::Alert& alert)
{
    setUsingNativeAlerts();
    alertFunction (alert.kind == UpdateWorkflow::Alert::Kind::information ? juce::MessageBoxIconType::InfoIcon
                                                                          : juce::MessageBoxIconType::WarningIcon,
                   alert.title, alert.message);
}

void MainContentComponent::questionNeeded (const UpdateWorkflow::Question& question, std::function<void (bool)> answer)
{
    questionFunction (question.title, question.message, question.yesText, question.noText, std::move (answer));
}

void MainContentComponent::closeAllowed()
{
    withdrawCloseAlert();

    if (onCloseAllowed != nullptr)
        onCloseAllowed();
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

void MainContentComponent::setUsingNativeAlerts()
{
    getLookAndFeel().setUsingNativeAlertWindows (true);
}

//==============================================================================
bool MainContentComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    return files.size() == 1 && ! workflow.isChoosingFile();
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

void MainContentComponent::askInAlertWindow (const juce::String& title, const juce::String& message, const juce::String& yesText,
                                             const juce::String& noText, std::function<void (bool)> answered)
{
    // "No" first, on Return and Escape: writing the same firmware again must be chosen.
    auto* window = new juce::AlertWindow (title, message, juce::MessageBoxIconType::QuestionIcon);
    window->addButton (noText, 0, juce::KeyPress (juce::KeyPress::returnKey), juce::KeyPress (juce::KeyPress::escapeKey));
    window->addButton (yesText, 1);
    window->enterModalState (true, juce::ModalCallbackFunction::create ([answered] (int result) { answered (result == 1); }), true);
}

//==============================================================================
void MainContentComponent::selectFileClicked()
{
    // No other file is taken while a transfer runs.
    if (workflow.isTransferRunning() || workflow.isChoosingFile())
        return;

    workflow.setChoosingFile (true);
    fileDialog = fileChooserFunction (loadLastFolder(), [weak = weakThis] (const juce::File& chosen)
    {
        if (auto* component = weak.get())
            component->fileChosen (chosen);
    });
}

void MainContentComponent::fileChosen (const juce::File& chosen)
{
    // The dialog object stays until the next one or the end: it may be calling us right now.
    workflow.setChoosingFile (false);

    if (chosen == juce::File())
        return;

    saveLastFolder (chosen.getParentDirectory());
    openFile (chosen);
}

void MainContentComponent::closeFileDialog()
{
    fileDialog = nullptr;
    workflow.setChoosingFile (false);
}

bool MainContentComponent::openFile (const juce::File& file)
{
    return workflow.openFile (file);
}

void MainContentComponent::startUpdateClicked()
{
    setUsingNativeAlerts();
    workflow.startUpdate();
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
    const bool idle = ! workflow.isTransferRunning();

    for (const auto& language : languageSettings->getLanguages())
        languageMenu.addItem (language.id, language.displayName, idle, language.id == current);

    languageMenu.addSeparator();
    languageMenu.addItem (stationItemId, TRANS ("station.menu"), true, workflow.isStationOn());
}

void MainContentComponent::onLanguageChosen (int itemId)
{
    if (itemId <= 0)
        return;

    if (itemId == stationItemId)
    {
        workflow.setStationOn (! workflow.isStationOn());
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

    workflow.languageChanged();
}

void MainContentComponent::applyLanguageToButtons()
{
    selectFileButton->setButtonText (TRANS ("Select File..."));
    startUpdateButton->setButtonText (TRANS ("Start Update"));
    refreshButton->setButtonText (TRANS ("fresh"));
}
