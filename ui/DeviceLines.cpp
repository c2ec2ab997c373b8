/*
 * Holds one line per device found and turns them into a single text of label, version and state. A
 * search replaces the whole list through devicesFound(), while the transfer calls and deviceDone()
 * look a device up by its identity and change its line in place. Their bool results tell the
 * caller whether there is something new to show, and a device that is not in the list is ignored.
 */
#include "ui/DeviceLines.h"

#include "devices/DeviceText.h"
#include "engine/TransferFailures.h"

DeviceLines::DeviceLines() = default;
DeviceLines::~DeviceLines() = default;

// The result says whether the text differs, while devicesChanged, which may be null, says whether
// the set of devices does. A version that arrives later changes only the first.
bool DeviceLines::devicesFound (const UpdateSession::DeviceList& devices, bool* devicesChanged)
{
    juce::Array<Line> found;
    // The count alone misses a swap: with one of two devices exchanged it is still 2, but the
    // newcomer has no old line and sets the flag below.
    bool changed = devices.size() != lines.size();

    for (const auto& d : devices)
    {
        Line line;
        line.identity = d.entry.identity();
        // toText() parts devices with a newline, so a raw one in a label would split its entry in
        // two.
        line.label = escapeControlCharacters (d.entry.serialNumber.isNotEmpty() ? d.entry.serialNumber : d.entry.path);
        const auto* old = find (d.entry);

        // A device that stays keeps the version it gave while a search asks it again, and what
        // was done with it.
        line.version = d.versionAsked ? escapeControlCharacters (d.version)
                     : old != nullptr ? old->version : juce::String();

        if (old != nullptr)
        {
            line.state = old->state;
            line.percent = old->percent;
            line.failure = old->failure;
        }
        else
        {
            changed = true;
        }

        found.add (line);
    }

    if (devicesChanged != nullptr)
        *devicesChanged = changed;

    // The old lines must stay in place until here, because the loop above reads them through
    // find().
    const auto before = toText();
    lines = found;
    return toText() != before;
}

void DeviceLines::reset()
{
    // Identity, label and version stay, so the same devices can start another run.
    for (auto& line : lines)
    {
        line.state = State::waiting;
        line.percent = 0;
        line.failure = HID_Write_Thread::Failure::none;
    }
}

bool DeviceLines::transferStarted (const UpdateSession::Device& device)
{
    if (auto* line = find (device.entry))
    {
        line->state = State::writing;
        line->percent = 0;
        line->failure = HID_Write_Thread::Failure::none;
        return true;
    }

    return false;
}

bool DeviceLines::transferProgress (const UpdateSession::Device& device, uint32_t blocksWritten, uint32_t totalBlocks)
{
    auto* line = find (device.entry);

    // Late progress must not turn a finished line back, and a total of zero would divide by zero
    // below.
    if (line == nullptr || line->state != State::writing || totalBlocks == 0)
        return false;

    // Widened first, since the product would overflow 32 bits above 42949672 blocks. Division
    // rounds down: 299 of 300 blocks gives 99, so 100 appears only when all are written.
    const auto percent = (int) ((uint64_t) blocksWritten * 100 / totalBlocks);

    if (percent == line->percent)
        return false;

    line->percent = percent;
    return true;
}

bool DeviceLines::transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure)
{
    if (auto* line = find (device.entry))
    {
        line->state = failure == HID_Write_Thread::Failure::none ? State::done : State::failed;
        line->failure = failure;

        if (line->state == State::done)
            line->percent = 100;

        return true;
    }

    return false;
}

bool DeviceLines::deviceDone (const UpdateOutcome::Device& result)
{
    auto* line = find (result.device.entry);

    if (line == nullptr)
        return false;

    const auto before = *line;

    switch (result.result)
    {
        case UpdateOutcome::Result::updated:
            line->state = State::done;
            line->percent = 100;
            line->failure = HID_Write_Thread::Failure::none;
            break;

        case UpdateOutcome::Result::failed:
            line->state = State::failed;
            line->failure = result.failure;
            break;

        case UpdateOutcome::Result::notWritten:
            // Another maker's device left alone is not up to date: it waits, as it was.
            if (result.verdict != UpdateAdmission::DeviceVerdict::otherMaker)
                line->state = State::upToDate;
            break;

        case UpdateOutcome::Result::checked:
        case UpdateOutcome::Result::stopped:
        case UpdateOutcome::Result::left:
        default:
            break;
    }

    // The percentage is left out, as toText() shows it only while writing.
    return line->state != before.state || line->failure != before.failure;
}

DeviceLines::State DeviceLines::getState (const HidDeviceEntry& device) const
{
    if (const auto* line = find (device))
        return line->state;

    return State::waiting;
}

// Gives "label - version - state" for each device, without the version part when that is empty.
juce::String DeviceLines::toText() const
{
    juce::StringArray text;

    for (const auto& line : lines)
    {
        juce::String state;

        switch (line.state)
        {
            case State::waiting:  state = TRANS ("device.state.waiting"); break;
            case State::writing:  state = TRANS ("device.state.writing").replace ("%d", juce::String (line.percent)); break;
            case State::done:     state = TRANS ("device.state.done"); break;
            case State::upToDate: state = TRANS ("device.state.upToDate"); break;
            case State::failed:   state = TRANS ("device.state.failed").replace ("%s", failureShortText (line.failure)); break;
        }

        text.add (line.label + (line.version.isNotEmpty() ? " - " + line.version : juce::String()) + " - " + state);
    }

    return text.joinIntoString ("\n");
}

juce::String DeviceLines::failureShortText (HID_Write_Thread::Failure failure)
{
    // Keyed by the reason vyn-dfu reports, from the one table of failures.
    return TRANS ("device.failed." + juce::String (TransferFailures::of (failure).reason));
}

// The pointer leads into the list itself and must not be kept once devicesFound() replaces it.
DeviceLines::Line* DeviceLines::find (const HidDeviceEntry& device)
{
    for (auto& line : lines)
        if (line.identity == device.identity())
            return &line;

    return nullptr;
}

const DeviceLines::Line* DeviceLines::find (const HidDeviceEntry& device) const
{
    for (const auto& line : lines)
        if (line.identity == device.identity())
            return &line;

    return nullptr;
}
