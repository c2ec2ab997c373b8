#pragma once

#include <juce_events/juce_events.h>

#include "cli/ConsoleOutput.h"
#include "devices/HidDeviceScanner.h"
#include "firmware/FirmwareFile.h"
#include "firmware/HID_Write_Thread.h"
#include "inhouse/TerminationSignals.h"
#include "inhouse/VynLibUSBManager.h"

//==============================================================================
/**
    "vyn-dfu flash": finds the image's device with the window's search, shows the device's
    and the image's versions, asks before writing when a person is at the terminal, writes
    the image with HID_Write_Thread and reports progress and the outcome.

    run() drives everything from a JUCE message loop on the calling thread, which must be
    the message thread: device-change events, the write thread's events, the answer typed
    at the terminal and termination signals all arrive there.
*/
class FlashCommand  : private HID_Write_Thread::Listener,
                      private juce::VynLibUSBManager::Listener,
                      private juce::Timer
{
public:
    struct Options
    {
        juce::File file;
        juce::String devicePath;     // empty: the only matching device
        bool wait = false;           // wait for a matching device to be plugged in
        int waitSeconds = 0;         // with wait: give up after this long; 0 waits without limit
        bool repeat = false;         // after each update wait for the next device (implies wait)
        bool yes = false;            // do not ask before writing
        bool force = false;          // write even when the device reports the image's version
    };

    FlashCommand (const Options& options, ConsoleOutput& output);
    ~FlashCommand() override;

    /** Runs the command to its end and returns vyn-dfu's exit status (see ExitCode). */
    int run();

private:
    enum class State
    {
        searching,          // looking for (or waiting for) a matching device
        confirming,         // asked the person at the terminal
        writing,            // the write thread runs
        waitingForRemoval,  // --repeat: the last device must go before the next one counts
        done
    };

    int loadImage();
    void startDeviceEvents();
    void searchForDevice();
    void useDevice (const HidDeviceEntry& device);
    void askForConfirmation();
    void readAnswer();
    void startWriting();
    void handleWriteEvent (const juce::String& name, float percent);
    void showProgress (float percent);
    void transferEnded (bool succeeded);
    void interruptRequested (const juce::String& signalName);

    struct FailureText
    {
        int exitCode;
        juce::String reason, message;
    };

    /** The exit status, JSON reason and message for the writer's failure reason. */
    FailureText describeFailure (HID_Write_Thread::Failure failure) const;
    void finish (int exitCode);
    void post (std::function<void (FlashCommand&)> action);

    void hidWriteEvent (const juce::String& name, const void* data, int size) override;
    void usbDevicesChanged (int event) override;

    /** The --wait=SECONDS limit. */
    void timerCallback() override;

    const Options options;
    ConsoleOutput& output;

    // The write thread reads the image while it runs, so it is declared after it and goes first.
    FirmwareFile image;
    HidDeviceScanner scanner;
    HID_Write_Thread writer { &image };

    juce::WeakReference<FlashCommand> weakThis;
    juce::VynLibUSBManager* usbManager = nullptr;
    juce::TerminationSignals signals;
    State state = State::searching;
    int exitCode = 0;
    int worstExitCode = 0;
    int updatesDone = 0;
    bool announcedWaiting = false;
    bool stdinWatched = false;
    juce::String answer;
    juce::String devicePathInUse;
    uint32_t totalBlocks = 0;
    double writeStartMs = 0.0;
    int lastWholePercent = -1;
    bool interruptAnnounced = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (FlashCommand)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FlashCommand)
};
