#pragma once

#include "devices/VersionRequestLayout.h"

#include <juce_core/juce_core.h>
#include <cstdint>

struct hid_device_;

//==============================================================================
/** What identifies a device across re-plugging: its USB serial number where it has one (the
    hidraw path changes each time), else its path.
*/
inline juce::String deviceIdentity (const juce::String& serialNumber, const juce::String& path)
{
    return serialNumber.isNotEmpty() ? "serial:" + serialNumber : "path:" + path;
}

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
    juce::String serialNumber;
    juce::String path;     // hidapi's 8-bit path; also the key of the row
    juce::String port;     // the USB port the device is plugged into ("1-1.2"); empty when unknown

    /** deviceIdentity() of this device. */
    juce::String identity() const   { return deviceIdentity (serialNumber, path); }

    /** One plug of one interface: a device's interfaces share its serial number, and each is
        a device to write; unplugged and plugged in again, it is another plug once a search has
        seen it gone.
    */
    juce::String plugKey() const    { return identity() + "\n" + path; }
};

//==============================================================================
/**
    Finds the attached HID devices that a firmware image is for, and asks one of them
    for its version text.

    scanDevices and the table are for one thread at a time (the message thread in the
    window). The version questions touch no member: they may run on any thread, several at
    once (DeviceVersionQuery asks on a thread of its own).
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

    /** Asks the device for its version text (request byte 0x56; the reply's text starts at
        its byte 3 and ends at the first NUL or the end of what arrived). Empty when the path
        is null, another program holds the device's lock (HidDeviceLock: it is being updated),
        the device cannot be opened, the request cannot be written or no reply comes within
        500 ms; the lock is held while the device is open. Blocks the caller meanwhile; the device is closed again before it returns.
    */
    juce::String readDeviceVersion (const char* path);

    /** As readDeviceVersion (path); also tells whether the device could be opened at all,
        which a caller needs to tell a device that is not usable yet from a silent one.
    */
    juce::String readDeviceVersion (const char* path, bool& opened);

    /** Asks the devices at these paths for their versions at once, each on a thread of its
        own with its own 500 ms (readDeviceVersion); an empty path is not asked. Returns the
        versions in the order of the paths once every device has answered or timed out.
        The two readDeviceVersion calls may run on several threads at once.
    */
    juce::StringArray readDeviceVersions (const juce::StringArray& paths);

    /** The USB port path (bus and the ports on the way, as "1-1.2") of the USB device a
        hidraw node belongs to, as sysfs shows it; stable for a socket of a hub, unlike the
        node's number. Empty for a node that is not on USB or not a hidraw node.
    */
    static juce::String usbPortOf (const juce::String& hidrawPath);

    /** The device the updater works with: the first row in the table's iteration order
        (slots ascending, inside a slot the latest row first). False when the table is empty.
    */
    bool getFirstDevice (HidDeviceEntry& result) const;

    const DeviceTable& getDevices() const noexcept   { return devices; }

private:
    DeviceTable devices;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HidDeviceScanner)
};
