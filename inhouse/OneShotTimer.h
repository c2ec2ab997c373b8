#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace juce
{

/** A timer that calls a function once, on the message thread, when it runs out. Owned as a
    member, so that, unlike Timer::callAfterDelay, nothing of it outlives its owner when it
    never fires.
*/
struct OneShotTimer  : public Timer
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

} // namespace juce
