#include "devices/DeviceVersionQuery.h"

#include "devices/HidDeviceScanner.h"

DeviceVersionQuery::DeviceVersionQuery (HidDeviceScanner& s)
    : juce::Thread ("version query"),
      scanner (s)
{
}

DeviceVersionQuery::~DeviceVersionQuery()
{
    // The query cannot be interrupted, but it ends: hidapi gives up the reply after 500 ms.
    waitUntilFinished();
}

int DeviceVersionQuery::start (const juce::String& path, Completion onFinished)
{
    {
        const juce::ScopedLock sl (lock);

        // A thread that has delivered its result is only ending; anything else is still asking.
        if (isThreadRunning() && lastResult.id != lastId)
            return 0;
    }

    waitForThreadToExit (-1);

    const juce::ScopedLock sl (lock);
    request = {};
    request.id = ++lastId;
    request.path = path;
    completion = std::move (onFinished);

    if (! startThread())
        return 0;

    return request.id;
}

bool DeviceVersionQuery::isRunning() const
{
    return isThreadRunning();
}

void DeviceVersionQuery::waitUntilFinished()
{
    waitForThreadToExit (-1);
}

DeviceVersionQuery::Result DeviceVersionQuery::getLastResult() const
{
    const juce::ScopedLock sl (lock);
    return lastResult;
}

void DeviceVersionQuery::run()
{
    Result result;
    Completion onFinished;

    {
        const juce::ScopedLock sl (lock);
        result = request;
        onFinished = completion;
    }

    result.version = scanner.readDeviceVersion (result.path.toRawUTF8(), result.opened);

    {
        const juce::ScopedLock sl (lock);
        lastResult = result;
    }

    if (onFinished != nullptr)
        onFinished (result);
}
