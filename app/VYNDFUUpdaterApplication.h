#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "inhouse/TerminationSignals.h"

#include <memory>

//==============================================================================
/**
    The updater's JUCE application: it installs the program-wide look-and-feel and
    default typeface, opens the one main window, keeps the screen saver from starting
    while it exists, and honours a request to quit only while no flash is being written.

    Only one instance runs at a time: a second start ends without a window (JUCE's
    single-instance test, a lock file keyed on the application name). Every operation
    is called by JUCE on the message thread.
*/
class VYNDFUUpdaterApplication  : public juce::JUCEApplication
{
public:
    /** Holds the screen saver off until the destructor (where there is a display at all). */
    VYNDFUUpdaterApplication();

    /** Lets the screen saver run again. */
    ~VYNDFUUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;

    /** False: a second start hands over to the running instance and ends. */
    bool moreThanOneInstanceAllowed() override;

    /** Installs the default look-and-feel and typeface and opens the main window.
        Without any display it says so on stderr and quits with status 1 instead.
        The command line is not used.
    */
    void initialise (const juce::String& commandLine) override;

    /** Clears the default look-and-feel and deletes the main window. Also runs in a second
        instance that the single-instance test turned away, where there is no window yet.
    */
    void shutdown() override;

    /** The running instance ignores later starts; its window is not brought forward. */
    void anotherInstanceStarted (const juce::String& commandLine) override;

    /** Quits only while the window allows closing, i.e. while no flash is being written;
        otherwise the request is ignored and not remembered.
    */
    void systemRequestedQuit() override;

    /** SIGINT, SIGTERM and SIGHUP (Ctrl+C, kill, a closing terminal or session) arrive here
        on the message thread and are handled as a request to quit: while flash is being
        written they are refused, and stderr says why; otherwise the program ends.
    */
    void terminationSignalReceived (int signalNumber);

    class MainWindow;

    /** The main window, from initialise until shutdown; null otherwise. */
    MainWindow* getMainWindow() const noexcept      { return mainWindow.get(); }

private:
    juce::LookAndFeel_V4 defaultLookAndFeel { juce::LookAndFeel_V4::getLightColourScheme() };
    const juce::String applicationName { "VYN Device Updater" };
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<juce::TerminationSignals> terminationSignals;
    const bool displayAvailable;   // asked once; the screen saver is held off only with a display

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VYNDFUUpdaterApplication)
};
