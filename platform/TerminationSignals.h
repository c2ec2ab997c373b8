#pragma once

#include <juce_core/juce_core.h>

#include <csignal>
#include <functional>

//==============================================================================
/**
    Turns SIGINT, SIGTERM and SIGHUP into requests that the program answers on its own
    thread, instead of the process ending (or JUCE quitting) at once wherever it was.

    While an object exists, the three signals only note themselves in a pipe; the program
    reads them from there when it is ready: either by polling getFileDescriptor() and
    calling takePendingSignal(), or, on a JUCE message loop, through watchOnMessageThread().
    A signal that was ignored when the object was made (as nohup and scripts that start
    background jobs arrange) stays ignored. The destructor puts back the handlers that
    were installed before, or, for a program whose outcome is settled once the object
    goes, ignores the signals from then on.

    Only one object may exist at a time; a second one installs nothing (isActive() false).
    Create and destroy it on the thread that uses it.
*/
class TerminationSignals
{
public:
    /** What the destructor leaves behind. */
    enum class Afterwards
    {
        restorePreviousHandlers,
        /** For a command whose result has been told by the time the object goes: a signal
            that comes while the process ends must not turn that result into a death by
            signal (status 128 + N after "done" with status 0).
        */
        ignoreSignals
    };

    explicit TerminationSignals (Afterwards afterwards = Afterwards::restorePreviousHandlers);
    ~TerminationSignals();

    /** True when the handlers are installed and signals are being noted. */
    bool isActive() const noexcept                  { return readEnd >= 0; }

    /** Becomes readable when a signal is pending; -1 when not active. */
    int getFileDescriptor() const noexcept          { return readEnd; }

    /** The oldest pending signal's number, or 0 when none is pending. Never blocks. */
    int takePendingSignal();

    /** Calls the callback on the JUCE message thread for every signal that arrives, in
        order, from the message loop (Linux). Call on the message thread; the watch ends
        with this object.
    */
    void watchOnMessageThread (std::function<void (int signalNumber)> callback);

    /** The signals handled here. */
    static constexpr int handledSignals[] = { SIGINT, SIGTERM, SIGHUP };

private:
    const Afterwards afterwards;
    int readEnd = -1;
    bool watching = false;
    std::function<void (int)> onSignal;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TerminationSignals)
};
