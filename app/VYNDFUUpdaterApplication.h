#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "platform/TerminationSignals.h"
#include "shell/ApplicationLookAndFeel.h"
#include "shell/DefaultTypeface.h"

#include <future>
#include <memory>

class SingleInstance;

//==============================================================================
/**
    The updater's JUCE application: it installs the program-wide look-and-feel and
    default typeface, opens the one main window, keeps the screen saver from starting
    while it exists, and honours a request to quit only while no flash is being written.

    One instance runs per user (SingleInstance: a lock and a socket in the user's runtime
    folder): a later start of the same user hands its command line to the running window,
    which opens the file named there and comes to the front, and ends with status 0.
    "vyn-device-updater FILE" opens the file at start as if it had been chosen. Every
    operation is called by JUCE on the message thread.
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

    /** True as far as JUCE is concerned: its lock file in /var/tmp is shared by every
        user of the machine. SingleInstance keeps one instance per user instead.
    */
    bool moreThanOneInstanceAllowed() override;

    /** Hands the command line to a running instance of the same user and quits (status 0),
        or installs the default look-and-feel and typeface, opens the main window and loads
        the file the command line names. Without any display it says so on stderr and quits
        with status 1 instead.
    */
    void initialise (const juce::String& commandLine) override;

    /** Clears the default look-and-feel and deletes the main window. Also runs in a later
        start that handed over to the running instance, where there is no window.
    */
    void shutdown() override;

    /** A later start of the same user: opens the file its command line names, if any, and
        brings the window to the front.
    */
    void anotherInstanceStarted (const juce::String& commandLine) override;

    /** The firmware file a command line names: its first argument that is not an option,
        relative to the given folder; juce::File() when there is none.
    */
    static juce::File fileFromArguments (const juce::StringArray& arguments, const juce::File& workingFolder);

    /** Quits only while the window allows closing, i.e. while no flash is being written;
        otherwise the request is ignored and not remembered.
    */
    void systemRequestedQuit() override;

    /** SIGINT, SIGTERM and SIGHUP (Ctrl+C, kill, a closing terminal or session) arrive here
        on the message thread and are handled as a request to quit: while flash is being
        written they are refused, and stderr says why; otherwise the program ends.
    */
    void terminationSignalReceived (int signalNumber);

    /** The main window was destroyed by another program: nobody can see it or hand it a file
        any more. A later start no longer comes here but opens a window of its own, and the
        program quits now, or while flash is written once the transfers have ended.
    */
    void mainWindowDestroyed();

    class MainWindow;

    /** The main window, from initialise until shutdown; null otherwise. */
    MainWindow* getMainWindow() const noexcept      { return mainWindow.get(); }

private:
    void openFromArguments (const juce::StringArray& arguments);

    // Looking the Chinese font up through fontconfig takes as long as reading its whole
    // configuration; it runs while the display is being opened, and initialise takes the
    // answer.
    std::future<DefaultTypeface::Fonts> chineseFonts;   // and the Latin face drawn beside them

    ApplicationLookAndFeel defaultLookAndFeel;
    const juce::String applicationName { "VYN Device Updater" };
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<SingleInstance> singleInstance;
    std::unique_ptr<TerminationSignals> terminationSignals;
    const bool displayAvailable;   // asked once; the screen saver is held off only with a display

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VYNDFUUpdaterApplication)
};
