#pragma once

#include "devices/DeviceFilter.h"
#include "devices/HidDeviceScanner.h"

//==============================================================================
/**
    How the updater finds the device a firmware image is for: the one search that the
    window and the command-line tool share, so both always pick the same device.

    Every function rescans through the given scanner and so runs where the scanner may be
    used (the message thread in the window).
*/
class DeviceSearch
{
public:
    /** The devices the updater serves and whose hot-plug events it watches: the
        firmware-update mode device (the image default) and its loader.
    */
    static constexpr UsbId servedDevices[] = { DeviceFilter::updateModeDevice, DeviceFilter::loaderDevice };

    /** True when the device is of a vendor of servedDevices: the maker's own. */
    static bool isMakersDevice (const HidDeviceEntry& device) noexcept;

    /** True when the device is one of servedDevices. */
    static bool isServedDevice (const HidDeviceEntry& device) noexcept;

    /** Every attached HID interface that passes the filter, in the order the updater prefers
        them: the first is the one it writes to when it writes one.
    */
    static juce::Array<HidDeviceEntry> findMatchingDevices (HidDeviceScanner& scanner, const DeviceFilter& filter);

    /** Every attached HID interface (all = true) or those of the served devices, in the
        scanner's table order.
    */
    static juce::Array<HidDeviceEntry> listDevices (HidDeviceScanner& scanner, bool all);

private:
    static juce::Array<HidDeviceEntry> tableInOrder (const HidDeviceScanner& scanner);
};
