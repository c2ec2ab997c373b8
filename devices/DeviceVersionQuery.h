#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class HidDeviceScanner;

//==============================================================================
/**
    Asks one device for its version text (HidDeviceScanner::readDeviceVersion: the same
    request, 500 ms wait and result) on a thread of its own, so that the caller's thread
    does not wait for a device that is slow to answer or never does. One query at a time.

    The scanner must outlive this object, and nothing else may use the scanner's version
    query while a query runs here.
*/
class DeviceVersionQuery  : private juce::Thread
{
public:
    /** What one query found. */
    struct Result
    {
        int id = 0;                 /**< the number start() returned for this query */
        juce::String path;          /**< the device asked */
        juce::String version;       /**< empty when it could not be opened or gave no reply */
        bool opened = false;        /**< false when the device could not be opened at all */
    };

    /** Called once per query on the query's own thread, after the device has been closed
        again: copy the result and hand it on; do not block.
    */
    using Completion = std::function<void (const Result&)>;

    explicit DeviceVersionQuery (HidDeviceScanner& scanner);

    /** Waits for a running query to end; its completion is still called. */
    ~DeviceVersionQuery() override;

    /** Starts asking the device at this path. Returns the query's number (never 0), or 0
        when the last query has not delivered its result yet and nothing was started.
        Call it from one thread only.
    */
    int start (const juce::String& path, Completion onFinished);

    /** True from start() until the query's thread has ended, shortly after its completion. */
    bool isRunning() const;

    /** Waits until no query runs. */
    void waitUntilFinished();

    /** The result of the last query that finished; empty before the first one. */
    Result getLastResult() const;

private:
    void run() override;

    HidDeviceScanner& scanner;
    juce::CriticalSection lock;
    Result request, lastResult;
    Completion completion;
    int lastId = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceVersionQuery)
};
