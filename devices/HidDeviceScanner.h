#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>

struct hid_device_;

//==============================================================================
/** One attached HID interface, copied by value out of a hidapi enumeration. */
struct HidDeviceEntry
{
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t releaseNumber = 0;
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    int32_t interfaceNumber = -1;
    juce::String manufacturer;
    juce::String product;
    juce::String path;     // hidapi's 8-bit path; also the key of the row
};

//==============================================================================
/**
    Finds the attached HID devices that a firmware image is for, and asks one of them
    for its version text. Message thread only.
*/
class HidDeviceScanner
{
public:
    using DeviceTable = juce::HashMap<juce::String, HidDeviceEntry>;

    /** Initialises hidapi for the scanner's whole life. */
    HidDeviceScanner();
    ~HidDeviceScanner();

    /** Rebuilds the table from a fresh enumeration: a 0 ID or an empty text sets no condition;
        texts compare exactly and case-sensitively.
    */
    DeviceTable& scanDevices (uint16_t vendorId, uint16_t productId,
                              const juce::String& manufacturer, const juce::String& product);

    /** Asks the device for its version text; empty when it cannot be opened or does not
        answer within 500 ms. Blocks the caller meanwhile.
    */
    juce::String readDeviceVersion (const char* path);

    /** The device the updater works with: the first row in the table's iteration order. */
    bool getFirstDevice (HidDeviceEntry& result) const;

    const DeviceTable& getDevices() const noexcept   { return devices; }

private:
    DeviceTable devices;
    hid_device_* currentHandle = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HidDeviceScanner)
};
