#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "inhouse/CustomMenu.h"
#include "shell/CustomLookAndFeel.h"
#include "ui/FirmwareFileDialog.h"
#include "ui/NotesEditor.h"
#include "ui/UpdateWorkflow.h"

#include <functional>
#include <memory>

class LanguageSettings;

//==============================================================================
/**
    Everything inside the main window: the controls through which the user chooses a
    firmware file, starts the update and picks the language, their layout, the texts, the
    dialogs and the keyboard. What the window shows and allows (the steps, the status line,
    the info box, the progress bar, the alerts and the question) is the update workflow's
    (UpdateWorkflow): this draws what it says and answers its questions with dialogs.

    A firmware file comes from the file dialog, which leaves the window's buttons inert while
    it is open, from a file dropped on the window, or from openFile (the command line, a
    later start of the program). One handed over while a transfer runs is kept, said in the
    step text, and loaded when the transfer has ended.

    The station is switched in the language menu (UpdateWorkflow::setStationOn); while it
    is on, the language button stays enabled so that it can be switched off at any time.

    Each control has its member's name as component ID ("startUpdateButton", "stepLabel",
    ...), by which code outside finds it. Everything runs on the message thread. A posted
    action never runs once destruction has begun.
*/
class MainContentComponent  : public juce::Component,
                              public juce::Button::Listener,
                              public juce::FileDragAndDropTarget,
                              private UpdateWorkflow::Listener
{
public:
    //==============================================================================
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

    /** The steps that need a display. Each one left empty is the real thing (the zenity
        dialog, an AlertWindow, the pop-up menu); the window's tests put stand-ins in their place.
    */
    struct DisplaySteps
    {
        FileChooserFunction chooseFile;
        AlertFunction showAlert;
        QuestionFunction askQuestion;
        MenuFunction showMenu;
    };

    /** Builds every control in the current language; the workflow's first device search
        follows once the message loop runs. The settings must outlive the component.
        Message thread only.
    */
    explicit MainContentComponent (LanguageSettings& settings, DisplaySteps displaySteps = {});

    /** Closes the file dialog and deletes the controls, then the workflow with the engine,
        which stops a running transfer (waiting up to HID_Write_Thread::stopTimeoutMs),
        deletes the hot-plug manager and lets the system sleep.
    */
    ~MainContentComponent() override;

    /** False while flash is being written (UpdateWorkflow::mayClose); the window honours a
        close or quit request only while this is true. Message thread.
    */
    bool getCanClose() const                        { return workflow.mayClose(); }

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

    /** The workflow whose steps, texts and questions this draws. */
    UpdateWorkflow& getWorkflow() noexcept                  { return workflow; }
    const UpdateWorkflow& getWorkflow() const noexcept      { return workflow; }

    /** Searches for the devices the image is for (UpdateWorkflow::refreshDevices). */
    void refreshDevices()                           { workflow.refreshDevices(); }

    /** Closes the file dialog, if open, as if cancelled; the destructor begins with it. */
    void closeFileDialog();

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
    /** Rebuilds the language menu from the registered languages, the current one ticked
        and enabled only while no transfer runs, then the station's item, ticked while it is
        on and always enabled (it switches the station off at any time).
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
    // What the workflow says, on the message thread.

    /** The step's text (with the note of a file kept) and the buttons it enables. */
    void stepShown (const UpdateWorkflow::StepView& step) override;
    void stepTextChanged() override;
    /** From here until a result is shown, focus coming here stays here. */
    void transferStarting() override;
    /** The keyboard focus goes to the first enabled button. */
    void resultShown() override;
    void statusChanged (const juce::String& statusLine) override;
    void infoChanged (const juce::String& text, const juce::Array<int>& failureLines) override;
    /** A whole bar ("100"), the percentage ("42.5 %"), or a failure's red bar ("-1"). */
    void progressChanged (const UpdateWorkflow::Progress& progress) override;
    void alertNeeded (const UpdateWorkflow::Alert& alert) override;
    void questionNeeded (const UpdateWorkflow::Question& question, std::function<void (bool)> answer) override;
    /** Withdraws the close request's alert, then onCloseAllowed. */
    void closeAllowed() override;

    //==============================================================================
    static std::unique_ptr<FirmwareFileDialog> chooseFileWithDialog (const juce::File& startFolder,
                                                                     std::function<void (const juce::File&)> onChosen);
    static juce::Component* showAlertWindow (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message);
    static void askInAlertWindow (const juce::String& title, const juce::String& message, const juce::String& yesText,
                                  const juce::String& noText, std::function<void (bool)> answered);
    static void showMenuAsync (juce::PopupMenu& menu, const juce::PopupMenu::Options& options,
                               std::function<void (int)> callback);

    //==============================================================================
    /** The width on the right of the info box that the Refresh and language buttons take. */
    static constexpr int buttonColumnWidth = 82;

    /** The version shown at the bottom right, after a "v". */
    static constexpr const char* applicationVersion = VYN_UPDATER_VERSION;

    void selectFileClicked();
    void fileChosen (const juce::File& chosen);
    void startUpdateClicked();
    void languageClicked();
    void applyLanguageToButtons();
    void setUsingNativeAlerts();
    void showStepText();
    juce::String stepText() const;
    void withdrawCloseAlert();
    void focusFirstEnabledButton();

    //==============================================================================
    // Cleared first in the destructor, so that callbacks of dialogs and menus find nobody.
    juce::WeakReference<MainContentComponent>::Master masterReference;
    friend class juce::WeakReference<MainContentComponent>;
    juce::WeakReference<MainContentComponent> weakThis;

    CustomLookAndFeel customLookAndFeel;
    juce::CustomMenu languageMenu { 0 };
    LanguageSettings* languageSettings = nullptr;
    bool focusButtonAfterTransfer = false;   // from a transfer's end to the next: focus coming here goes on to a button

    FileChooserFunction fileChooserFunction;
    AlertFunction alertFunction;
    QuestionFunction questionFunction;
    MenuFunction menuFunction;
    juce::Component::SafePointer<juce::Component> closeAlert;   // the close request's alert, while on screen

    std::unique_ptr<FirmwareFileDialog> fileDialog;

    // Goes before the controls it reports to are built, and after they have gone; it says
    // nothing from its constructor or destructor.
    UpdateWorkflow workflow { *this };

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
