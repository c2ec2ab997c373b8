#pragma once

#include "engine/UpdateOutcome.h"

#include <map>

//==============================================================================
/**
    What a station has done with each device since it was switched on, as its count shows
    it: every device once, in the state its last plug ended in. Written, failed (with its
    reason), up to date (it already ran the image's version or a newer one) or removed
    (unplugged before or while it was written). A device removed during its transfer and
    written once it came back counts once, as written; one written and then found up to
    date on a later plug stays written.

    Message thread only, like the runs it is fed from.
*/
class StationTally
{
public:
    /** A device's final state, as counted. */
    enum class State { written, failed, upToDate, removed };

    /** The state this result counts as; false for one that does not count (checked, stopped,
        another maker's device left alone).
    */
    static bool stateOf (const UpdateOutcome::Device& result, State& state) noexcept;

    /** Takes in one device's end. Returns true when the counts changed. */
    bool add (const UpdateOutcome::Device& result);

    /** How many devices are in this state now. */
    int count (State state) const noexcept;

    /** Starts again from zero. */
    void clear()                                    { latest.clear(); }

private:
    std::map<juce::String, State> latest;     // by the device's identity
};
