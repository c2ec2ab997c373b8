#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/StationTally.h"
#include "engine/UpdateBatch.h"
#include "platform/OneShotTimer.h"
#include "engine/UpdateSession.h"
#include "inhouse/CustomMenu.h"
#include "shell/CustomLookAndFeel.h"
#include "ui/DeviceLines.h"
#include "ui/FirmwareFileDialog.h"
#include "ui/NotesEditor.h"

#include <functional>
#include <map>
#include <memory>

class LanguageSettings;

//==============================================================================
/**
    Everything inside the main window: the controls through which the user chooses a
    firmware file, starts the update and picks the language, and the small update
    workflow (steps, texts, enabling, progress, alerts) that user actions and what the update
    engine reports drive.

    A firmware file comes from the file dialog, which leaves the window's buttons inert while
    it is open, from a file dropped on the window, or from openFile (the command line, a
    later start of the program). One handed over while a transfer runs is kept, said in the
    step text, and loaded when the transfer has ended.

    With several devices attached the info box lists them, one line each (DeviceLines), as
    the engine reports their searches and transfers, above the image's description.

    The station, switched in the language menu and kept in the settings folder, hands the
    devices to the engine's station (UpdateBatch): while it is on and the image is valid,
    each device is written as the engine decides, and the info box lists every device with
    a count of those updated and failed since it was switched on, without an alert per
    device. Switched off, it starts nothing new and lets running transfers end.

    It owns the update engine (UpdateSession), which holds the image, finds and watches the
    devices and runs the transfer. Everything runs on the message thread. A posted action
    never runs once destruction has begun.
*/
class MainContentComponent  : public juce::Component,
                              private UpdateSession::Listener,
                              public juce::Button::Listener,
                              public juce::FileDragAndDropTarget,
                              private UpdateBatch::Listener
{
public:
    /** The workflow's steps, as held in currentStep. Value 1 is never used, and
        waitingToFinish is never reached: this program's transfers never send the
        wait-to-finish event ("StepUpdateWaitToFinish") that would lead to it.
    */
    enum WorkflowStep
    {
        chooseFile      = 0,
        notFirmware     = 2,
        connectDevice   = 3,
        readyToStart    = 4,
        writing         = 5,
        waitingToFinish = 6,
        finished        = 7,
        failed          = 8,
        starting        = 9,
        incompleteFile  = 10,   // the chosen file ends inside its firmware: refused
        signatureRefused = 11   // trusted keys are configured and the chosen file is not signed by one: refused
    };

    /** Builds every control in the current language and posts the first device search.
        The settings must outlive the component. Message thread only.
    */
    explicit MainContentComponent (LanguageSettings& settings);

    /** Closes the file dialog and deletes the controls, then the engine, which stops a
        running transfer (waiting up to HID_Write_Thread::stopTimeoutMs), deletes the hot-plug
        manager and lets the system sleep.
    */
    ~MainContentComponent() override;

    /** False while flash is being written; the window honours a close or quit request
        only while this is true. Message thread.

        The write thread's events reach this thread later than they happen, so a running
        write thread alone also says no: it may be writing before "StepFlashWritting" has
        been handled here.
    */
    bool getCanClose() const noexcept               { return canClose && ! session.isTransferRunning(); }

    /** Loads a firmware file as if it had been chosen in the file dialog. While a transfer
        runs the file is kept instead (the last one handed over wins), the step text says it
        will be loaded, and it is loaded once every write thread has ended. Refused (false)
        while the file dialog is open. Message thread.
    */
    bool openFile (const juce::File& file);

    /** A request to close the window (its close button, the window manager's close request)
        or to quit: true while the window may close (getCanClose()); otherwise an alert in the
        current language says that the update is running, that closing now could leave the
        device unusable and that the window can be closed once it has ended, and the request
        is refused (false). One such alert at a time: a request while it is on screen shows no
        other, and it is withdrawn when the window may close again. Message thread.
    */
    bool requestClose();

    /** Called on the message thread each time the transfers have ended and the window may
        close again (getCanClose() is true then); nothing is called for a request refused
        meanwhile. The window that can no longer be seen ends the program from here.
    */
    std::function<void()> onCloseAllowed;

    //==============================================================================
    /** @internal */
    void paint (juce::Graphics& g) override;
    /** @internal */
    void resized() override;
    /** @internal */
    void buttonClicked (juce::Button* button) override;

    /** Ctrl+O chooses a file and F5 refreshes, as their buttons do while enabled; Space
        presses the focused button (Enter is the button's own). Tab moves between the buttons
        and the info box, which scrolls with the arrows, Page Up/Down, Home and End.
    */
    bool keyPressed (const juce::KeyPress& key) override;

    /** One file dropped while the file dialog is closed (during a transfer it waits for the
        transfer's end, as openFile says).
    */
    bool isInterestedInFileDrag (const juce::StringArray& files) override;

    /** Loads the dropped file through openFile. */
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    /** After a transfer has ended, the focus this component gets (from a button disabled
        meanwhile, or from the window after an alert) goes on to the first enabled button.
    */
    void focusGained (FocusChangeType cause) override;

    //==============================================================================
    // The workflow. Message thread only.

    /** Moves to a step, except that `finished` shows nothing else until it is left, and
        `failed` ignores chooseFile and connectDevice. Whether a search's devices lead to
        readyToStart after an update is the search's to say (matchingDevicesChanged).
    */
    void setStep (int step);

    /** Shows a step's text, enabling and effects; unknown steps show nothing. */
    void showStep (int step);

    /** Searches for the device the firmware file is for (UpdateSession::refreshDevices);
        the status line and the step change when the engine reports what it found.
    */
    void refreshDevices()                           { session.refreshDevices(); }

    /** Rebuilds the language menu from the registered languages, the current one ticked,
        then the station's item, ticked while it is on. The languages cannot be chosen while
        a transfer runs.
    */
    void fillLanguageMenu();

    /** A language menu choice: 0 or less (dismissed) changes nothing; stationItemId switches
        the station; otherwise the language is stored and installed, and every text is set
        again in it.
    */
    void onLanguageChosen (int itemId);

    /** The item id of the station's switch in the language menu. */
    static constexpr int stationItemId = 100;

private:
    //==============================================================================
    // The window's tests look at the workflow's state and replace the steps that need a
    // display through this; they find the controls by their component IDs.
    friend struct MainContentComponentTestAccess;

    //==============================================================================
    // What the engine reports, on the message thread.

    /** Shows the first device with its version, or that none (or no file) is there; with
        several, their lines in the info box.
    */
    void matchingDevicesChanged (const UpdateSession::DeviceList& devices) override;
    /** Disables every button but, at a station, the language button (its menu switches the
        station off).
    */
    void transferStarted (const UpdateSession::Device& device) override;
    /** Shows "step3.wait"; the window may not close from now until the end. */
    void flashWritingStarted (const UpdateSession::Device& device, uint32_t totalBlocks) override;
    /** Writes the percentage into the progress bar, and the device's into its line. */
    void transferProgress (const UpdateSession::Device& device, uint32_t blocksWritten, uint32_t totalBlocks) override;
    /** The device's line says done or failed. The step, the success or failure alert and
        the red bar follow the end of the run that wrote it (updateRunEnded), after which the
        keyboard focus goes to the first enabled button and a file handed over meanwhile is
        loaded; at a station, its step.
    */
    void transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure) override;
    void allTransfersEnded() override;
    /** Said with the transfer's final alert. */
    void recordNotKept (const juce::String& why) override;
    void siteRecordNotKept (const juce::String& why) override;

    /** Shows interrupted updates the record knows, in one alert: all of them a moment after
        the window opens, and one again when its device is attached: once per start, and once
        per attachment of each device (a device attached at start and told about then is not
        told again until it has left). Times are local, with their zone.
    */
    void showInterruptedUpdates (const juce::Array<UpdateHistory::Entry>& updates, bool becauseAttached);

    /** How long after opening the window looks for interrupted updates: after its first picture. */
    static constexpr int interruptedUpdatesCheckDelayMs = 500;

    //==============================================================================
    // The station. Message thread only.

    /** Switches the station and keeps the choice in the settings folder. On, the counts
        start from zero and the engine's station runs whenever the image is valid; off, it
        is asked to stop: nothing new starts, and running transfers end.
    */
    void setStationOn (bool shouldBeOn);

    //==============================================================================
    // Replaceable steps that need a display. Each default is the real thing; the window's
    // tests put stand-ins in their place (MainContentComponentTestAccess).

    /** Opens the file dialog in a folder and returns it (or null when nothing needs closing).
        onChosen runs later on the message thread with the chosen file, or juce::File() when
        cancelled; destroying the returned dialog closes it without calling onChosen.
    */
    using FileChooserFunction = std::function<std::unique_ptr<FirmwareFileDialog> (const juce::File& startFolder,
                                                                                   std::function<void (const juce::File&)> onChosen)>;

    /** Shows a one-button message box; nothing waits for it. Returns the box while it is on
        screen, a modal component that deletes itself once dismissed (exitModalState withdraws
        it), or nullptr when there is no box to follow.
    */
    using AlertFunction = std::function<juce::Component* (juce::MessageBoxIconType icon,
                                                          const juce::String& title,
                                                          const juce::String& message)>;

    /** Shows the language menu; the callback gets the chosen item id (0 when dismissed). */
    using MenuFunction = std::function<void (juce::PopupMenu& menu,
                                             const juce::PopupMenu::Options& options,
                                             std::function<void (int)> callback)>;

    /** Asks a yes/no question whose default (Return, Escape) is no; the callback gets the
        answer on the message thread.
    */
    using QuestionFunction = std::function<void (const juce::String& title, const juce::String& message,
                                                 const juce::String& yesText, const juce::String& noText,
                                                 std::function<void (bool)> answered)>;

    static std::unique_ptr<FirmwareFileDialog> chooseFileWithDialog (const juce::File& startFolder,
                                                                     std::function<void (const juce::File&)> onChosen);
    static juce::Component* showAlertWindow (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message);
    static void askInAlertWindow (const juce::String& title, const juce::String& message, const juce::String& yesText,
                                  const juce::String& noText, std::function<void (bool)> answered);

    /** The question Start Update asks before writing devices that already run the image's
        version or a newer one (UpdateAdmission), in the current language; empty when every
        device is to be written.
    */
    juce::String sameOrNewerVersionQuestion (const UpdateSession::DeviceList& devices,
                                             const juce::Array<UpdateAdmission::DeviceVerdict>& verdicts) const;
    static void showMenuAsync (juce::PopupMenu& menu, const juce::PopupMenu::Options& options,
                               std::function<void (int)> callback);

    //==============================================================================
    /** The width on the right of the info box that the Refresh and language buttons take. */
    static constexpr int buttonColumnWidth = 82;

    /** The version shown at the bottom right, after a "v". */
    static constexpr const char* applicationVersion = VYN_UPDATER_VERSION;

    /** Closes the file dialog, if open, as if cancelled; the destructor begins with it. */
    void closeFileDialog();

    /** The failure alert's text for why a transfer failed, in the current language: the fix
        for a device this user may not open, a wait for a device another program is
        updating, the cable otherwise.
    */
    static juce::String failureAlertMessage (HID_Write_Thread::Failure reason);

    /** Runs the action on the message thread about 1 ms from now, unless the component's
        destruction has begun by then. Safe to call from any thread.
    */
    void post (std::function<void (MainContentComponent&)> action);

    void selectFileClicked();
    void fileChosen (const juce::File& chosen);
    void startUpdateClicked();
    void languageClicked();
    void showFailureAlert();
    void runSuccessAction();
    juce::String withRecordProblem (const juce::String& message);
    void applyLanguageToButtons();
    void setUsingNativeAlerts();
    void updateInfoBox();
    juce::String stepTextFor (const char* key) const;
    UpdateAdmission::Rules currentRules() const;
    juce::String withSignature (const juce::String& imageDescription) const;
    bool isFileRefused() const noexcept     { return currentStep == incompleteFile || currentStep == signatureRefused; }
    void transfersOver();
    const UpdateOutcome::Result* resultOf (const HidDeviceEntry& device) const;
    UpdateSession::DeviceList devicesToStart() const;
    void resetProgressBar();
    void withdrawCloseAlert();
    void loadPendingFileWhenIdle();
    void focusFirstEnabledButton();
    void startStationIfReady();
    void stationEnded();
    void showStationStep();

    // What the engine's runs report (Start Update's and the station's), on the message thread.
    void confirmationNeeded (const UpdateSession::DeviceList& devices) override;
    void deviceDone (const UpdateOutcome::Device& result) override;
    void runEnded (const UpdateOutcome& outcome) override;
    void updateRunEnded (const UpdateOutcome& outcome);
    void imageJudged (const UpdateAdmission::Image& image) override;

    //==============================================================================
    // Cleared first in the destructor, so that actions posted before it find nobody.
    juce::WeakReference<MainContentComponent>::Master masterReference;
    friend class juce::WeakReference<MainContentComponent>;
    juce::WeakReference<MainContentComponent> weakThis;

    CustomLookAndFeel customLookAndFeel;
    juce::CustomMenu languageMenu { 0 };
    LanguageSettings* languageSettings = nullptr;
    bool canClose = true;
    int currentStep = chooseFile;
    HID_Write_Thread::Failure lastFailure = HID_Write_Thread::Failure::none;
    juce::String recordProblem;
    juce::Array<juce::int64> interruptedUpdatesShownAtStart;   // record ids
    juce::StringArray devicesToldAbout;       // identities told about in their current attachment
    juce::String siteRecordProblem;     // said once per run, in the alert at a transfer's end

    OneShotTimer interruptedUpdatesCheck, firstSearch;
    UpdateOutcome lastOutcome;              // of the last Start Update
    std::map<juce::String, UpdateOutcome::Result> dealtWith;  // by plug key: what Start Update's runs of this file did
                                                               // with each device that has stayed attached since

    DeviceLines deviceLines;
    juce::String description;                // the image's, as the info box shows it below the lines
    ImageSignature imageSignature;           // the chosen image's, as the engine last judged it (notChecked without trusted keys)
    juce::File pendingFile;                  // handed over during a transfer; juce::File() when none
    const char* shownStepKey = nullptr;      // the text key of the step on screen
    bool focusButtonAfterTransfer = false;   // from a transfer's end to the next: focus coming here goes on to a button

    // Goes before the controls it reports to are built, and after they have gone.
    UpdateSession session;

    // The engine's runs, Start Update's and the station, while they run; over the session, so
    // they go first.
    std::unique_ptr<UpdateBatch> updateRun, station;
    bool stationOn = false;                  // switched on; it may wait for a valid image
    StationTally stationTally;               // since the station was switched on

    FileChooserFunction fileChooserFunction { &MainContentComponent::chooseFileWithDialog };
    AlertFunction alertFunction { &MainContentComponent::showAlertWindow };
    juce::Component::SafePointer<juce::Component> closeAlert;   // the close request's alert, while on screen
    QuestionFunction questionFunction { &MainContentComponent::askInAlertWindow };
    juce::int64 missingBytes = 0;            // of the chosen file, while it is refused as incomplete
    bool questionOpen = false;
    MenuFunction menuFunction { &MainContentComponent::showMenuAsync };

    std::unique_ptr<FirmwareFileDialog> fileDialog;
    bool fileDialogOpen = false;             // from a click on Select File until the dialog answers or is closed

    std::unique_ptr<NotesEditor> infoEditor;
    std::unique_ptr<juce::Label> deviceStatusLabel;
    std::unique_ptr<juce::Label> versionLabel;
    std::unique_ptr<juce::Label> progressBarLabel;
    std::unique_ptr<juce::TextButton> selectFileButton;
    std::unique_ptr<juce::TextButton> startUpdateButton;
    std::unique_ptr<juce::Label> stepLabel;
    std::unique_ptr<juce::TextButton> languageButton;
    std::unique_ptr<juce::TextButton> refreshButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainContentComponent)
};
