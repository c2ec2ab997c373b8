/*
 * Runs one-shot timers on a clock: a RunTimer has its clock schedule it, and the clock comes back
 * through fire(), which calls the timer's function.
 */
#include "engine/RunClock.h"

//==============================================================================
class SystemRunClock  : public RunClock
{
public:
    double nowMs() const override       { return juce::Time::getMillisecondCounterHiRes(); }

    void schedule (RunTimer& timer, int delayMs) override
    {
        timer.systemTimer.onTimer = [&timer] { RunClock::fire (timer); };
        // A delay of zero or less becomes 1 ms.
        timer.systemTimer.startTimer (juce::jmax (1, delayMs));
    }

    void cancel (RunTimer& timer) override
    {
        timer.systemTimer.stopTimer();
    }
};

RunClock& RunClock::system()
{
    static SystemRunClock clock;
    return clock;
}

void RunClock::fire (RunTimer& timer)
{
    // Cleared before the call, so that a function that starts the timer again leaves it marked as
    // running; otherwise stopTimer() would return early and leave the new wait scheduled.
    timer.running = false;

    if (timer.onTimer != nullptr)
        timer.onTimer();
}

//==============================================================================
RunTimer::RunTimer (RunClock& c)  : clock (c) {}

RunTimer::~RunTimer()
{
    stopTimer();
}

void RunTimer::startTimer (int delayMs)
{
    running = true;
    clock.schedule (*this, delayMs);
}

void RunTimer::stopTimer()
{
    if (! running)
        return;

    running = false;
    clock.cancel (*this);
}
