/*
 * Uses an flock on a lock file to decide whether this process is the user's first, and then either
 * listens on a Unix socket or sends its arguments to the process that does. claim tries tryLock
 * and handOver in turn until one succeeds or the time is up. In the lock holder, the Listener
 * thread reads a message to its end, acknowledges it and posts the decoded arguments to the
 * message thread, where received passes them to onArguments. The lock must be held before the
 * socket path is removed and bound, and the path is removed again before the lock is let go, so
 * that two instances never fight over it.
 */
#include "shell/SingleInstance.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    // What a later start sends: each argument as UTF-8 followed by a zero byte; then it
    // closes its side. The running instance answers with one byte once it has them all.
    constexpr char acknowledgement = 'k';
    // Counts the zero bytes too. A longer message is dropped without an acknowledgement, so
    // handOver fails in the sending process.
    constexpr size_t maximumMessageBytes = 64 * 1024;
    // Bounds each single wait for the other side, not the exchange as a whole.
    constexpr int peerTimeoutMs = 2000;
    constexpr int retryIntervalMs = 50;

    // lstat does not follow a symbolic link, so a link to a folder is refused as well. With the
    // mask 0077, mode 0700 passes, while 0750 leaves 0050 and fails.
    bool isPrivateFolderOfThisUser (const juce::File& folder)
    {
        struct stat info {};

        if (::lstat (folder.getFullPathName().toRawUTF8(), &info) != 0)
            return false;

        return S_ISDIR (info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 0077) == 0;
    }

    // Fails when the path and its terminating zero do not fit into sun_path. The byte count leaves
    // the terminator out, hence >=; the terminator itself comes from the memset.
    bool fillAddress (const juce::File& socketFile, sockaddr_un& address)
    {
        const auto path = socketFile.getFullPathName();
        std::memset (&address, 0, sizeof (address));
        address.sun_family = AF_UNIX;

        if (path.getNumBytesAsUTF8() >= sizeof (address.sun_path))
            return false;

        std::memcpy (address.sun_path, path.toRawUTF8(), path.getNumBytesAsUTF8());
        return true;
    }

    // Not juce::File::deleteFile: JUCE takes a socket for a folder (S_IFSOCK has S_IFDIR's bit).
    void removeSocket (const juce::File& socketFile)
    {
        ::unlink (socketFile.getFullPathName().toRawUTF8());
    }

    // Also true when the peer hung up or the descriptor has an error, which the send or recv that
    // follows then reports. A signal restarts the wait with the full timeout.
    bool waitFor (int fd, short events, int timeoutMs)
    {
        pollfd p { fd, events, 0 };
        int result;

        do { result = ::poll (&p, 1, timeoutMs); } while (result < 0 && errno == EINTR);

        return result > 0;
    }

    // send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // turns a closed peer into an error return, where SIGPIPE would end the process.
    bool sendAll (int fd, const char* data, size_t size)
    {
        while (size > 0)
        {
            if (! waitFor (fd, POLLOUT, peerTimeoutMs))
                return false;

            const auto sent = ::send (fd, data, size, MSG_NOSIGNAL);

            if (sent < 0 && errno == EINTR)
                continue;

            if (sent <= 0)
                return false;

            data += sent;
            size -= (size_t) sent;
        }

        return true;
    }

    // Every zero byte ends one argument: the bytes a 0 b c 0 give "a" (start 0, length 1) and "bc"
    // (start 2, length 2). Two zeros in a row give an empty argument, and bytes after the last
    // zero are dropped.
    juce::StringArray decodeArguments (const juce::MemoryBlock& bytes)
    {
        juce::StringArray arguments;
        const auto* data = static_cast<const char*> (bytes.getData());
        size_t start = 0;

        for (size_t i = 0; i < bytes.getSize(); ++i)
        {
            if (data[i] == 0)
            {
                arguments.add (juce::String::fromUTF8 (data + start, (int) (i - start)));
                start = i + 1;
            }
        }

        return arguments;
    }
}

//==============================================================================
// Accepts later starts on its own thread and posts their arguments to the message thread.
class SingleInstance::Listener  : private juce::Thread
{
public:
    Listener (int listeningSocket, juce::WeakReference<SingleInstance> ownerToTell)
        : juce::Thread ("single instance"), socketFd (listeningSocket), owner (ownerToTell)
    {
        // Without the pipe the thread still stops, only later: run then polls the socket alone and
        // looks at the exit flag at least every 500 ms while idle.
        if (::pipe2 (wakePipe, O_CLOEXEC) != 0)
            wakePipe[0] = wakePipe[1] = -1;

        startThread();
    }

    // The order matters: set the exit flag, wake the poll, wait for the thread, and only then
    // close the descriptors it uses. Closing them earlier could let the thread poll a number that
    // has been given to another file.
    ~Listener() override
    {
        signalThreadShouldExit();

        if (wakePipe[1] >= 0)
        {
            const char byte = 0;
            [[maybe_unused]] const auto written = ::write (wakePipe[1], &byte, 1);
        }

        // Twice the peer timeout leaves room for one wait in receive followed by one in sendAll.
        stopThread (peerTimeoutMs * 2);

        for (auto fd : { socketFd, wakePipe[0], wakePipe[1] })
            if (fd >= 0)
                ::close (fd);
    }

private:
    void run() override
    {
        while (! threadShouldExit())
        {
            pollfd p[2] { { socketFd, POLLIN, 0 }, { wakePipe[0], POLLIN, 0 } };

            // A timeout, an error or a byte on the wake pipe alone leads back to the loop
            // condition. That byte is never read, which does no harm because the exit flag was set
            // before it was written.
            if (::poll (p, wakePipe[0] >= 0 ? 2 : 1, 500) <= 0 || (p[0].revents & POLLIN) == 0)
                continue;

            const int peer = ::accept4 (socketFd, nullptr, nullptr, SOCK_CLOEXEC);

            if (peer < 0)
                continue;

            juce::MemoryBlock message;

            if (receive (peer, message))
            {
                const char byte = acknowledgement;
                // Tells the sender that the arguments have arrived, not that they have been acted
                // on.
                sendAll (peer, &byte, 1);

                // The weak reference is resolved on the message thread, where the owner is also
                // destroyed, so arguments that arrive too late find null and are dropped.
                juce::MessageManager::callAsync ([weak = owner, arguments = decodeArguments (message)]
                {
                    if (auto* instance = weak.get())
                        instance->received (arguments);
                });
            }

            ::close (peer);
        }
    }

    // The message has no length field; the sender's shutdown, seen here as a recv of 0, marks its
    // end. A timeout, an error or too many bytes gives false and the peer gets no answer.
    bool receive (int peer, juce::MemoryBlock& message)
    {
        char buffer[4096];

        for (;;)
        {
            if (threadShouldExit() || ! waitFor (peer, POLLIN, peerTimeoutMs))
                return false;

            const auto got = ::recv (peer, buffer, sizeof (buffer), 0);

            if (got < 0 && errno == EINTR)
                continue;

            if (got < 0)
                return false;

            if (got == 0)
                return true;

            if (message.getSize() + (size_t) got > maximumMessageBytes)
                return false;

            message.append (buffer, (size_t) got);
        }
    }

    const int socketFd;
    int wakePipe[2] { -1, -1 };
    juce::WeakReference<SingleInstance> owner;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Listener)
};

//==============================================================================
SingleInstance::SingleInstance (const juce::String& instanceName)
    : name (instanceName)
{
}

// The listener goes first, so that its thread has ended before the socket path disappears. lockFd
// is still -1 when no lock was taken, and then another instance's socket is left alone.
SingleInstance::~SingleInstance()
{
    listener = nullptr;

    if (lockFd >= 0)
    {
        // Only the lock holder may remove the socket: a later start may bind it anew.
        removeSocket (getSocketFile (name));
        ::close (lockFd);
    }
}

// A relative or unset variable leads to the folder in /tmp. An absolute one that fails the check
// gives juce::File() and does not fall back.
juce::File SingleInstance::getRuntimeFolder (const juce::String& instanceName)
{
    const auto runtime = juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {});

    if (runtime.startsWithChar ('/'))
    {
        const juce::File folder (runtime);
        return isPrivateFolderOfThisUser (folder) ? folder : juce::File();
    }

    // The result of mkdir is not looked at, since the folder may exist from an earlier run; the
    // check after it decides in either case.
    const juce::File fallback ("/tmp/" + instanceName + "-" + juce::String ((int) ::getuid()));
    ::mkdir (fallback.getFullPathName().toRawUTF8(), 0700);

    return isPrivateFolderOfThisUser (fallback) ? fallback : juce::File();
}

juce::File SingleInstance::getLockFile (const juce::String& instanceName)
{
    const auto folder = getRuntimeFolder (instanceName);
    return folder == juce::File() ? juce::File() : folder.getChildFile (instanceName + ".lock");
}

juce::File SingleInstance::getSocketFile (const juce::String& instanceName)
{
    const auto folder = getRuntimeFolder (instanceName);
    return folder == juce::File() ? juce::File() : folder.getChildFile (instanceName + ".socket");
}

SingleInstance::Role SingleInstance::claim (const juce::StringArray& arguments, int timeoutMs)
{
    if (getRuntimeFolder (name) == juce::File())
        return Role::first;

    // A timeout of 0 or less still allows one try at the lock and one at the hand-over, because
    // the clock is read after both.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);

    for (;;)
    {
        if (tryLock())
            return Role::first;

        if (handOver (arguments))
            return Role::handedOver;

        // The holder may be starting and not listen yet, or be ending and about to let go.
        if (juce::Time::getMillisecondCounter() >= end)
            return Role::unreachable;

        juce::Thread::sleep (retryIntervalMs);
    }
}

bool SingleInstance::tryLock()
{
    const auto lockFile = getLockFile (name);
    const int fd = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

    // Without a lock file there is no guard at all: better to run than to refuse.
    if (fd < 0)
        return true;

    // The lock belongs to this open descriptor, so the kernel drops it even when the process
    // crashes; no stale lock has to be detected.
    if (::flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close (fd);
        return false;
    }

    sockaddr_un address;
    const auto socketFile = getSocketFile (name);
    const int socketFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    // A socket left by an instance that crashed is stale: whoever holds the lock owns the name.
    removeSocket (socketFile);

    if (socketFd < 0 || ! fillAddress (socketFile, address)
         || ::bind (socketFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
         || ::listen (socketFd, 8) != 0)
    {
        // Still the only instance, only later starts cannot reach it and will give up.
        if (socketFd >= 0)
            ::close (socketFd);

        lockFd = fd;
        return true;
    }

    lockFd = fd;
    listener = std::make_unique<Listener> (socketFd, juce::WeakReference<SingleInstance> (this));
    return true;
}

bool SingleInstance::handOver (const juce::StringArray& arguments)
{
    sockaddr_un address;

    if (! fillAddress (getSocketFile (name), address))
        return false;

    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (fd < 0)
        return false;

    // Fails while the holder is not listening yet; claim then tries again after retryIntervalMs.
    bool ok = ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;

    if (ok)
    {
        juce::MemoryOutputStream message;

        for (auto& argument : arguments)
        {
            message << argument;
            message.writeByte (0);
        }

        // Closing only the writing half ends the message and keeps the other half open for the
        // answer. Without arguments nothing is sent before that, and the running instance receives
        // an empty list.
        ok = sendAll (fd, static_cast<const char*> (message.getData()), message.getDataSize())
              && ::shutdown (fd, SHUT_WR) == 0;
    }

    char answer = 0;
    ok = ok && waitFor (fd, POLLIN, peerTimeoutMs) && ::recv (fd, &answer, 1, 0) == 1 && answer == acknowledgement;

    ::close (fd);
    return ok;
}

void SingleInstance::received (const juce::StringArray& arguments)
{
    if (onArguments != nullptr)
        onArguments (arguments);
}
