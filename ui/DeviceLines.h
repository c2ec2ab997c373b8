#pragma once

#include "engine/UpdateOutcome.h"
#include "engine/UpdateSession.h"

//==============================================================================
/**
    One line per attached device, as a person follows several devices: its serial number
    (else its path), the version it reported, and where its update is: waiting, writing with
    its percent, done, up to date, or failed with the reason's short text.

    It holds no rules of its own: it only keeps what the engine reported through
    UpdateSession::Listener (the devices of a search, and each device's transfer start,
    progress and end) and what the update runs said of each device at its end, so whatever
    drives the engine (Start Update, a station) can show its devices with it. Each device
    keeps its line's state for as long as it stays attached, whatever else comes and goes; a
    device that was removed loses its line, and one plugged in starts from waiting. reset()
    starts every line again from waiting (another file). Message thread only.
*/
class DeviceLines
{
public:
    DeviceLines();
    ~DeviceLines();

    /** A transfer's state as a line shows it. */
    enum class State
    {
        waiting,
        writing,
        done,
        upToDate,
        failed
    };

    /** The devices of a search, in the engine's order. Returns true when a line changed;
        devicesChanged, when given, is set to whether a device came or went.
    */
    bool devicesFound (const UpdateSession::DeviceList& devices, bool* devicesChanged = nullptr);

    /** Every line waits again (a new file, a refresh the user asked for). */
    void reset();

    /** A device's transfer has started: it is being written, at 0 %. */
    bool transferStarted (const UpdateSession::Device& device);

    /** Returns true when the device's whole percent changed. */
    bool transferProgress (const UpdateSession::Device& device, uint32_t blocksWritten, uint32_t totalBlocks);

    /** The device's transfer has ended, done or failed for this reason. */
    bool transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure);

    /** What a run did with the device in the end: written, failed, or left as it was because
        it already runs the image's version or a newer one. Returns true when its line changed.
    */
    bool deviceDone (const UpdateOutcome::Device& result);

    /** How many lines there are: one per device of the last search. */
    int size() const noexcept                      { return lines.size(); }

    /** The state of the line of this device (by its identity); waiting for an unknown one. */
    State getState (const HidDeviceEntry& device) const;

    /** Whether the line at this index (in toText()'s order) is of a failed transfer. */
    bool isFailed (int index) const                { return lines[index].state == State::failed; }

    /** The lines in the current language, one per device, joined by new lines: "label -
        version - state"; the version is left out when the device gave none.
    */
    juce::String toText() const;

    /** The short text of a failure's reason, in the current language ("write failed"). */
    static juce::String failureShortText (HID_Write_Thread::Failure failure);

private:
    struct Line
    {
        juce::String identity, label, version;
        State state = State::waiting;
        int percent = 0;
        HID_Write_Thread::Failure failure = HID_Write_Thread::Failure::none;
    };

    Line* find (const HidDeviceEntry& device);
    const Line* find (const HidDeviceEntry& device) const;

    juce::Array<Line> lines;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceLines)
};
