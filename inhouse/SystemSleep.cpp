#include "inhouse/SystemSleep.h"

#include "platform/LibraryFunction.h"

#include <cerrno>
#include <cstdint>
#include <mutex>

#if defined (_WIN32)
 #include <windows.h>
#else
 #include <fcntl.h>
 #include <unistd.h>
 #include <systemd/sd-bus.h>
#endif

namespace juce
{

namespace
{
    std::mutex& sleepLock()
    {
        static std::mutex lock;
        return lock;
    }

    bool sleepAllowed = true;

   #if ! defined (_WIN32)
    int inhibitorFd = -1;

    // Never let a hung bus stall the write thread for long; logind answers at once.
    constexpr uint64_t inhibitCallTimeoutMicroseconds = 2 * 1000 * 1000;

    /** The sd-bus calls, from libsystemd opened the first time an inhibitor is wanted: a
        window that only waits for a device does not carry the library and the half-dozen
        it needs in turn.
    */
    struct SystemdBus
    {
        SystemdBus()
        {
            if (library.open ("libsystemd.so.0"))
                loaded = loadLibraryFunction (library, openSystem, "sd_bus_open_system")
                          && loadLibraryFunction (library, setMethodCallTimeout, "sd_bus_set_method_call_timeout")
                          && loadLibraryFunction (library, callMethod, "sd_bus_call_method")
                          && loadLibraryFunction (library, readMessage, "sd_bus_message_read")
                          && loadLibraryFunction (library, freeError, "sd_bus_error_free")
                          && loadLibraryFunction (library, unrefMessage, "sd_bus_message_unref")
                          && loadLibraryFunction (library, flushCloseUnref, "sd_bus_flush_close_unref");
        }

        /** Loaded on the first call and kept for the rest of the run. */
        static const SystemdBus& get()
        {
            static const SystemdBus bus;
            return bus;
        }

        DynamicLibrary library;
        bool loaded = false;
        decltype (&::sd_bus_open_system) openSystem = nullptr;
        decltype (&::sd_bus_set_method_call_timeout) setMethodCallTimeout = nullptr;
        decltype (&::sd_bus_call_method) callMethod = nullptr;
        decltype (&::sd_bus_message_read) readMessage = nullptr;
        decltype (&::sd_bus_error_free) freeError = nullptr;
        decltype (&::sd_bus_message_unref) unrefMessage = nullptr;
        decltype (&::sd_bus_flush_close_unref) flushCloseUnref = nullptr;
    };

    /** What the two locks hold off. Sleep and shutdown come first and alone: polkit lets a
        user who may sleep the machine take them where it refuses the keys (an SSH session).
    */
    constexpr const char* sleepAndShutdown = "shutdown:sleep:idle";
    constexpr const char* powerKeys = "handle-power-key:handle-suspend-key:handle-hibernate-key:handle-lid-switch";

    int keysInhibitorFd = -1;
    bool refusalSaid = false;

    /** The lock's descriptor, or -1: then refusal says why when logind answered no, and
        answered is false when it did not answer in time.
    */
    int takeInhibitor (const char* what, juce::String& refusal, bool& answered)
    {
        answered = true;

        const auto& sd = SystemdBus::get();
        sd_bus* bus = nullptr;

        // Without libsystemd there is no logind to ask either.
        if (! sd.loaded || sd.openSystem (&bus) < 0)
            return -1;

        sd.setMethodCallTimeout (bus, inhibitCallTimeoutMicroseconds);

        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int fd = -1;

        const auto called = sd.callMethod (bus,
                                "org.freedesktop.login1",
                                "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager",
                                "Inhibit",
                                &error,
                                &reply,
                                "ssss",
                                what,
                                "VYN Device Updater",
                                "Writing firmware to a device: turning off or sleeping now could damage the device",
                                "block");

        if (called >= 0)
        {
            int received = -1;

            // The descriptor belongs to the reply message, so keep a copy of our own.
            if (sd.readMessage (reply, "h", &received) >= 0 && received >= 0)
                fd = ::fcntl (received, F_DUPFD_CLOEXEC, 3);
        }
        else if (called == -ETIMEDOUT)
        {
            answered = false;
        }
        else if (called == -EACCES || called == -EPERM)
        {
            // polkit said no; any other error means no logind to ask, which is not news.
            refusal = juce::String::fromUTF8 (error.message != nullptr ? error.message
                                              : error.name != nullptr ? error.name : "no reason given");
        }

        sd.freeError (&error);
        sd.unrefMessage (reply);
        sd.flushCloseUnref (bus);
        return fd;
    }
   #endif
}

bool allowSystemSleep (bool allow)
{
    const std::lock_guard<std::mutex> guard (sleepLock());
    sleepAllowed = allow;

   #if defined (_WIN32)
    SetThreadExecutionState (allow ? ES_CONTINUOUS
                                   : (ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED));
   #else
    if (allow)
    {
        for (auto* fd : { &inhibitorFd, &keysInhibitorFd })
        {
            if (*fd >= 0)
                ::close (*fd);

            *fd = -1;
        }
    }
    else if (inhibitorFd < 0 && keysInhibitorFd < 0)
    {
        juce::String sleepRefusal, keysRefusal;
        bool answered = true;
        inhibitorFd = takeInhibitor (sleepAndShutdown, sleepRefusal, answered);

        // A logind that does not answer holds the caller up once only.
        if (answered)
            keysInhibitorFd = takeInhibitor (powerKeys, keysRefusal, answered);

        // Said once per run: the transfer goes on either way.
        if ((sleepRefusal.isNotEmpty() || keysRefusal.isNotEmpty()) && ! refusalSaid)
        {
            refusalSaid = true;
            juce::Logger::writeToLog ("Note: the system refused to "
                                      + juce::String (sleepRefusal.isNotEmpty() ? "hold off sleep and shutdown" : "hold off the power, suspend and lid keys")
                                      + " while firmware is written (" + (sleepRefusal.isNotEmpty() ? sleepRefusal : keysRefusal) + ")"
                                      + (sleepRefusal.isNotEmpty() && keysRefusal.isNotEmpty() ? ", and the power, suspend and lid keys too"
                                                                                                  : juce::String())
                                      + ": keep the computer on until the update has finished.");
        }
    }
   #endif

    return true;
}

bool isSystemSleepAllowed()
{
    const std::lock_guard<std::mutex> guard (sleepLock());
    return sleepAllowed;
}

bool isHoldingSleepInhibitor()
{
   #if defined (_WIN32)
    return false;
   #else
    const std::lock_guard<std::mutex> guard (sleepLock());
    return inhibitorFd >= 0;
   #endif
}

//==============================================================================
namespace
{
    std::mutex& blockCountLock()
    {
        static std::mutex lock;
        return lock;
    }

    int sleepBlocks = 0;
}

ScopedSleepBlock::ScopedSleepBlock()
{
    // Held across the call, so that one thread's first block and another's last end
    // cannot cross: the inhibitor is taken and let go of in the order of the counts.
    const std::lock_guard<std::mutex> guard (blockCountLock());

    if (sleepBlocks++ == 0)
        allowSystemSleep (false);
}

ScopedSleepBlock::~ScopedSleepBlock()
{
    const std::lock_guard<std::mutex> guard (blockCountLock());

    if (--sleepBlocks == 0)
        allowSystemSleep (true);
}

} // namespace juce
