#include "devices/HidDeviceLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

HidDeviceLock::HidDeviceLock (const juce::String& devicePath)
    : path (devicePath)
{
}

HidDeviceLock::~HidDeviceLock()
{
    release();
}

HidDeviceLock::Result HidDeviceLock::tryAcquire()
{
    if (fd >= 0)
        return Result::held;

    if (path.isEmpty())
        return Result::unavailable;

    // Read-only and non-blocking: the descriptor only carries the lock and must never wait
    // on the device. Opened on its own, so the lock is ours alone even inside one process.
    const auto node = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

    if (node < 0)
        return Result::unavailable;

    int result;

    do
    {
        result = ::flock (node, LOCK_EX | LOCK_NB);
    }
    while (result != 0 && errno == EINTR);

    if (result != 0)
    {
        const auto error = errno;
        ::close (node);
        return error == EWOULDBLOCK ? Result::busy : Result::unavailable;
    }

    fd = node;
    return Result::held;
}

void HidDeviceLock::release()
{
    if (fd < 0)
        return;

    // Closing the only descriptor of this open file lets the lock go.
    ::close (fd);
    fd = -1;
}
