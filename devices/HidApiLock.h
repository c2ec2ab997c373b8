#pragma once

#include <mutex>

/** hidapi keeps one process-wide error text, which hid_init, hid_exit, hid_enumerate and
    hid_open_path free and replace: two of those calls on two threads at once can free it
    twice. Every caller holds this lock for the call. Calls on an open device (hid_write,
    hid_read, hid_close) keep their errors with the device and need no lock.
*/
inline std::mutex& hidApiGlobalLock()
{
    static std::mutex lock;
    return lock;
}
