#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "devices/DeviceVersionQuery.h"
#include "devices/HidDeviceScanner.h"
#include "firmware/FirmwareFile.h"
#include "firmware/HID_Write_Thread.h"
#include "inhouse/CustomMenu.h"
#include "inhouse/VynLibUSBManager.h"
#include "shell/CustomLookAndFeel.h"
#include "ui/FirmwareFileDialog.h"

#include <functional>
#include <memory>

class LanguageSettings;

//==============================================================================
/**
    Everything inside the main window: the controls through which the user chooses a
    firmware file, starts the update and picks the language, and the small update
    workflow (steps, texts, enabling, progress, alerts) that user actions, device changes
    and write-thread events drive.

    A firmware file comes from the file dialog, which leaves the window's buttons inert while
    it is open, from a file dropped on the window, or from openFile (the command line, a
    later start of the program).

    It owns the firmware file, the HID device scanner and the write thread, and deletes the
    process-wide USB hot-plug manager when it goes. Everything except usbDevicesChanged and
    hidWriteEvent runs on the message thread; those two only copy their event and post it
    to the message thread. A posted action never runs once destruction has begun.
*/
class MainContentComponent  : public juce::Component,
                              public juce::VynLibUSBManager::Listener,
                              public HID_Write_Thread::Listener,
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

    /** Lets the system sleep, deletes the controls and the hot-plug manager and stops the
        write thread (waiting up to HID_Write_Thread::stopTimeoutMs) before the firmware file goes.
    */
    ~MainContentComponent() override;

    /** False while flash is being written; the window honours a close or quit request
        only while this is true. Message thread.

        The write thread's events reach this thread later than they happen, so a running
        write thread alone also says no: it may be writing before "StepFlashWritting" has
        been handled here.
    */
    bool getCanClose() const noexcept               { return canClose && ! writeThread.isThreadRunning(); }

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

    /** One file dropped while no transfer runs and the file dialog is closed. */
    bool isInterestedInFileDrag (const juce::StringArray& files) override;

    /** Loads the dropped file through openFile. */
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    /** Any device change: posts it to the message thread (1 ms later), where changes that
        come close together lead to one device search once the bus has settled.
        Called on the message thread or on the hot-plug manager's thread.
    */
    void usbDevicesChanged (int event) override;

    /** A write-thread event: copies it and posts its handling to the message thread (1 ms
        later). Called on the write thread; touches no control.
    */
    void hidWriteEvent (const juce::String& name, const void* data, int size) override;

    //==============================================================================
    // The workflow. Message thread only.

    /** Moves to a step, except that `finished` ignores readyToStart and shows nothing else
        until it is left, and `failed` ignores chooseFile and connectDevice.
    */
    void setStep (int step);

    /** Shows a step's text, enabling and effects; unknown steps show nothing. */
    void showStep (int step);

    /** Searches for the device the firmware file is for and updates the status line and the
        step; does nothing while the write thread runs. A format-2 image's device is asked for
        its version on another thread: the status line and the step change together when the
        answer is in. Asked while that answer is awaited, it searches once more afterwards.
    */
    void refreshDevices();

    /** True while a device is being asked for its version. */
    bool isAskingDeviceVersion() const noexcept     { return runningQueryId != 0; }

    /** Finds the first attached device that passes the firmware file's device filter. */
    bool findMatchingDevice (HidDeviceEntry& entry);

    /** The message-thread half of hidWriteEvent for every event but "progress". */
    void handleWriteEvent (const juce::String& name);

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
    FirmwareFile& getFirmwareFile() noexcept             { return firmwareFile; }
    HID_Write_Thread& getWriteThread() noexcept          { return writeThread; }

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
    void refreshWhenTransferHasEnded();
    void applyLanguageToButtons();
    void setUsingNativeAlerts();

    void deviceChangeNoticed();
    void searchDevices (bool afterDeviceChange);
    void versionQueryFinished (const DeviceVersionQuery::Result& result);
    void finishVersionQuery();
    void showConnectedDevice (bool withVersion, const juce::String& version);

    struct SearchTimer  : public juce::Timer
    {
        std::function<void()> onTimer;
        void timerCallback() override       { stopTimer(); onTimer(); }
    };

    //==============================================================================
    // Cleared first in the destructor, so that actions posted before it find nobody.
    juce::WeakReference<MainContentComponent>::Master masterReference;
    friend class juce::WeakReference<MainContentComponent>;
    juce::WeakReference<MainContentComponent> weakThis;

    // The write thread reads the firmware file while it runs, so it is declared after it:
    // it is stopped (and destroyed) before the file.
    FirmwareFile firmwareFile;
    HidDeviceScanner deviceScanner;
    DeviceVersionQuery versionQuery { deviceScanner };     // ends before the scanner goes
    HID_Write_Thread writeThread;
    CustomLookAndFeel customLookAndFeel;
    juce::CustomMenu languageMenu { 0 };
    LanguageSettings* languageSettings = nullptr;
    bool canClose = true;
    juce::VynLibUSBManager* usbManager = nullptr;
    int currentStep = chooseFile;

    // Device search scheduling, message thread only.
    SearchTimer searchTimer;
    juce::uint32 firstUnsettledChange = 0;
    bool waitingForUnopenedDevice = false;
    int runningQueryId = 0;
    bool queryAfterDeviceChange = false;
    HidDeviceEntry queriedDevice;
    bool searchAgain = false, searchAgainOnlyForDeviceChanges = true;
    juce::String deferredPath;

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
