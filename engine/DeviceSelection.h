#pragma once

#include "devices/HidDeviceScanner.h"

//==============================================================================
/**
    Which of the attached devices an image is for an update should take: every matching
    one, or those picked by path, USB serial number or USB port. Each kind may be given
    several values; a device is picked when it matches one value of every kind given.
    Serial numbers and paths compare as the device gives them (case matters).

    A plain value: the window takes every matching device, vyn-dfu builds one from its
    options, and the update rules (UpdateBatch) use it.
*/
struct DeviceSelection
{
    /** One kind of selector. */
    enum class Kind { path, serial, port };

    /** One value given for one kind. */
    struct Value
    {
        Kind kind;
        juce::String text;

        bool operator== (const Value& other) const noexcept   { return kind == other.kind && text == other.text; }
    };

    juce::StringArray paths, serials, ports;

    /** Every matching device is taken (vyn-dfu's --all). */
    bool everyDevice = false;

    /** True when a value of some kind is given. */
    bool hasValues() const noexcept     { return ! paths.isEmpty() || ! serials.isEmpty() || ! ports.isEmpty(); }

    /** True when the selection may take more than one device at once: every device, or a kind
        given more than once. Otherwise it takes one device, and several that match are an error.
    */
    bool takesSeveral() const noexcept;

    /** True when this device is picked: it matches one value of every kind given. */
    bool matches (const HidDeviceEntry& device) const;

    /** Every value given, in the order path, serial, port. */
    juce::Array<Value> values() const;

    /** The values that pick none of these devices (which must match the image): one value
        of a kind matches a device only together with the other kinds given.
    */
    juce::Array<Value> valuesMatchingNone (const juce::Array<HidDeviceEntry>& devices) const;

    /** The text of this kind of a device. */
    static const juce::String& textOf (const HidDeviceEntry& device, Kind kind) noexcept;
};
