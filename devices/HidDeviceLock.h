#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/**
    An advisory lock on one HID device, so that two programs (two windows of different
    users, or the window and the command-line updater) never send reports to the same
    device at the same time.

    The lock is a flock(2) on the device node itself (e.g. /dev/hidraw3): every program
    that may write to the device can open its node, whoever started it, and the kernel
    releases the lock when the holder ends, however it ends. A path that is not a node
    this program can open (no such file, or no access) cannot be locked; opening the
    device itself then fails for the same reason.

    Every program that writes firmware or sends requests to the device holds the lock
    from before it opens the device until after it has closed it.
*/
class HidDeviceLock
{
public:
    enum class Result
    {
        held,           // this object holds the lock now
        busy,           // another holder has it
        unavailable     // the node cannot be opened, so there is nothing to lock
    };

    /** Nothing is locked until tryAcquire(). */
    explicit HidDeviceLock (const juce::String& devicePath);

    /** Releases the lock if held. */
    ~HidDeviceLock();

    /** Takes the lock without waiting. Calling it again while held returns held. */
    Result tryAcquire();

    /** Lets the lock go; a no-op when it is not held. */
    void release();

    bool isHeld() const noexcept                     { return fd >= 0; }

private:
    const juce::String path;
    int fd = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HidDeviceLock)
};
