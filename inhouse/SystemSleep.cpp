#include "inhouse/SystemSleep.h"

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

    int takeInhibitor()
    {
        sd_bus* bus = nullptr;

        if (sd_bus_open_system (&bus) < 0)
            return -1;

        sd_bus_set_method_call_timeout (bus, inhibitCallTimeoutMicroseconds);

        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int fd = -1;

        if (sd_bus_call_method (bus,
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
            if (sd_bus_message_read (reply, "h", &received) >= 0 && received >= 0)
                fd = ::fcntl (received, F_DUPFD_CLOEXEC, 3);
        }

        sd_bus_error_free (&error);
        sd_bus_message_unref (reply);
        sd_bus_flush_close_unref (bus);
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

} // namespace juce
