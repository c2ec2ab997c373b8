#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>

//==============================================================================
/** A 16-bit USB ID as four lower-case hex digits, as lsusb shows it. */
inline juce::String usbIdText (int id)
{
    return juce::String::toHexString (id & 0xffff).paddedLeft ('0', 4);
}

/** A vendor/product pair as "vvvv:pppp", as lsusb shows it. */
inline juce::String usbIdPairText (int vendorId, int productId)
{
    return usbIdText (vendorId) + ":" + usbIdText (productId);
}

//==============================================================================
/** A USB vendor/product pair. */
struct UsbId
{
    uint16_t vendorId;
    uint16_t productId;
};

//==============================================================================
/** Which attached HID interfaces a search keeps: the vendor and product IDs, and the
    manufacturer and product texts, compared exactly and case-sensitively. A 0 ID or an
    empty text sets no condition.
*/
struct DeviceFilter
{
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    juce::String manufacturer;
    juce::String product;

    /** The device in its firmware-update mode, as it presents itself unless an image names
        other IDs.
    */
    static constexpr UsbId updateModeDevice { 0x9527, 0xC157 };

    /** The device's loader, which the updater also watches. */
    static constexpr UsbId loaderDevice { 0x0483, 0x5550 };
};
