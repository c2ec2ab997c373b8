#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "devices/HidDeviceScanner.h"
#include "firmware/FirmwareFile.h"
#include "firmware/HID_Write_Thread.h"
#include "inhouse/CustomMenu.h"
#include "inhouse/VynLibUSBManager.h"
#include "shell/CustomLookAndFeel.h"

#include <functional>
#include <memory>

class LanguageSettings;

//==============================================================================
/**
    Everything inside the main window: the controls through which the user chooses a
    firmware file, starts the update and picks the language, and the small update
    workflow (steps, texts, enabling, progress, alerts) that user actions, device changes
    and write-thread events drive.

    It owns the firmware file, the HID device scanner and the write thread, and deletes the
    process-wide USB hot-plug manager when it goes. Everything except usbDevicesChanged and
    hidWriteEvent runs on the message thread; those two only copy their event and post it
    to the message thread. A posted action never runs once destruction has begun.
*/
class MainContentComponent  : public juce::Component,
                              public juce::VynLibUSBManager::Listener,
                              public HID_Write_Thread::Listener,
                              public juce::Button::Listener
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
        write thread (waiting up to 2000 ms) before the firmware file goes.
    */
    ~MainContentComponent() override;

    /** False only while flash is being written; the window honours a close or quit request
        only while this is true. Message thread.
    */
    bool getCanClose() const noexcept               { return canClose; }

    /** The current WorkflowStep. Message thread. */
    int getCurrentStep() const noexcept             { return currentStep; }

    //==============================================================================
    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;

    /** Any device change: posts a device search to the message thread (1 ms later).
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
        step; does nothing while the write thread runs. May block for up to 500 ms while a
        format-2 image's device is asked for its version.
    */
    void refreshDevices();

    /** Finds the first attached device that passes the firmware file's device filter. */
    bool findMatchingDevice (HidDeviceEntry& entry);

    /** The message-thread half of hidWriteEvent for every event but "progress". */
    void handleWriteEvent (const juce::String& name);

    /** Rebuilds the language menu from the registered languages. */
    void fillLanguageMenu();

    /** A language menu choice: 0 or less (dismissed) changes nothing; otherwise the language
        is stored and installed, and every text is set again in it.
    */
    void onLanguageChosen (int itemId);

    //==============================================================================
    // Replaceable steps that need a display. Each default is the real thing.

    /** Asks the user for a firmware file; returns juce::File() when cancelled. */
    using FileChooserFunction = std::function<juce::File()>;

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

    static juce::File chooseFileWithDialog();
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
    void startUpdateClicked();
    void languageClicked();
    void showFailureAlert();
    void runSuccessAction();
    void refreshWhenTransferHasEnded();
    void applyLanguageToButtons();
    void setUsingNativeAlerts();

    //==============================================================================
    // Cleared first in the destructor, so that actions posted before it find nobody.
    juce::WeakReference<MainContentComponent>::Master masterReference;
    friend class juce::WeakReference<MainContentComponent>;
    juce::WeakReference<MainContentComponent> weakThis;

    // The write thread reads the firmware file while it runs, so it is declared after it:
    // it is stopped (and destroyed) before the file.
    FirmwareFile firmwareFile;
    HidDeviceScanner deviceScanner;
    HID_Write_Thread writeThread;
    CustomLookAndFeel customLookAndFeel;
    juce::CustomMenu languageMenu { 0 };
    LanguageSettings* languageSettings = nullptr;
    bool canClose = true;
    juce::VynLibUSBManager* usbManager = nullptr;
    int currentStep = chooseFile;

    FileChooserFunction fileChooserFunction { &MainContentComponent::chooseFileWithDialog };
    AlertFunction alertFunction { &MainContentComponent::showAlertWindow };
    MenuFunction menuFunction { &MainContentComponent::showMenuAsync };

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
