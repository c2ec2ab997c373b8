#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "firmware/UpdateSession.h"
#include "inhouse/CustomMenu.h"
#include "shell/CustomLookAndFeel.h"
#include "ui/FirmwareFileDialog.h"

#include <functional>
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
    later start of the program).

    It owns the update engine (UpdateSession), which holds the image, finds and watches the
    devices and runs the transfer. Everything runs on the message thread. A posted action
    never runs once destruction has begun.
*/
class MainContentComponent  : public juce::Component,
                              public UpdateSession::Listener,
                              public juce::Button::Listener,
                              public juce::FileDragAndDropTarget
{
public:
    /** The workflow's steps, as held in currentStep. Value 1 is never used. */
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
        starting        = 9
    };

    /** The version shown at the bottom right, after a "v". */
    static constexpr const char* applicationVersion = VYN_UPDATER_VERSION;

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

    /** The current WorkflowStep. Message thread. */
    int getCurrentStep() const noexcept             { return currentStep; }

    /** Loads a firmware file as if it had been chosen in the file dialog. Refused (false)
        while a transfer runs or the file dialog is open. Message thread.
    */
    bool openFile (const juce::File& file);

    /** True from a click on Select File until the dialog answers or is closed. */
    bool isFileDialogOpen() const noexcept          { return fileDialogOpen; }

    /** Closes the file dialog, if open, as if cancelled. The window calls this before it
        closes. Message thread.
    */
    void closeFileDialog();

    //==============================================================================
    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;

    /** Ctrl+O chooses a file and F5 refreshes, as their buttons do while enabled; Space
        presses the focused button (Enter is the button's own). Tab moves between the buttons.
    */
    bool keyPressed (const juce::KeyPress& key) override;

    /** One file dropped while no transfer runs and the file dialog is closed. */
    bool isInterestedInFileDrag (const juce::StringArray& files) override;

    /** Loads the dropped file through openFile. */
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    //==============================================================================
    // What the engine reports, on the message thread.

    /** Shows the first device with its version, or that none (or no file) is there. */
    void matchingDevicesChanged (const UpdateSession::DeviceList& devices) override;
    /** Disables every button. */
    void transferStarted (const UpdateSession::Device& device) override;
    /** Shows "step3.wait"; the window may not close from now until the end. */
    void flashWritingStarted (const UpdateSession::Device& device, uint32_t totalBlocks) override;
    /** Writes the percentage into the progress bar. */
    void transferProgress (const UpdateSession::Device& device, uint32_t blocksWritten, uint32_t totalBlocks) override;
    /** The success text and alert, or the failure alert and a red bar. */
    void transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure) override;
    void allTransfersEnded() override;
    /** Said with the transfer's final alert. */
    void recordNotKept (const juce::String& why) override;
    void siteRecordNotKept (const juce::String& why) override;

    /** Shows interrupted updates the record knows, in one alert: all of them a moment after
        the window opens, and one again when its device is attached (once per start and once
        per attachment of each).
    */
    void showInterruptedUpdates (const juce::Array<UpdateHistory::Entry>& updates, bool becauseAttached);

    /** How long after opening the window looks for interrupted updates: after its first picture. */
    static constexpr int interruptedUpdatesCheckDelayMs = 500;

    //==============================================================================
    // The workflow. Message thread only.

    /** Moves to a step, except that `finished` ignores readyToStart and shows nothing else
        until it is left, and `failed` ignores chooseFile and connectDevice.
    */
    void setStep (int step);

    /** Shows a step's text, enabling and effects; unknown steps show nothing. */
    void showStep (int step);

    /** Searches for the device the firmware file is for (UpdateSession::refreshDevices);
        the status line and the step change when the engine reports what it found.
    */
    void refreshDevices()                           { session.refreshDevices(); }

    /** True while a device is being asked for its version. */
    bool isAskingDeviceVersion() const noexcept     { return session.isAskingDeviceVersion(); }

    /** The failure alert's text for why a transfer failed, in the current language: the fix
        for a device this user may not open, a wait for a device another program is
        updating, the cable otherwise.
    */
    static juce::String failureAlertMessage (HID_Write_Thread::Failure reason);

    /** Rebuilds the language menu from the registered languages. */
    void fillLanguageMenu();

    /** A language menu choice: 0 or less (dismissed) changes nothing; otherwise the language
        is stored and installed, and every text is set again in it.
    */
    void onLanguageChosen (int itemId);

    //==============================================================================
    // Replaceable steps that need a display. Each default is the real thing.

    /** Opens the file dialog in a folder and returns it (or null when nothing needs closing).
        onChosen runs later on the message thread with the chosen file, or juce::File() when
        cancelled; destroying the returned dialog closes it without calling onChosen.
    */
    using FileChooserFunction = std::function<std::unique_ptr<FirmwareFileDialog> (const juce::File& startFolder,
                                                                                   std::function<void (const juce::File&)> onChosen)>;

    /** Shows a one-button message box; nothing waits for it. */
    using AlertFunction = std::function<void (juce::MessageBoxIconType icon,
                                              const juce::String& title,
                                              const juce::String& message)>;

    /** Shows the language menu; the callback gets the chosen item id (0 when dismissed). */
    using MenuFunction = std::function<void (juce::PopupMenu& menu,
                                             const juce::PopupMenu::Options& options,
                                             std::function<void (int)> callback)>;

    void setFileChooserFunction (FileChooserFunction f)  { fileChooserFunction = std::move (f); }
    void setAlertFunction (AlertFunction f)              { alertFunction = std::move (f); }
    void setMenuFunction (MenuFunction f)                { menuFunction = std::move (f); }

    static std::unique_ptr<FirmwareFileDialog> chooseFileWithDialog (const juce::File& startFolder,
                                                                     std::function<void (const juce::File&)> onChosen);
    static void showAlertWindow (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message);
    static void showMenuAsync (juce::PopupMenu& menu, const juce::PopupMenu::Options& options,
                               std::function<void (int)> callback);

    //==============================================================================
    // The controls, for the window's tests. Message thread only.
    juce::TextEditor& getInfoEditor() noexcept           { return *infoEditor; }
    juce::Label& getDeviceStatusLabel() noexcept         { return *deviceStatusLabel; }
    juce::Label& getVersionLabel() noexcept              { return *versionLabel; }
    juce::Label& getProgressBarLabel() noexcept          { return *progressBarLabel; }
    juce::TextButton& getSelectFileButton() noexcept     { return *selectFileButton; }
    juce::TextButton& getStartUpdateButton() noexcept    { return *startUpdateButton; }
    juce::Label& getStepLabel() noexcept                 { return *stepLabel; }
    juce::TextButton& getLanguageButton() noexcept       { return *languageButton; }
    juce::TextButton& getRefreshButton() noexcept        { return *refreshButton; }
    juce::CustomMenu& getLanguageMenu() noexcept         { return languageMenu; }
    const FirmwareFile& getFirmwareFile() const noexcept { return session.getImage(); }
    UpdateSession& getSession() noexcept                 { return session; }

private:
    //==============================================================================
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
    juce::String siteRecordProblem;     // said once per run, in the alert at a transfer's end
    juce::Array<juce::int64> interruptedUpdatesShownAtStart, interruptedUpdatesShownAttached;

    juce::OneShotTimer interruptedUpdatesCheck, firstSearch;

    // Goes before the controls it reports to are built, and after they have gone.
    UpdateSession session;

    FileChooserFunction fileChooserFunction { &MainContentComponent::chooseFileWithDialog };
    AlertFunction alertFunction { &MainContentComponent::showAlertWindow };
    MenuFunction menuFunction { &MainContentComponent::showMenuAsync };

    std::unique_ptr<FirmwareFileDialog> fileDialog;
    bool fileDialogOpen = false;

    std::unique_ptr<juce::TextEditor> infoEditor;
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
