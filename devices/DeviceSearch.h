#pragma once

#include "devices/HidDeviceScanner.h"
#include "firmware/FirmwareFile.h"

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
    /** A USB vendor/product pair. */
    struct UsbId
    {
        uint16_t vendorId;
        uint16_t productId;
    };

    /** The devices the updater serves and whose hot-plug events it watches: the
        firmware-update mode device (the image default) and its loader.
    */
    static constexpr UsbId servedDevices[] = { { FirmwareHeader::defaultVendorId, FirmwareHeader::defaultProductId },
                                               { 0x0483, 0x5550 } };

    /** True when the device is one of servedDevices. */
    static bool isServedDevice (const HidDeviceEntry& device) noexcept;

    /** Every attached HID interface that passes the image's device filter: its vendor and
        product IDs (the defaults where the header leaves them 0) and, where the header names
        them, its manufacturer and product, compared exactly. An all-zero header (no file, or
        one that was refused) gives the default IDs with no name conditions.

        The devices come in the order the updater prefers them: the first is the one it writes to.
    */
    static juce::Array<HidDeviceEntry> findMatchingDevices (HidDeviceScanner& scanner, const FirmwareHeader& header);

    /** The first of findMatchingDevices(); false when there is none. */
    static bool findMatchingDevice (HidDeviceScanner& scanner, const FirmwareHeader& header, HidDeviceEntry& result);

    /** The device's version text, asked only when the image is valid and of format 2 or later
        (older devices do not answer the question). Empty otherwise, or when the device does
        not answer; blocks up to 500 ms for the reply.
    */
    static juce::String queryDeviceVersion (HidDeviceScanner& scanner, const FirmwareFile& image,
                                            const HidDeviceEntry& device);

    /** Every attached HID interface (all = true) or those of the served devices, in the
        scanner's table order.
    */
    static juce::Array<HidDeviceEntry> listDevices (HidDeviceScanner& scanner, bool all);

private:
    static juce::Array<HidDeviceEntry> tableInOrder (const HidDeviceScanner& scanner);
};
