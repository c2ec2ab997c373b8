#pragma once

#include "ui/MainContentComponent.h"

#include "FindChildWithId.h"

#include <utility>

//==============================================================================
/**
    How the window's tests reach into the main content component: its controls by their
    component IDs (findChildWithId), as any code could; the workflow's state, the engine and
    the replaceable steps that need a display as its friend. Message thread only.
*/
struct MainContentComponentTestAccess
{
    using Content = MainContentComponent;

    //==============================================================================
    // The controls.
    static NotesEditor& getInfoEditor (Content& c)                { return control<NotesEditor> (c, "infoEditor"); }
    static juce::Label& getDeviceStatusLabel (Content& c)         { return control<juce::Label> (c, "deviceStatusLabel"); }
    static juce::Label& getVersionLabel (Content& c)              { return control<juce::Label> (c, "versionLabel"); }
    static juce::Label& getProgressBarLabel (Content& c)          { return control<juce::Label> (c, "progressBarLabel"); }
    static juce::TextButton& getSelectFileButton (Content& c)     { return control<juce::TextButton> (c, "selectFileButton"); }
    static juce::TextButton& getStartUpdateButton (Content& c)    { return control<juce::TextButton> (c, "startUpdateButton"); }
    static juce::Label& getStepLabel (Content& c)                 { return control<juce::Label> (c, "stepLabel"); }
    static juce::TextButton& getLanguageButton (Content& c)       { return control<juce::TextButton> (c, "languageButton"); }
    static juce::TextButton& getRefreshButton (Content& c)        { return control<juce::TextButton> (c, "refreshButton"); }

    //==============================================================================
    // The workflow's state.

    /** The current WorkflowStep. */
    static int getCurrentStep (const Content& c) noexcept                     { return c.currentStep; }

    /** The file kept to be loaded when the running transfer ends; juce::File() when none. */
    static const juce::File& getPendingFile (const Content& c) noexcept       { return c.pendingFile; }

    /** True from a click on Select File until the dialog answers or is closed. */
    static bool isFileDialogOpen (const Content& c) noexcept                  { return c.fileDialogOpen; }

    /** Closes the file dialog, if open, as if cancelled. */
    static void closeFileDialog (Content& c)                                  { c.closeFileDialog(); }

    /** True while the station is switched on (it may wait for a valid image). */
    static bool isStationOn (const Content& c) noexcept                       { return c.stationOn; }

    /** True while the engine's station runs or ends its last transfers. */
    static bool isStationRunning (const Content& c) noexcept                  { return c.station != nullptr; }

    /** What the station has done with each device since it was switched on. */
    static const StationTally& getStationTally (const Content& c) noexcept    { return c.stationTally; }

    static juce::CustomMenu& getLanguageMenu (Content& c) noexcept            { return c.languageMenu; }

    /** The failure alert's text for why a transfer failed, in the current language. */
    static juce::String failureAlertMessage (HID_Write_Thread::Failure reason)    { return Content::failureAlertMessage (reason); }

    /** How long after opening the window looks for interrupted updates. */
    static constexpr int interruptedUpdatesCheckDelayMs = Content::interruptedUpdatesCheckDelayMs;

    //==============================================================================
    // The engine, and the component as the engine's listener.
    static UpdateSession& getSession (Content& c) noexcept                    { return c.session; }
    static const FirmwareFile& getFirmwareFile (const Content& c) noexcept    { return c.session.getImage(); }
    static bool isAskingDeviceVersion (const Content& c) noexcept             { return c.session.isAskingDeviceVersion(); }
    static UpdateSession::Listener& engineListener (Content& c) noexcept      { return c; }

    //==============================================================================
    // Stand-ins for the steps that need a display.
    static void setQuestionFunction (Content& c, Content::QuestionFunction f)       { c.questionFunction = std::move (f); }
    static void setFileChooserFunction (Content& c, Content::FileChooserFunction f) { c.fileChooserFunction = std::move (f); }

    /** A stand-in that only looks at the alerts: it leaves no box to follow. */
    static void setAlertFunction (Content& c, std::function<void (juce::MessageBoxIconType, const juce::String&, const juce::String&)> f)
    {
        c.alertFunction = [f = std::move (f)] (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message)
                          -> juce::Component*
                          {
                              f (icon, title, message);
                              return nullptr;
                          };
    }

    /** A stand-in that shows boxes of its own: each returned component is modal and deletes
        itself when dismissed (exitModalState), as the real box does.
    */
    static void setAlertBoxFunction (Content& c, Content::AlertFunction f)          { c.alertFunction = std::move (f); }
    static void setMenuFunction (Content& c, Content::MenuFunction f)               { c.menuFunction = std::move (f); }

private:
    template <typename ControlType>
    static ControlType& control (Content& c, const char* componentId)   { return testing_helpers::findChildWithId<ControlType> (c, componentId); }
};
