#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

//==============================================================================
/**
    One running instance per user: a lock file and a local socket in the user's own
    runtime folder ($XDG_RUNTIME_DIR, which only that user may enter). The first start
    holds the lock and listens on the socket; a later start of the same user hands its
    arguments over the socket and ends. Other users have their own folder, so each user
    gets one instance of their own.

    Without $XDG_RUNTIME_DIR (a session without a login manager) the folder is
    /tmp/<name>-<uid>, created with mode 0700 and used only while it belongs to the user
    and nobody else may enter it.

    Create, claim and destroy it on the message thread.
*/
class SingleInstance
{
public:
    /** name: the base of the lock and socket file names. */
    explicit SingleInstance (const juce::String& name);

    /** Stops listening and releases the lock, which also ends with the process. */
    ~SingleInstance();

    enum class Role
    {
        first,          ///< this process holds the lock; later starts reach onArguments
        handedOver,     ///< another instance runs and has received the arguments
        unreachable     ///< another instance holds the lock but did not answer in time
    };

    /** Takes the lock, or hands the arguments to the instance that holds it. Waits at most
        timeoutMs for a running instance that is still starting to listen. Without any
        usable runtime folder or lock file there is no single-instance guard and the result
        is first.
    */
    Role claim (const juce::StringArray& arguments, int timeoutMs = 5000);

    /** Called on the message thread, after claim returned first, with the arguments of
        each later start of the same user.
    */
    std::function<void (const juce::StringArray& arguments)> onArguments;

    /** The folder that holds the lock and the socket; juce::File() when none is usable. */
    static juce::File getRuntimeFolder (const juce::String& name);

    /** The lock file and the socket of an instance named name. */
    static juce::File getLockFile (const juce::String& name);
    static juce::File getSocketFile (const juce::String& name);

private:
    class Listener;

    bool tryLock();
    bool handOver (const juce::StringArray& arguments);
    void received (const juce::StringArray& arguments);

    const juce::String name;
    int lockFd = -1;
    std::unique_ptr<Listener> listener;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SingleInstance)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SingleInstance)
};
