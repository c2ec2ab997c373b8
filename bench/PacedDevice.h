#pragma once

// A device of the virtual HID bus that takes reports as a full-speed interrupt endpoint
// does: one per 1 ms frame, each at the next frame of a clock of its own.

#include "VirtualHidBus.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace bench
{
    /** Payload bytes per second at one 60-byte report per 1 ms frame. */
    constexpr double fullSpeedLimit = 60000.0;

    /** Makes every report written to the device wait for the device's next frame. */
    inline void paceAtOneReportPerFrame (vhid::Device& device)
    {
        using Clock = std::chrono::steady_clock;
        auto nextFrame = std::make_shared<Clock::time_point> (Clock::now());

        device.setReplyHandler ([nextFrame] (const vhid::Bytes&)
        {
            *nextFrame = std::max (*nextFrame + std::chrono::milliseconds (1), Clock::now());
            std::this_thread::sleep_until (*nextFrame);
            return vhid::Bytes();
        });
    }
}
