#pragma once

#include "VirtualHidBus.h"
#include "firmware/FirmwareReportLayout.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testing_helpers
{
    /** Holds the write thread right after the first report of each block, until the test
        lets it go on, so that the window can be looked at between blocks.
    */
    class BlockGate
    {
    public:
        /** Runs on the write thread for every successful write. */
        void onWrite (const vhid::Bytes& report)
        {
            if (report.size() != (size_t) FirmwareReportLayout::reportSize
                || report[FirmwareReportLayout::commandOffset] != FirmwareReportLayout::firmwareCommand
                || report[FirmwareReportLayout::packetIndexOffset] != 0)
                return;

            std::unique_lock<std::mutex> l (lock);
            ++blocksStarted;

            if (! holding)
                return;

            heldAtBlock = blocksStarted;
            changed.notify_all();
            changed.wait_for (l, std::chrono::seconds (10), [this] { return heldAtBlock == 0; });
            heldAtBlock = 0;
        }

        /** Waits until the thread is held at the start of this (1-based) block. */
        bool waitUntilHeldAt (int block)
        {
            std::unique_lock<std::mutex> l (lock);
            return changed.wait_for (l, std::chrono::seconds (10), [&] { return heldAtBlock == block; });
        }

        void release()
        {
            std::lock_guard<std::mutex> l (lock);
            heldAtBlock = 0;
            changed.notify_all();
        }

        void openFully()
        {
            std::lock_guard<std::mutex> l (lock);
            holding = false;
            heldAtBlock = 0;
            changed.notify_all();
        }

    private:
        std::mutex lock;
        std::condition_variable changed;
        bool holding = true;
        int heldAtBlock = 0, blocksStarted = 0;
    };
}
