/*
 * Decides which attached devices a selection picks. matches() holds the rule: values of one kind
 * are alternatives, while the kinds given narrow each other. The check for values that picked
 * nothing applies that same rule, so it agrees with what is selected.
 */
#include "engine/DeviceSelection.h"

bool DeviceSelection::takesSeveral() const noexcept
{
    return everyDevice || paths.size() > 1 || serials.size() > 1 || ports.size() > 1;
}

bool DeviceSelection::matches (const HidDeviceEntry& d) const
{
    // A kind without values sets no condition, so an empty selection picks every device.
    return (paths.isEmpty() || paths.contains (d.path))
        && (serials.isEmpty() || serials.contains (d.serialNumber))
        && (ports.isEmpty() || ports.contains (d.port));
}

const juce::String& DeviceSelection::textOf (const HidDeviceEntry& device, Kind kind) noexcept
{
    switch (kind)
    {
        case Kind::serial:  return device.serialNumber;
        case Kind::port:    return device.port;
        case Kind::path:
        default:            return device.path;
    }
}

juce::Array<DeviceSelection::Value> DeviceSelection::values() const
{
    juce::Array<Value> all;

    for (const auto& p : paths)     all.add ({ Kind::path, p });
    for (const auto& s : serials)   all.add ({ Kind::serial, s });
    for (const auto& p : ports)     all.add ({ Kind::port, p });

    return all;
}

juce::Array<DeviceSelection::Value> DeviceSelection::valuesMatchingNone (const juce::Array<HidDeviceEntry>& devices) const
{
    juce::Array<Value> none;

    for (const auto& v : values())
    {
        bool found = false;

        // With path A and serial S given, a device at A with another serial fails matches(), so
        // both values are returned.
        for (const auto& d : devices)
            found = found || (matches (d) && textOf (d, v.kind) == v.text);

        if (! found)
            none.add (v);
    }

    return none;
}
