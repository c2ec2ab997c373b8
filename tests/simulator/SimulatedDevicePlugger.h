#pragma once

#include <juce_events/juce_events.h>

#include "SimulatedDeviceSettings.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

//==============================================================================
/**
    Plugs the simulated devices into the virtual bus as their settings say, in every
    simulated program (the window and vyn-dfu-simulated alike): the count devices at
    appearAfterMs, the k-th of them k times plugEveryMs later, the first out and in again
    after replugFirstAfterMs, each with its own settings (failingDevice); and, as udev
    would, tells the hot-plug manager of every change after the start, and once more when
    access to the nodes comes late (permissionAfterMs).

    Devices due at the start are plugged by the constructor, before the program looks for
    them. A run that ends first leaves the rest unplugged. Message thread only; a message
    loop must exist for the whole life of the object.
*/
class SimulatedDevicePlugger  : private juce::Timer
{
public:
    /** Plugs the devices due now; the settings are copied. */
    explicit SimulatedDevicePlugger (const SimulatedDeviceSettings& settings);

    /** Writes the flash dumps (writeFlashDumps). */
    ~SimulatedDevicePlugger() override;

    /** Writes each device's flash into its dump file (SimulatedDeviceSettings::flashDumpOf),
        once: a device plugged in again is a new one, with the flash it took since. Call it
        once every transfer is over.
    */
    void writeFlashDumps();

    /** The devices as plugged so far, by number; null for one not plugged yet. */
    const std::vector<std::shared_ptr<vhid::Device>>& getDevices() const noexcept   { return devices; }

    /** The whole of a simulated program's main: reads the settings from the environment
        (status 2 with the reason when they are wrong), makes the message loop, plugs the
        devices while the program runs, and writes the flash dumps when it returns or ends
        through exit().
    */
    static int runProgram (const std::function<int()>& program);

    /** How long after unplugging the first device it is plugged in again, as a hand does it. */
    static constexpr int replugGapMs = 300;

private:
    using Clock = std::chrono::steady_clock;

    struct Change
    {
        int atMs;
        int device;
        enum Kind { plug, unplug, permission } kind;
    };

    void timerCallback() override;
    void applyDue (bool tellManager);
    int millisecondsSinceStart() const;
    static void tellManager (const char* action);

    const SimulatedDeviceSettings settings;
    std::vector<std::shared_ptr<vhid::Device>> devices;
    std::vector<Change> changes;
    size_t next = 0;
    Clock::time_point start;
    bool dumpsWritten = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SimulatedDevicePlugger)
};
