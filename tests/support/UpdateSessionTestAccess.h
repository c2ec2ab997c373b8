#pragma once

#include "engine/UpdateSession.h"

//==============================================================================
/**
    What tests and benchmarks reach inside an UpdateSession that its front ends never need:
    the write thread of its first transfer, which a single device's transfer always uses, and
    the start of transfers without the update rules (front ends start them through a run).
*/
struct UpdateSessionTestAccess
{
    static bool startUpdate (UpdateSession& session)                                 { return session.startUpdate(); }
    static int startUpdateOfAll (UpdateSession& session)                             { return session.startUpdateOfAll(); }
    static bool startUpdate (UpdateSession& session, const HidDeviceEntry& device)   { return session.startUpdate (device); }

    /** The first transfer's write thread. */
    static HID_Write_Thread& writeThread (UpdateSession& session)
    {
        return session.transfers.getUnchecked (0)->writer;
    }

    /** Has this listener hear every event of the first transfer's write thread after the
        engine does, so that the engine has recorded and posted an event when it arrives.
        The thread calls its listeners newest first: the engine's is added again after it.
        Call while no transfer runs.
    */
    static void listenAfterEngine (UpdateSession& session, HID_Write_Thread::Listener* listener)
    {
        auto& transfer = *session.transfers.getUnchecked (0);
        HID_Write_Thread::Listener* engine = &transfer;
        transfer.writer.removeListener (engine);
        transfer.writer.addListener (listener);
        transfer.writer.addListener (engine);
    }

    /** Removes a listener of listenAfterEngine(). */
    static void stopListening (UpdateSession& session, HID_Write_Thread::Listener* listener)
    {
        writeThread (session).removeListener (listener);
    }
};
