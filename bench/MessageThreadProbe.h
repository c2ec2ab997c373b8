#pragma once

// Measures how long the message thread is blocked: a helper thread posts a stamped message
// every millisecond and the message thread notes how late each one runs.

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace bench
{
    class MessageThreadProbe
    {
    public:
        using Clock = std::chrono::steady_clock;

        MessageThreadProbe()
            : probe ([this]
            {
                while (! stopping)
                {
                    const auto postedAt = Clock::now();

                    juce::MessageManager::callAsync ([l = lateness, postedAt]
                    {
                        const auto late = std::chrono::duration<double> (Clock::now() - postedAt).count();
                        l->longestSeconds = juce::jmax (l->longestSeconds, late);
                    });

                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                }
            })
        {
        }

        ~MessageThreadProbe()
        {
            stopping = true;
            probe.join();
        }

        /** The longest wait of a probe message so far, in seconds. Message thread. */
        double longestBlockSeconds() const      { return lateness->longestSeconds; }

    private:
        struct Lateness
        {
            double longestSeconds = 0;      // message thread only
        };

        std::shared_ptr<Lateness> lateness = std::make_shared<Lateness>();
        std::atomic<bool> stopping { false };
        std::thread probe;
    };
}
