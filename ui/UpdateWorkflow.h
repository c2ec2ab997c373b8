#pragma once

#include "engine/StationTally.h"
#include "engine/UpdateBatch.h"
#include "engine/UpdateSession.h"
#include "platform/OneShotTimer.h"
#include "ui/DeviceLines.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <map>
#include <memory>

//==============================================================================
/**
    The window's update workflow, without the window: which step is shown (its text key and
    arguments, the buttons it enables, whether the window may close), the status line, the
    info box's text, the progress bar's value, the alerts and the question, and what Start
    Update, a file handed over and the station start. MainContentComponent draws what it
    says and answers its questions; the tests drive it directly, without a display.

    It owns the update engine (UpdateSession), which holds the image, finds and watches the
    devices and runs the transfers, and it runs the engine's update runs (UpdateBatch): Start
    Update's over the devices shown, with its same-version question, and the station's. The
    rules are the engine's: this decides only what the window shows of them and when.

    Its texts are in the language installed when they are made (TRANS); languageChanged()
    makes them again. It owns no component and draws nothing; it uses the message loop
    (timers, posted actions) as the engine does.

    Message thread only. It reports through its Listener on the message thread, never from
    its constructor or destructor. A posted action never runs once destruction has begun.
*/
class UpdateWorkflow  : public UpdateSession::Listener,
                        private UpdateBatch::Listener
{
public:
    /** The workflow's steps, as getStep() holds them. Value 1 is never used, and
        waitingToFinish is never reached: no transfer of this program sends the wait-to-finish
        event that would lead to it.
    */
    enum Step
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

    /** The step on screen: its text's key (getStepText() gives the text) and which of the
        window's buttons it enables.
    */
    struct StepView
    {
        const char* textKey = "step1.ok";
        bool startEnabled = false;
        bool selectFileEnabled = true, refreshEnabled = true, languageEnabled = true;
    };

    /** What the progress bar shows. */
    struct Progress
    {
        enum class Kind
        {
            whole,      // as the window opens and once a device has come or gone after an update: a whole bar
            percent,    // the blocks written, of a transfer or of the transfers started together
            failed      // the last update failed: a whole bar in the failure's colour
        };

        Kind kind = Kind::whole;
        double percent = 100.0;     // Kind::percent: 0 to 100
    };

    /** A one-button message box; nothing waits for it. */
    struct Alert
    {
        enum class Kind { information, warning };

        Kind kind = Kind::warning;
        juce::String title, message;
    };

    /** A yes/no question whose default (Return, Escape) is no. */
    struct Question
    {
        juce::String title, message, yesText, noText;
    };

    //==============================================================================
    /** What the workflow tells the window. Every call comes on the message thread, from
        the workflow's own methods, the engine's reports and its timers, never from its
        constructor or destructor.
    */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** A step has been shown (also the same one again, as a language change does): its
            text (getStepText(), with getPendingFile() when one is kept) and buttons.
        */
        virtual void stepShown (const StepView& step) = 0;

        /** The text of the step on screen changes without another step being shown: a file
            was handed over (getPendingFile()) or the one kept was let go.
        */
        virtual void stepTextChanged() = 0;

        /** Start Update's transfers are starting: said just before stepShown() disables every
            button (the station's steps keep the language button, and never say this).
        */
        virtual void transferStarting() {}

        /** An update's result has been shown (stepShown() of finished or failed, each time it
            is shown): its transfers have ended.
        */
        virtual void resultShown() {}

        /** The status line above the info box. */
        virtual void statusChanged (const juce::String& statusLine) = 0;

        /** The info box: the station's count and the devices' lines when there are several
            (or a station), then the image's description; failureLines are the indexes (from
            0) of the lines of failed devices, shown in red.
        */
        virtual void infoChanged (const juce::String& text, const juce::Array<int>& failureLines) = 0;

        /** The progress bar. */
        virtual void progressChanged (const Progress& progress) = 0;

        /** A message box to show; nothing waits for it. */
        virtual void alertNeeded (const Alert& alert) = 0;

        /** A question to ask: answer (once, on the message thread, possibly later) whether
            the devices are written. An answer that comes after another file was chosen is
            ignored. Until it comes, Start Update asks nothing more.
        */
        virtual void questionNeeded (const Question& question, std::function<void (bool yes)> answer) = 0;

        /** The transfers have ended and the window may close again (mayClose() is true). */
        virtual void closeAllowed() {}
    };

    //==============================================================================
    /** Watches device changes, keeps the update history (UpdateHistory::defaultFile()) and the
        site record (SiteRecordSetting), reads the station's setting, and shows chooseFile
        (without telling the listener: the window draws getShownStep() once it has its
        controls). The first device search runs a millisecond after the message loop gets
        to it, the look-up of interrupted updates after interruptedUpdatesCheckDelayMs. The
        listener must outlive the workflow.
    */
    explicit UpdateWorkflow (Listener& listener);

    /** Stops the runs and the timers, then the engine, which stops a running transfer
        (waiting up to HID_Write_Thread::stopTimeoutMs), deletes the hot-plug manager and lets
        the system sleep. Nothing is said to the listener meanwhile.
    */
    ~UpdateWorkflow() override;

    //==============================================================================
    // The user's actions.

    /** Loads a firmware file: refused (false) while a file is being chosen
        (setChoosingFile()). While a transfer runs, or its run's outcome is being made final,
        the file is kept instead (the last one handed over wins), the step text says it will
        be loaded, and it is loaded once every write thread has ended. A file that is no
        image shows notFirmware; one that ends inside its firmware, incompleteFile; one that
        no trusted key signed while keys are trusted, signatureRefused; a good one starts
        again from its own first search, whatever the last update did.
    */
    bool openFile (const juce::File& file);

    /** Whether a file is being chosen (the file dialog is open): meanwhile no file is taken
        from elsewhere and the station does not start; the choice decides.
    */
    void setChoosingFile (bool isChoosing)              { choosingFile = isChoosing; }
    bool isChoosingFile() const noexcept                { return choosingFile; }

    /** Start Update: writes devicesToStart() through an update run that asks once before
        writing devices already on the image's version or a newer one (questionNeeded()).
        Does nothing without such devices, while a transfer or a run goes on, while the
        question is open, at a station and while the file is refused.
    */
    void startUpdate();

    /** The devices Start Update writes now: the devices shown, but after an update only
        those it did not write (plugged in since, or failed).
    */
    UpdateSession::DeviceList devicesToStart() const;

    /** Searches for the devices the image is for now (UpdateSession::refreshDevices); the
        status line and the step change when the engine reports what it found.
    */
    void refreshDevices()                               { session.refreshDevices(); }

    /** The same from the message loop, as soon as it gets to it (the Refresh button). */
    void refreshDevicesSoon()                           { session.refreshDevicesSoon(); }

    /** Another language has been installed: every text is made again in it (the step shown
        again, with its alert when it is a result), and the file is read again, so that its
        release notes follow and a file that changed meanwhile is looked at as it is now.
    */
    void languageChanged();

    //==============================================================================
    // The station. Message thread only.

    /** Switches the station and keeps the choice in the settings folder. On, the counts
        start from zero and the engine's station runs whenever the image is valid; off, it is
        asked to stop: nothing new starts, and running transfers end.
    */
    void setStationOn (bool shouldBeOn);

    /** True while the station is switched on (it may wait for a valid image). */
    bool isStationOn() const noexcept                   { return stationOn; }

    /** True while the engine's station runs or ends its last transfers. */
    bool isStationRunning() const noexcept              { return station != nullptr; }

    /** What the station has done with each device since it was switched on. */
    const StationTally& getStationTally() const noexcept    { return stationTally; }

    //==============================================================================
    // The steps. Message thread only.

    /** The current step. It may differ from the one shown: finished stays on screen until a
        device or a file is offered again.
    */
    int getStep() const noexcept                        { return currentStep; }

    /** Moves to a step, except that finished shows nothing else until it is left, failed
        ignores chooseFile and connectDevice, a refused file ignores connectDevice and
        readyToStart, and the station's steps are its own. Whether a search's devices lead to
        readyToStart after an update is the search's to say (matchingDevicesChanged).
    */
    void setStep (int step);

    /** Shows a step's text, enabling and effects (finished: the success alert a moment
        later, after a search; failed: the failure alert and the failed bar); unknown steps
        show nothing.
    */
    void showStep (int step);

    /** The step on screen. */
    const StepView& getShownStep() const noexcept       { return shown; }

    /** The text of the step on screen in the current language, with its arguments (the
        bytes missing, the unknown signer's key, how many devices were updated); without the
        note of a file kept (getPendingFile()), which the window adds as it fits its line.
    */
    juce::String getStepText() const;

    /** The file handed over during a transfer, to be loaded when it ends; juce::File() when none. */
    const juce::File& getPendingFile() const noexcept   { return pendingFile; }

    /** False while flash is being written: the window honours a close or quit request only
        while this is true. The engine's events reach the message thread later than they
        happen, so a running write thread alone also says no.
    */
    bool mayClose() const                               { return canClose && ! session.isTransferRunning(); }

    //==============================================================================
    // What the window shows besides the step. Message thread only.

    const juce::String& getStatusText() const noexcept          { return statusText; }
    const juce::String& getInfoText() const noexcept            { return infoText; }
    const juce::Array<int>& getInfoFailureLines() const noexcept { return infoFailureLines; }
    const Progress& getProgress() const noexcept                { return progress; }

    /** The device lines (one per attached device) as the info box shows them. */
    const DeviceLines& getDeviceLines() const noexcept          { return deviceLines; }

    /** What Start Update's runs of this file did with this device, while it has stayed
        attached since (by its plug); null when none did anything with it.
    */
    const UpdateOutcome::Result* resultOf (const HidDeviceEntry& device) const;

    /** The outcome of the last Start Update that started anything. */
    const UpdateOutcome& getLastOutcome() const noexcept        { return lastOutcome; }

    /** The failure alert's text for why a transfer failed, in the current language: the fix
        for a device this user may not open, a wait for a device another program is
        updating, the cable otherwise.
    */
    static juce::String failureAlertMessage (HID_Write_Thread::Failure reason);

    /** How long after the start the workflow looks for interrupted updates: after the window's first picture. */
    static constexpr int interruptedUpdatesCheckDelayMs = 500;

    //==============================================================================
    /** The engine. */
    UpdateSession& getSession() noexcept                { return session; }
    const UpdateSession& getSession() const noexcept    { return session; }

    bool isTransferRunning() const                      { return session.isTransferRunning(); }

    //==============================================================================
    // What the engine reports (UpdateSession::Listener), on the message thread.

    /** Shows the first device with its version, or that none (or no file) is there; with
        several, their lines in the info box; readyToStart unless an update's result stands
        for every device attached; an interrupted update of a device attached (not at a station).
    */
    void matchingDevicesChanged (const UpdateSession::DeviceList& devices) override;
    /** The first device of Start Update's run shows starting (every button disabled); at a
        station the station's step (Start Update disabled, the language button kept).
    */
    void transferStarted (const UpdateSession::Device& device) override;
    /** Shows writing ("step3.wait"): the window may not close from now until the end. */
    void flashWritingStarted (const UpdateSession::Device& device, uint32_t totalBlocks) override;
    /** The percentage of the blocks written (over all the devices started together), and the device's in its line. */
    void transferProgress (const UpdateSession::Device& device, uint32_t blocksWritten, uint32_t totalBlocks) override;
    /** The device's line says done or failed. The step, the success or failure alert and
        the failed bar follow the end of the run that wrote it, after which a file handed over
        meanwhile is loaded; at a station, its step.
    */
    void transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure) override;
    void allTransfersEnded() override;
    /** Said with the transfer's final alert. */
    void recordNotKept (const juce::String& why) override;
    void siteRecordNotKept (const juce::String& why) override;

private:
    //==============================================================================
    void post (std::function<void (UpdateWorkflow&)> action);

    void showInterruptedUpdates (const juce::Array<UpdateHistory::Entry>& updates, bool becauseAttached);
    void setStatus (const juce::String& text);
    void setProgress (Progress::Kind kind, double percent = 100.0);
    void showStationStep();
    /** Shows this text and enabling, Select File and Refresh together. */
    void showButtons (const char* textKey, bool startEnabled, bool filesAndSearchesEnabled, bool languageEnabled, bool closeAllowed);
    void showFailureAlert();
    void runSuccessAction();
    void alert (Alert::Kind kind, const juce::String& title, const juce::String& message);
    juce::String withRecordProblem (const juce::String& message) const;
    void updateInfoBox();
    UpdateAdmission::Rules currentRules() const;
    juce::String withSignature (const juce::String& imageDescription) const;
    bool isFileRefused() const noexcept     { return currentStep == incompleteFile || currentStep == signatureRefused; }
    void transfersOver();
    void loadPendingFileWhenIdle();
    void startStationIfReady();
    void stationEnded();

    /** The question Start Update asks before writing devices that already run the image's
        version or a newer one (UpdateAdmission), in the current language; empty when every
        device is to be written.
    */
    juce::String sameOrNewerVersionQuestion (const UpdateSession::DeviceList& devices,
                                             const juce::Array<UpdateAdmission::DeviceVerdict>& verdicts) const;

    // What the engine's runs report (Start Update's and the station's), on the message thread.
    void confirmationNeeded (const UpdateSession::DeviceList& devices) override;
    void deviceDone (const UpdateOutcome::Device& result) override;
    void runEnded (const UpdateOutcome& outcome) override;
    void updateRunEnded (const UpdateOutcome& outcome);
    void imageJudged (const UpdateAdmission::Image& image) override;

    //==============================================================================
    // Cleared first in the destructor, so that actions posted before it find nobody.
    juce::WeakReference<UpdateWorkflow>::Master masterReference;
    friend class juce::WeakReference<UpdateWorkflow>;
    juce::WeakReference<UpdateWorkflow> weakThis;

    Listener& listener;

    int currentStep = chooseFile;
    StepView shown;                          // the step on screen
    bool canClose = true;
    juce::String statusText, infoText;
    juce::Array<int> infoFailureLines;
    Progress progress;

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
    juce::int64 missingBytes = 0;            // of the chosen file, while it is refused as incomplete
    bool questionOpen = false;
    bool choosingFile = false;               // from a click on Select File until the dialog answers or is closed

    // Goes before the runs over it, and after the listener calls it makes are no longer heard.
    UpdateSession session;

    // The engine's runs, Start Update's and the station, while they run; over the session, so
    // they go first.
    std::unique_ptr<UpdateBatch> updateRun, station;
    bool stationOn = false;                  // switched on; it may wait for a valid image
    StationTally stationTally;               // since the station was switched on

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateWorkflow)
};
