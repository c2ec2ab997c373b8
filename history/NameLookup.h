#pragma once

#include <juce_core/juce_core.h>

#include <functional>

//==============================================================================
/**
    Looks up a host name's address without the caller waiting longer than it chooses: the
    system's resolver (getaddrinfo, which may wait its own 30 s or more for a name server that
    never answers) runs on a helper thread of its own that nobody joins or stops. The caller
    waits for the answer up to a deadline and goes; a helper that is still waiting then keeps
    only what it shares with nobody else and ends whenever the resolver gives up (or with the
    process), so no thread is ever waited for without bound, nor killed.

    One call at a time per object; any thread.
*/
class NameLookup
{
public:
    /** The first address of the name (IPv4 or IPv6, as text libpq's hostaddr takes), or
        empty with getError() when the name has none, the resolver failed, shouldStop said
        so, or no answer came by deadlineMs (juce::Time::getMillisecondCounterHiRes()).
    */
    juce::String addressOf (const juce::String& hostName, double deadlineMs, const std::function<bool()>& shouldStop = {});

    /** Why the last lookup gave no address. */
    const juce::String& getError() const noexcept       { return error; }

private:
    juce::String error;
};
