#pragma once

#include "firmware/HID_Write_Thread.h"

#include <cstdint>
#include <optional>

//==============================================================================
/**
    One step of a device's transfer, as the engine handles it: what the write thread's event
    says, typed, with what the thread knew when it sent it. Decoded once, on the write
    thread, by fromWriteThread(); everything in the engine after that uses this.
*/
struct TransferEvent
{
    enum class Kind
    {
        started,        // the transfer has begun: nothing read or written yet
        progress,       // a block has been written (or, once at the start, none yet)
        flashWriting,   // the image is read and checked and the device open: flash is written from now on
        failed,         // the last event of a transfer that did not write every block
        finished        // the last event of a transfer that wrote every block
    };

    Kind kind = Kind::started;

    /** The blocks the write thread had written when it sent the event. */
    uint32_t blocksWritten = 0;

    /** The blocks the transfer sends. */
    uint32_t totalBlocks = 0;

    /** For progress, the percent of the payload the thread said it had sent; 0 otherwise. */
    float percent = 0.0f;

    /** For failed, why, as the thread said it while it sent the event; none otherwise. */
    HID_Write_Thread::Failure failure = HID_Write_Thread::Failure::none;

    /** True for the last event of a transfer: failed or finished. */
    bool isFinal() const noexcept       { return kind == Kind::failed || kind == Kind::finished; }

    /** The event a HID_Write_Thread::Listener call stands for, with the thread's counters read
        during that call (getBlocksWritten(), getLastFailure(): they are this event's only
        then). A listener that needs only the kind and the percent leaves them out. Empty for
        a name the engine does not act on. Any thread.
    */
    static std::optional<TransferEvent> fromWriteThread (const juce::String& name, const void* data, int size,
                                                         uint32_t blocksWritten = 0, uint32_t totalBlocks = 0,
                                                         HID_Write_Thread::Failure lastFailure = HID_Write_Thread::Failure::none);
};
