#include "ui/MainContentComponent.h"

#include "devices/DeviceSearch.h"
#include "inhouse/SystemSleep.h"
#include "shell/LanguageSettings.h"
#include "shell/LastFolder.h"

#include <cstring>

namespace
{
    constexpr int postDelayMs = 1;

    // One plug brings a libusb arrival and a udev "add" (plugging a keyboard, several), so a
    // search waits until no change has come for this long, but never longer than the limit.
    constexpr int deviceSettleMs = 20;
    constexpr juce::uint32 deviceSettleLimitMs = 200;

    // A device that cannot be opened right after it appeared usually waits for udev to set
    // its permissions, and udev reports it once more then; without that, it is shown anyway.
    constexpr int unopenedDeviceWaitMs = 1000;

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

    void setUpButton (juce::TextButton& button, juce::Button::Listener& listener, const juce::String& text,
                      juce::Colour buttonColour, juce::Colour textColour)
    {
        button.setButtonText (text);
        button.addListener (&listener);
        button.setColour (juce::TextButton::buttonColourId, buttonColour);
        button.setColour (juce::TextButton::textColourOffId, textColour);
    }
}

//==============================================================================
MainContentComponent::MainContentComponent (LanguageSettings& settings)
    : writeThread (&firmwareFile),
      languageSettings (&settings)
{
    weakThis = this;
    searchTimer.onTimer = [this] { searchDevices (true); };

    usbManager = juce::VynLibUSBManager::getInstance();

    if (usbManager != nullptr)
    {
        // libusb reports hot-plug events of the served devices where the platform supports it.
        for (const auto& id : DeviceSearch::servedDevices)
            usbManager->addDeviceFilter (id.vendorId, id.productId);

        usbManager->addListener (this);
    }

    writeThread.addListener (this);

    currentStep = chooseFile;

    infoEditor.reset (new juce::TextEditor ("new text editor"));
    addAndMakeVisible (infoEditor.get());
    infoEditor->setMultiLine (true, true);
    infoEditor->setReturnKeyStartsNewLine (false);
    infoEditor->setReadOnly (true);
    infoEditor->setScrollbarsShown (true);
    infoEditor->setCaretVisible (false);
    infoEditor->setPopupMenuEnabled (true);
    infoEditor->setText (juce::String());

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

    for (juce::Component* c : { (juce::Component*) startUpdateButton.get(), (juce::Component*) selectFileButton.get(),
                                (juce::Component*) refreshButton.get(), (juce::Component*) languageButton.get(),
                                (juce::Component*) progressBarLabel.get() })
        c->setLookAndFeel (&customLookAndFeel);

    versionLabel->setText ("v" + juce::String (applicationVersion), juce::dontSendNotification);

    setSize (350, 350);

    setStep (chooseFile);

    languageButton->setButtonText (languageSettings->findLanguage (languageSettings->getLanguageCode()).displayName);

    post ([] (MainContentComponent& c) { c.refreshDevices(); });

    // With no parent yet this reaches the default look-and-feel, which JUCE consults for
    // alerts that have no associated component.
    setUsingNativeAlerts();
}

MainContentComponent::~MainContentComponent()
{
    // From here on no posted action may touch the component.
    masterReference.clear();
    searchTimer.stopTimer();

    closeFileDialog();

    // An event the write thread sends from now on must reach nobody; removing the listener
    // also waits for a call in progress to return.
    writeThread.removeListener (this);

    juce::allowSystemSleep (true);

    infoEditor = nullptr;
    deviceStatusLabel = nullptr;
    versionLabel = nullptr;
    progressBarLabel = nullptr;
    selectFileButton = nullptr;
    startUpdateButton = nullptr;
    stepLabel = nullptr;
    languageButton = nullptr;
    refreshButton = nullptr;

    delete usbManager;
    usbManager = nullptr;

    // The thread reads firmwareFile while it runs.
    writeThread.stopThread (HID_Write_Thread::stopTimeoutMs);
}

//==============================================================================
void MainContentComponent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void MainContentComponent::resized()
{
    const auto w = getWidth(), h = getHeight();

    infoEditor->setBounds        (0, 32, w, h - 132);
    deviceStatusLabel->setBounds (0, 0, w, 25);
    versionLabel->setBounds      (0, h - 24, w, 25);
    progressBarLabel->setBounds  (-1, h - 100, w + 2, 5);
    selectFileButton->setBounds  (200, h - 46, 120, 33);
    startUpdateButton->setBounds (40, h - 46, 120, 33);
    stepLabel->setBounds         (0, h - 94, w, 42);
    languageButton->setBounds    (w - 78, 64, 70, 25);
    refreshButton->setBounds     (w - 78, 34, 70, 25);
}

void MainContentComponent::buttonClicked (juce::Button* button)
{
    // While the file dialog is open its answer decides what comes next.
    if (fileDialogOpen)
        return;

    if (button == selectFileButton.get())
        selectFileClicked();
    else if (button == startUpdateButton.get())
    {
        // The transfer must not open the device while it is being asked for its version.
        finishVersionQuery();
        startUpdateClicked();
    }
    else if (button == languageButton.get())
        languageClicked();
    else if (button == refreshButton.get())
        post ([] (MainContentComponent& c) { c.refreshDevices(); });
}

//==============================================================================
void MainContentComponent::usbDevicesChanged (int)
{
    post ([] (MainContentComponent& c) { c.deviceChangeNoticed(); });
}

void MainContentComponent::hidWriteEvent (const juce::String& name, const void* data, int size)
{
    if (name == HID_Write_Thread::Events::progress)
    {
        // The data lives only during this call.
        float percent = 0.0f;

        if (data == nullptr || size < (int) sizeof (percent))
            return;

        std::memcpy (&percent, data, sizeof (percent));

        post ([percent] (MainContentComponent& c)
        {
            c.progressBarLabel->setText (juce::String::formatted ("%.1f %%", (double) percent),
                                         juce::dontSendNotification);
        });
        return;
    }

    post ([name] (MainContentComponent& c) { c.handleWriteEvent (name); });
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
    if (currentStep == finished)
    {
        // The success text stays on screen while the updated device is still attached.
        if (step == readyToStart)
            return;

        currentStep = step;
        return;
    }

    if (currentStep == failed && (step == chooseFile || step == connectDevice))
        return;

    currentStep = step;
    showStep (step);
}

void MainContentComponent::showStep (int step)
{
    auto show = [this] (const char* key, bool startEnabled, bool othersEnabled, bool closeAllowed)
    {
        stepLabel->setText (TRANS (key), juce::dontSendNotification);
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
        case connectDevice:  currentStep = step; show ("step2",      false, true,  true);  break;
        case readyToStart:   currentStep = step; show ("step3",      true,  true,  true);  break;
        case writing:        currentStep = step; show ("step3.wait", false, false, false); break;

        case finished:
            currentStep = step;
            show ("step4.ok", false, true, true);
            post ([] (MainContentComponent& c) { c.runSuccessAction(); });
            break;

        case failed:
            currentStep = step;
            show ("step4.err", true, true, true);
            showFailureAlert();
            progressBarLabel->setText ("-1", juce::dontSendNotification);
            break;

        case starting:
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
    // The thread has set the reason before it sent "StepUpdateFail".
    alertFunction (juce::MessageBoxIconType::WarningIcon,
                   TRANS ("step.err.alert.title"), failureAlertMessage (writeThread.getLastFailure()));
}

juce::String MainContentComponent::failureAlertMessage (HID_Write_Thread::Failure reason)
{
    switch (reason)
    {
        case HID_Write_Thread::Failure::noPermission:   return TRANS ("step.err.alert.noPermission");
        case HID_Write_Thread::Failure::deviceBusy:     return TRANS ("step.err.alert.deviceBusy");
        case HID_Write_Thread::Failure::none:
        case HID_Write_Thread::Failure::cannotOpen:
        case HID_Write_Thread::Failure::imageRefused:
        case HID_Write_Thread::Failure::readFailed:
        case HID_Write_Thread::Failure::writeFailed:
        case HID_Write_Thread::Failure::stopped:
        default:                                        return TRANS ("step.err.alert.comment");
    }
}

void MainContentComponent::runSuccessAction()
{
    refreshWhenTransferHasEnded();
    setUsingNativeAlerts();
    alertFunction (juce::MessageBoxIconType::InfoIcon,
                   TRANS ("step.finish.alert.title"), TRANS ("step.finish.alert.comment"));
}

void MainContentComponent::refreshWhenTransferHasEnded()
{
    // "StepUpdateFinish" is the write thread's last event, but the thread takes a moment
    // more to end, and a search is skipped while it runs.
    if (writeThread.isThreadRunning())
    {
        post ([] (MainContentComponent& c) { c.refreshWhenTransferHasEnded(); });
        return;
    }

    refreshDevices();
}

void MainContentComponent::setUsingNativeAlerts()
{
    getLookAndFeel().setUsingNativeAlertWindows (true);
}

//==============================================================================
void MainContentComponent::refreshDevices()
{
    searchDevices (false);
}

void MainContentComponent::deviceChangeNoticed()
{
    if (isAskingDeviceVersion())
    {
        searchAgain = true;
        return;
    }

    const auto now = juce::Time::getMillisecondCounter();

    if (! searchTimer.isTimerRunning() || waitingForUnopenedDevice)
        firstUnsettledChange = now;

    waitingForUnopenedDevice = false;

    if (now - firstUnsettledChange < deviceSettleLimitMs)
        searchTimer.startTimer (deviceSettleMs);
}

void MainContentComponent::searchDevices (bool afterDeviceChange)
{
    if (writeThread.isThreadRunning())
        return;

    if (isAskingDeviceVersion())
    {
        searchAgain = true;
        searchAgainOnlyForDeviceChanges = searchAgainOnlyForDeviceChanges && afterDeviceChange;
        return;
    }

    // This search sees every change so far.
    searchTimer.stopTimer();
    waitingForUnopenedDevice = false;

    HidDeviceEntry entry;

    if (! findMatchingDevice (entry))
    {
        deferredPath.clear();
        deviceStatusLabel->setText (TRANS ("(no device found)"), juce::dontSendNotification);
        setStep (connectDevice);
        return;
    }

    if (firmwareFile.isValid())
    {
        queriedDevice = entry;

        if (firmwareFile.hasFormatVersion (2))
        {
            queryAfterDeviceChange = afterDeviceChange;
            runningQueryId = versionQuery.start (entry.path, [weak = weakThis] (const DeviceVersionQuery::Result& result)
            {
                juce::Timer::callAfterDelay (postDelayMs, [weak, result]
                {
                    if (auto* component = weak.get())
                        component->versionQueryFinished (result);
                });
            });

            // Without a thread of its own the device is asked here, as it has to be answered.
            if (runningQueryId == 0)
                showConnectedDevice (true, deviceScanner.readDeviceVersion (entry.path.toRawUTF8()));

            return;
        }

        showConnectedDevice (false, {});
        return;
    }

    const auto deviceName = entry.manufacturer + " - " + entry.product + " - ";
    deviceStatusLabel->setText (deviceName + TRANS ("waiting for file"), juce::dontSendNotification);
}

void MainContentComponent::versionQueryFinished (const DeviceVersionQuery::Result& result)
{
    // A result that finishVersionQuery has shown already.
    if (result.id != runningQueryId)
        return;

    runningQueryId = 0;

    if (searchAgain)
    {
        // Something changed while the device was asked: the answer may be about a device
        // that has gone or a file that is no longer chosen.
        const bool onlyForDeviceChanges = searchAgainOnlyForDeviceChanges;
        searchAgain = false;
        searchAgainOnlyForDeviceChanges = true;
        searchDevices (onlyForDeviceChanges);
        return;
    }

    if (writeThread.isThreadRunning())
        return;

    if (! result.opened && queryAfterDeviceChange && deferredPath != result.path)
    {
        deferredPath = result.path;
        waitingForUnopenedDevice = true;
        searchTimer.startTimer (unopenedDeviceWaitMs);
        return;
    }

    // No answer may mean that the device has just gone; it is shown only while it is there.
    if (result.version.isEmpty())
    {
        HidDeviceEntry entry;

        if (! findMatchingDevice (entry) || entry.path != result.path)
        {
            searchDevices (queryAfterDeviceChange);
            return;
        }
    }

    deferredPath = result.opened ? juce::String() : result.path;
    showConnectedDevice (true, result.version);
}

void MainContentComponent::finishVersionQuery()
{
    // As if the answer had come first: it is shown (or searched again) before going on.
    // The search again may ask once more; its own answer is waited for too.
    while (isAskingDeviceVersion())
    {
        versionQuery.waitUntilFinished();
        versionQueryFinished (versionQuery.getLastResult());
    }
}

void MainContentComponent::showConnectedDevice (bool withVersion, const juce::String& version)
{
    const auto deviceName = queriedDevice.manufacturer + " - " + queriedDevice.product + " - ";

    if (withVersion)
        deviceStatusLabel->setText (deviceName + version + " - " + TRANS ("connected"), juce::dontSendNotification);
    else
        deviceStatusLabel->setText (deviceName + TRANS ("connected"), juce::dontSendNotification);

    setStep (readyToStart);
}

bool MainContentComponent::findMatchingDevice (HidDeviceEntry& entry)
{
    // A file object that never loaded a file, or whose last parse failed, has an all-zero
    // header: the default ids with no name conditions.
    return DeviceSearch::findMatchingDevice (deviceScanner, firmwareFile.getHeader(), entry);
}

void MainContentComponent::handleWriteEvent (const juce::String& name)
{
    if (name == HID_Write_Thread::Events::start)              setStep (starting);
    else if (name == HID_Write_Thread::Events::flashWriting)       setStep (writing);
    else if (name == HID_Write_Thread::Events::fail)          setStep (failed);
    else if (name == HID_Write_Thread::Events::waitToFinish)  currentStep = waitingToFinish;
    else if (name == HID_Write_Thread::Events::finish)        setStep (finished);
}

bool MainContentComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    return files.size() == 1 && ! fileDialogOpen && ! writeThread.isThreadRunning();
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

void MainContentComponent::showAlertWindow (juce::MessageBoxIconType icon, const juce::String& title,
                                            const juce::String& message)
{
    juce::AlertWindow::showMessageBoxAsync (icon, title, message, juce::String(), nullptr, nullptr);
}

void MainContentComponent::showMenuAsync (juce::PopupMenu& menu, const juce::PopupMenu::Options& options,
                                          std::function<void (int)> callback)
{
    menu.showMenuAsync (options, std::move (callback));
}

void MainContentComponent::selectFileClicked()
{
    // The write thread reads the file's stream until it ends; reloading it meanwhile would
    // send the device the wrong bytes.
    if (writeThread.isThreadRunning() || fileDialogOpen)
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
    if (writeThread.isThreadRunning() || fileDialogOpen)
        return false;

    if (firmwareFile.load (file.getFullPathName()))
        refreshDevices();
    else
        setStep (notFirmware);

    infoEditor->setText (firmwareFile.getDescription(), true);
    return true;
}

void MainContentComponent::startUpdateClicked()
{
    setUsingNativeAlerts();

    if (! firmwareFile.isValid())
        return;

    // Before any search: hidapi must not be called here while the write thread uses it.
    if (writeThread.isThreadRunning())
        return;

    HidDeviceEntry entry;

    if (! findMatchingDevice (entry))
        return;

    writeThread.setDevicePath (entry.path);
    writeThread.startUpdate();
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

    for (const auto& language : languageSettings->getLanguages())
        languageMenu.addItem (language.id, language.displayName, true, false);
}

void MainContentComponent::onLanguageChosen (int itemId)
{
    if (itemId <= 0)
        return;

    const juce::String code = itemId == 2 ? "zh-CN"
                            : itemId == 3 ? "zh-TW"
                                          : "en";

    languageSettings->setLanguage (code);

    languageButton->setButtonText (languageSettings->findLanguage (languageSettings->getLanguageCode()).displayName);
    applyLanguageToButtons();

    showStep (currentStep);

    // Re-parsing replaces the stream the write thread reads the payload from. It comes
    // before the search, so that the device is looked for with what the file says now.
    const bool wasValid = firmwareFile.isValid();
    bool stillAnImage = true;

    if (! writeThread.isThreadRunning())
    {
        stillAnImage = firmwareFile.parse();
        infoEditor->setText (firmwareFile.getDescription(), true);
    }

    refreshDevices();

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
