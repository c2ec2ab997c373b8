/*
 * Boils each device's results down to one current state and counts devices by it. add() asks
 * stateOf() whether a result counts at all, then files the state under the device's identity,
 * normally replacing the earlier one, so a retry moves a device from one count to another instead
 * of adding to both. count() goes through the same map on each call, so there are no totals to
 * keep in step.
 */
#include "engine/StationTally.h"

#include <algorithm>

bool StationTally::stateOf (const UpdateOutcome::Device& result, State& state) noexcept
{
    using Result = UpdateOutcome::Result;

    switch (result.result)
    {
        case Result::updated:
            state = State::written;
            return true;

        case Result::failed:
            // A device pulled out while it was written is a removal, not a fault of the device.
            state = result.failure == HID_Write_Thread::Failure::unplugged ? State::removed : State::failed;
            return true;

        case Result::left:
            state = State::removed;
            return true;

        case Result::notWritten:
            // Every other verdict that kept a device from being written, a newer version included,
            // counts as up to date.
            if (result.verdict == UpdateAdmission::DeviceVerdict::otherMaker)
                return false;

            state = State::upToDate;
            return true;

        case Result::checked:
        case Result::stopped:
        default:
            return false;
    }
}

bool StationTally::add (const UpdateOutcome::Device& result)
{
    // stateOf() leaves this unset when it returns false, so nothing may read it before that check.
    State state;

    if (! stateOf (result, state))
        return false;

    const auto key = result.device.entry.identity();
    const auto previous = latest.find (key);

    // Up to date because it was written here: it stays counted as written.
    if (previous != latest.end() && previous->second == State::written && state == State::upToDate)
        return false;

    if (previous != latest.end() && previous->second == state)
        return false;

    latest[key] = state;
    return true;
}

int StationTally::count (State state) const noexcept
{
    return (int) std::count_if (latest.begin(), latest.end(), [state] (const auto& p) { return p.second == state; });
}
