#pragma once

#include <juce_events/juce_events.h>

#include <functional>

/** A timer that calls a function once, on the message thread, when it runs out. Owned as a
    member, so that, unlike juce::Timer::callAfterDelay, nothing of it outlives its owner when it
    never fires.
*/
struct OneShotTimer  : public juce::Timer
{
    std::function<void()> onTimer;

    /** @internal */
    void timerCallback() override
    {
        stopTimer();

        if (onTimer != nullptr)
            onTimer();
    }
};
