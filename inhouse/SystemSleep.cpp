#include "inhouse/SystemSleep.h"

#include "inhouse/LibraryFunction.h"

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

    int takeInhibitor()
    {
        const auto& sd = SystemdBus::get();
        sd_bus* bus = nullptr;

        // Without libsystemd there is no logind to ask either.
        if (! sd.loaded || sd.openSystem (&bus) < 0)
            return -1;

        sd.setMethodCallTimeout (bus, inhibitCallTimeoutMicroseconds);

        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int fd = -1;

        if (sd.callMethod (bus,
                                "org.freedesktop.login1",
                                "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager",
                                "Inhibit",
                                &error,
                                &reply,
                                "ssss",
                                "shutdown:sleep:idle:handle-power-key:handle-suspend-key:handle-hibernate-key:handle-lid-switch",
                                "VYN Device Updater",
                                "Writing firmware to a device: turning off or sleeping now could damage the device",
                                "block") >= 0)
        {
            int received = -1;

            // The descriptor belongs to the reply message, so keep a copy of our own.
            if (sd.readMessage (reply, "h", &received) >= 0 && received >= 0)
                fd = ::fcntl (received, F_DUPFD_CLOEXEC, 3);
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
        if (inhibitorFd >= 0)
            ::close (inhibitorFd);

        inhibitorFd = -1;
    }
    else if (inhibitorFd < 0)
    {
        inhibitorFd = takeInhibitor();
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
