#pragma once

#include "TestHelpers.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

namespace testing_helpers
{

//==============================================================================
/**
    A private D-Bus daemon with a stand-in for systemd-logind's Inhibit method, so that
    the sleep inhibitor can be taken and released on machines without a system bus.

    While it lives, DBUS_SYSTEM_BUS_ADDRESS points at it. Each Inhibit call is answered
    with the write end of a fresh pipe; the lock counts as held until every copy of that
    end is closed, which the read end sees as a hang-up, the way logind sees it.
*/
class FakeLogind
{
public:
    FakeLogind();
    ~FakeLogind();

    /** False when dbus-daemon could not be started or the name could not be owned. */
    bool isRunning() const noexcept                  { return running; }

    struct InhibitCall
    {
        std::string what, who, why, mode;
    };

    /** Every Inhibit call answered so far. Any thread. */
    std::vector<InhibitCall> calls() const;

    /** Locks handed out and not yet released by their holder. Any thread. */
    int locksHeld() const;

    /** Waits until every lock handed out has been released (the holder's close reaches
        the read end a moment later); false when one is still held after the timeout.
    */
    bool waitForRelease (int timeoutMs = 2000) const;

    /** From now on records Inhibit calls but never answers them, like a logind that hangs. */
    void stopAnswering() noexcept                    { answering = false; }

    /** From now on refuses (access denied) every Inhibit call whose "what" holds this text,
        as polkit does for a user who may not take those locks. Before the first call only.
    */
    void refuseWhatHolding (const std::string& text)  { refused = text; }

private:
    static const sd_bus_vtable* managerVTable();
    static int handleInhibit (sd_bus_message*, void*, sd_bus_error*);
    void serve();

    TemporaryFolder folder;
    juce::ChildProcess daemon;
    std::string address, previousAddress;
    bool hadPreviousAddress = false;

    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    std::thread loop;
    std::atomic<bool> stopping { false }, answering { true };
    std::string refused;
    bool running = false;

    mutable std::mutex lock;
    std::vector<InhibitCall> received;
    std::vector<int> readEnds;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FakeLogind)
};

} // namespace testing_helpers
