#pragma once

#include <juce_events/juce_events.h>

#include <functional>

class RunTimer;

//==============================================================================
/**
    The time an update run goes by, and the timers it waits with: the system's clock and the
    message loop's timers in the program, a clock that tests move forward by hand, so that a
    run of minutes is checked in milliseconds. Message thread only.
*/
class RunClock
{
public:
    virtual ~RunClock() = default;

    /** Milliseconds on a clock that only moves forward. */
    virtual double nowMs() const = 0;

    /** The system's clock, with JUCE timers on the message thread. */
    static RunClock& system();

protected:
    friend class RunTimer;

    /** Calls fire (timer) once, on the message thread, delayMs from now; a call for a timer
        already scheduled moves it.
    */
    virtual void schedule (RunTimer& timer, int delayMs) = 0;

    /** Forgets a scheduled timer. */
    virtual void cancel (RunTimer& timer) = 0;

    /** Runs the timer's function (it is no longer running then). */
    static void fire (RunTimer& timer);
};

//==============================================================================
/**
    A timer that calls a function once when it runs out, on the clock it was made with.
    Owned as a member, so nothing of it outlives its owner. Message thread only.
*/
class RunTimer
{
public:
    explicit RunTimer (RunClock& clock);
    ~RunTimer();

    std::function<void()> onTimer;

    /** Runs out delayMs from now (restarting a running timer). */
    void startTimer (int delayMs);
    void stopTimer();
    bool isTimerRunning() const noexcept       { return running; }

private:
    friend class RunClock;
    friend class SystemRunClock;

    struct Callback  : public juce::Timer
    {
        std::function<void()> onTimer;
        void timerCallback() override           { stopTimer(); onTimer(); }
    };

    RunClock& clock;
    Callback systemTimer;       // used by the system's clock only
    bool running = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RunTimer)
};
