#include "history/NameLookup.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace
{
    /** What the helper and the caller share; whichever of them is last lets it go. */
    struct Answer
    {
        std::mutex lock;
        std::condition_variable arrived;
        bool done = false;
        std::string address, error;
    };

    void lookUp (const std::string& name, const std::shared_ptr<Answer>& answer)
    {
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;

        addrinfo* found = nullptr;
        const auto status = ::getaddrinfo (name.c_str(), nullptr, &hints, &found);
        std::string address, error;

        if (status != 0)
        {
            error = ::gai_strerror (status);
        }
        else
        {
            char text[INET6_ADDRSTRLEN] = {};

            for (auto* a = found; a != nullptr && address.empty(); a = a->ai_next)
            {
                const void* raw = a->ai_family == AF_INET  ? (const void*) &reinterpret_cast<const sockaddr_in*> (a->ai_addr)->sin_addr
                                : a->ai_family == AF_INET6 ? (const void*) &reinterpret_cast<const sockaddr_in6*> (a->ai_addr)->sin6_addr
                                                           : nullptr;

                if (raw != nullptr && ::inet_ntop (a->ai_family, raw, text, sizeof (text)) != nullptr)
                    address = text;
            }

            ::freeaddrinfo (found);

            if (address.empty())
                error = "it has no address";
        }

        const std::lock_guard<std::mutex> guard (answer->lock);
        answer->address = address;
        answer->error = error;
        answer->done = true;
        answer->arrived.notify_all();
    }
}

juce::String NameLookup::addressOf (const juce::String& hostName, double deadlineMs, const std::function<bool()>& shouldStop)
{
    error.clear();
    auto answer = std::make_shared<Answer>();

    try
    {
        // Never joined: the caller's wait has its own bound; the helper owns its copy of the
        // name and its share of the answer.
        std::thread (lookUp, hostName.toStdString(), answer).detach();
    }
    catch (const std::system_error&)
    {
        error = "no thread could be started to look it up";
        return {};
    }

    std::unique_lock<std::mutex> guard (answer->lock);

    while (! answer->done)
    {
        if (shouldStop != nullptr && shouldStop())
        {
            error = "stopped";
            return {};
        }

        const auto left = deadlineMs - juce::Time::getMillisecondCounterHiRes();

        if (left <= 0)
        {
            error = "no name server answered in time";
            return {};
        }

        answer->arrived.wait_for (guard, std::chrono::milliseconds ((int) juce::jlimit (1.0, 100.0, left)));
    }

    if (answer->address.empty())
        error = juce::String (answer->error);

    return juce::String (answer->address);
}
