#pragma once

namespace juce
{

/** Lets the system sleep again (true) or keeps it awake while flash is written (false).

    On Windows this sets the thread execution state: continuous, system required and
    display required while sleep is blocked, continuous alone when it is allowed again.

    On Linux it takes two systemd-logind inhibitor locks ("block" mode) over the system bus,
    one for shutdown and reboot, sleep and idle, and one for the power, suspend, hibernate
    and lid keys, asked for separately so that where polkit refuses the keys (an SSH session)
    sleep and shutdown are still held off; each with a reason that desktops show to a user who
    tries to turn the computer off, held until sleep is allowed again and released by closing
    its file descriptor. A lock that logind refuses is said once per run (juce::Logger, so
    standard error by default). Asking to block while a lock is already held keeps it.
    Without a system bus or logind nothing is taken, and nothing said.

    Always returns true. Safe to call from any thread (the write thread and the message
    thread both call it).
*/
bool allowSystemSleep (bool allow);

/** True unless the last call of allowSystemSleep asked to keep the system awake.
    Safe to call from any thread.
*/
bool isSystemSleepAllowed();

/** True while the logind lock for sleep and shutdown is actually held (always false on Windows).
    Safe to call from any thread.
*/
bool isHoldingSleepInhibitor();

/** Keeps the system awake for as long as any one of these exists, whichever threads make
    them: the first takes the inhibitor (allowSystemSleep (false)), and the end of the last
    one lets the system sleep again. Several transfers at once each hold one.
*/
class ScopedSleepBlock
{
public:
    ScopedSleepBlock();
    ~ScopedSleepBlock();

    ScopedSleepBlock (const ScopedSleepBlock&) = delete;
    ScopedSleepBlock& operator= (const ScopedSleepBlock&) = delete;
};

} // namespace juce
