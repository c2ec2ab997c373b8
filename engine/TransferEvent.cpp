#include "engine/TransferEvent.h"

#include <cstring>

std::optional<TransferEvent> TransferEvent::fromWriteThread (const juce::String& name, const void* data, int size,
                                                             uint32_t blocksWritten, uint32_t totalBlocks,
                                                             HID_Write_Thread::Failure lastFailure)
{
    using Events = HID_Write_Thread::Events;

    TransferEvent e;
    e.blocksWritten = blocksWritten;
    e.totalBlocks = totalBlocks;

    if (name == Events::start)
    {
        e.kind = Kind::started;
    }
    else if (name == Events::progress)
    {
        e.kind = Kind::progress;

        if (data != nullptr && size == (int) sizeof (e.percent))
            std::memcpy (&e.percent, data, sizeof (e.percent));
    }
    else if (name == Events::flashWriting)
    {
        e.kind = Kind::flashWriting;
    }
    else if (name == Events::fail)
    {
        // The thread sets the reason just before it sends this event, and changes it with its
        // next transfer: it belongs to this event only now.
        e.kind = Kind::failed;
        e.failure = lastFailure;
    }
    else if (name == Events::finish)
    {
        e.kind = Kind::finished;
    }
    else
    {
        // "StepUpdateWaitToFinish" is never sent by a transfer; nothing else is known.
        return std::nullopt;
    }

    return e;
}
