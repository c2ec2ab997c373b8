// A write thread's event as the engine handles it: decoded once from its name and payload,
// with what the thread knew when it sent it.

#include "engine/TransferEvent.h"

#include <gtest/gtest.h>

namespace
{
    using Events = HID_Write_Thread::Events;
    using Failure = HID_Write_Thread::Failure;
    using Kind = TransferEvent::Kind;

    // The failure passed in is the thread's last one, which can outlive the transfer it came from.
    // The decoded event carries it only for a fail event; the block counts are carried for each
    // kind.
    TEST (TransferEvent, EveryEventATransferSendsIsDecodedWithWhatTheThreadKnewThen)
    {
        const float half = 50.0f;
        // A progress payload is read as a float. This double has the right value but the wrong
        // size, so the event is still decoded as progress, with 0 percent instead of misread
        // bytes.
        const double wrongSize = 50.0;

        struct Case
        {
            const char* name;
            const void* data;
            int size;
            Failure lastFailure;        // as the thread says it during the call
            Kind kind;
            float percent;
            Failure failure;
        };

        const Case cases[] =
        {
            { Events::start,        nullptr,    0,                         Failure::none,      Kind::started,      0.0f,  Failure::none },
            { Events::progress,     &half,      (int) sizeof (half),       Failure::none,      Kind::progress,     50.0f, Failure::none },
            { Events::progress,     &wrongSize, (int) sizeof (wrongSize),  Failure::none,      Kind::progress,     0.0f,  Failure::none },
            { Events::progress,     nullptr,    4,                         Failure::none,      Kind::progress,     0.0f,  Failure::none },
            { Events::flashWriting, nullptr,    0,                         Failure::none,      Kind::flashWriting, 0.0f,  Failure::none },
            { Events::fail,         nullptr,    0,                         Failure::stalled,   Kind::failed,       0.0f,  Failure::stalled },
            { Events::fail,         nullptr,    0,                         Failure::unplugged, Kind::failed,       0.0f,  Failure::unplugged },
            // A reason left from an earlier transfer belongs to no other event.
            { Events::finish,       nullptr,    0,                         Failure::stalled,   Kind::finished,     0.0f,  Failure::none },
            { Events::start,        nullptr,    0,                         Failure::stalled,   Kind::started,      0.0f,  Failure::none },
            { Events::progress,     &half,      (int) sizeof (half),       Failure::stalled,   Kind::progress,     50.0f, Failure::none },
        };

        for (const auto& c : cases)
        {
            // Several rows share an event name, so the failure's number is added to tell them
            // apart in a message.
            SCOPED_TRACE (juce::String (c.name) + " " + juce::String ((int) c.lastFailure));
            const auto e = TransferEvent::fromWriteThread (c.name, c.data, c.size, 7, 12, c.lastFailure);

            // An assertion that ends the test, because the lines below dereference the optional.
            ASSERT_TRUE (e.has_value());
            EXPECT_EQ (e->kind, c.kind);
            // Exact comparison works here: 50 and 0 have exact float values and the percentage is
            // passed on without arithmetic.
            EXPECT_EQ (e->percent, c.percent);
            EXPECT_EQ (e->failure, c.failure);
            EXPECT_EQ (e->blocksWritten, 7u);
            EXPECT_EQ (e->totalBlocks, 12u);
            EXPECT_EQ (e->isFinal(), c.kind == Kind::failed || c.kind == Kind::finished);
        }
    }

    // The names differ from real ones in case, by a trailing space, by a lacking prefix, or are
    // empty. A failure is passed along as well, to show that a reason alone does not make an
    // event.
    TEST (TransferEvent, EventsWithOtherNamesAreIgnored)
    {
        // Names are compared exactly; "StepUpdateWaitToFinish" is never sent by a transfer.
        for (auto* name : { "stepupdatefinish", "StepUpdateFail ", "Progress", "StepUpdateWaitToFinish", "" })
            EXPECT_FALSE (TransferEvent::fromWriteThread (name, nullptr, 0, 1, 2, Failure::stalled).has_value()) << name;
    }
}
