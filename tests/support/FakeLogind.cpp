/*
 * Starts a dbus-daemon on a socket in a temporary folder, takes logind's name on it and serves
 * Inhibit calls from a thread of its own. The constructor goes from daemon to connection, name,
 * environment variable and thread, and stops at the first failure with running still false. Once
 * the thread runs, it alone uses the connection until the destructor has joined it. The recorded
 * calls and the pipes' read ends are shared with the test under one mutex.
 */
#include "TestHelpers.h"
#include "FakeLogind.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace testing_helpers
{

const sd_bus_vtable* FakeLogind::managerVTable()
{
    // Static because sd-bus keeps using the table after registration. Inhibit takes four strings
    // and returns one file descriptor.
    static const sd_bus_vtable table[] =
    {
        SD_BUS_VTABLE_START (0),
        SD_BUS_METHOD ("Inhibit", "ssss", "h", &FakeLogind::handleInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END
    };

    return table;
}

FakeLogind::FakeLogind()
{
    // The flag tells an unset variable from one set to an empty text, so the destructor can
    // restore either state.
    if (const char* previous = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS"))
    {
        hadPreviousAddress = true;
        previousAddress = previous;
    }

    const auto socket = folder.folder.getChildFile ("system_bus_socket").getFullPathName();
    address = "unix:path=" + socket.toStdString();

    if (! daemon.start (juce::StringArray { "dbus-daemon", "--session", "--nofork", "--nopidfile",
                                            juce::String ("--address=") + address },
                        0))
        return;

    // The daemon takes a moment to listen; the connection is retried until it does.
    for (int attempt = 0; attempt < 200 && bus == nullptr; ++attempt)
    {
        // Each attempt needs a new connection object, as one that failed to start is not reused.
        // With 200 attempts and 25 ms between them, it gives up after about five seconds.
        sd_bus* candidate = nullptr;

        if (sd_bus_new (&candidate) >= 0
             && sd_bus_set_address (candidate, address.c_str()) >= 0
             && sd_bus_set_bus_client (candidate, 1) >= 0
             && sd_bus_start (candidate) >= 0)
        {
            bus = candidate;
            break;
        }

        sd_bus_unref (candidate);
        juce::Thread::sleep (25);
    }

    if (bus == nullptr)
        return;

    if (sd_bus_request_name (bus, "org.freedesktop.login1", 0) < 0
         || sd_bus_add_object_vtable (bus, &slot, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", managerVTable(), this) < 0)
        return;

    // Set only once the name is owned and the object is in place, so a client that follows the
    // address finds the service there.
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    running = true;
    loop = std::thread ([this] { serve(); });
}

FakeLogind::~FakeLogind()
{
    // The thread must have ended before the slot and the connection are released. Both may be null
    // after an early return in the constructor, which the sd-bus calls accept.
    stopping = true;

    if (loop.joinable())
        loop.join();

    sd_bus_slot_unref (slot);
    sd_bus_flush_close_unref (bus);

    if (hadPreviousAddress)
        setenv ("DBUS_SYSTEM_BUS_ADDRESS", previousAddress.c_str(), 1);
    else
        unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");

    daemon.kill();

    for (auto fd : readEnds)
        ::close (fd);
}

void FakeLogind::serve()
{
    while (! stopping)
    {
        if (sd_bus_process (bus, nullptr) > 0)
            continue;

        // Reached when no message is left to process. The time is in microseconds, so the stopping
        // flag is looked at again after 20 ms at the latest.
        sd_bus_wait (bus, 20 * 1000);
    }
}

int FakeLogind::handleInhibit (sd_bus_message* message, void* userData, sd_bus_error* error)
{
    auto& self = *static_cast<FakeLogind*> (userData);
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;

    const int r = sd_bus_message_read (message, "ssss", &what, &who, &why, &mode);

    if (r < 0)
        return r;

    if (! self.answering)
    {
        // Recorded, and left without a reply: the caller waits for one until its timeout.
        const std::lock_guard<std::mutex> guard (self.lock);
        self.received.push_back ({ what, who, why, mode });
        // A positive result marks the call as handled, which keeps sd-bus from answering it
        // itself.
        return 1;
    }

    // As polkit answers a user who may not have these locks.
    if (! self.refused.empty() && std::string (what).find (self.refused) != std::string::npos)
    {
        {
            // The refused text may stand anywhere in what: "sleep" refuses "sleep" as well as
            // "shutdown:sleep".
            const std::lock_guard<std::mutex> guard (self.lock);
            self.received.push_back ({ what, who, why, mode });
        }

        // Returns a negative error code, upon which sd-bus sends the error as the reply.
        return sd_bus_error_set (error, "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
    }

    // ends[0] is the read end kept here, ends[1] the write end for the caller. Close-on-exec keeps
    // child processes from inheriting a write end, which would make the lock look held after its
    // release.
    int ends[2];

    if (pipe2 (ends, O_CLOEXEC) < 0)
        return -errno;

    {
        // Recorded before the reply goes out, so a caller that has its lock already finds it
        // counted in locksHeld().
        const std::lock_guard<std::mutex> guard (self.lock);
        self.received.push_back ({ what, who, why, mode });
        self.readEnds.push_back (ends[0]);
    }

    // The reply carries its own copy of the descriptor.
    const int result = sd_bus_reply_method_return (message, "h", ends[1]);
    ::close (ends[1]);
    return result;
}

std::vector<FakeLogind::InhibitCall> FakeLogind::calls() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return received;
}

int FakeLogind::locksHeld() const
{
    const std::lock_guard<std::mutex> guard (lock);
    int held = 0;

    for (auto fd : readEnds)
    {
        // poll() reports a hang-up even though only POLLIN is asked for.
        pollfd p { fd, POLLIN, 0 };

        if (poll (&p, 1, 0) == 0)
            ++held;   // no hang-up yet: someone still holds the write end
    }

    return held;
}

bool FakeLogind::waitForRelease (int timeoutMs) const
{
    std::vector<int> ends;

    {
        // Works on a copy so that the mutex is free during the wait and new calls can be recorded.
        // Locks handed out after this point are not waited for.
        const std::lock_guard<std::mutex> guard (lock);
        ends = readEnds;
    }

    // One deadline covers all locks: if the first takes 1500 of 2000 ms, 500 ms remain for the
    // second. Past the deadline the rest are still polled once with no wait.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (auto fd : ends)
    {
        const auto now = juce::Time::getMillisecondCounter();
        pollfd p { fd, POLLIN, 0 };

        if (poll (&p, 1, now < end ? (int) (end - now) : 0) == 0)
            return false;
    }

    return true;
}

} // namespace testing_helpers
