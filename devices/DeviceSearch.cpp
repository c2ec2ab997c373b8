/*
 * Rescans through the caller's scanner and copies its table into an array, so the entries handed
 * out stay as they are when a later scan clears that table. The vendor and product checks compare
 * against servedDevices.
 */
#include "devices/DeviceSearch.h"

//==============================================================================
bool DeviceSearch::isMakersDevice (const HidDeviceEntry& device) noexcept
{
    for (const auto& id : servedDevices)
        if (id.vendorId == device.vendorId)
            return true;

    return false;
}

bool DeviceSearch::isServedDevice (const HidDeviceEntry& device) noexcept
{
    for (const auto& id : servedDevices)
        if (id.vendorId == device.vendorId && id.productId == device.productId)
            return true;

    return false;
}

// The scan has already dropped what the filter rejects, so the table holds just the matches and
// needs no second pass here.
juce::Array<HidDeviceEntry> DeviceSearch::findMatchingDevices (HidDeviceScanner& scanner, const DeviceFilter& filter)
{
    scanner.scanDevices (filter.vendorId, filter.productId, filter.manufacturer, filter.product);
    return tableInOrder (scanner);
}

juce::Array<HidDeviceEntry> DeviceSearch::listDevices (HidDeviceScanner& scanner, bool all)
{
    // Zero IDs and empty texts set no condition: one scan takes a single ID pair, but
    // servedDevices holds two, so they are sorted out afterwards.
    scanner.scanDevices (0, 0, {}, {});

    auto devices = tableInOrder (scanner);

    if (! all)
        devices.removeIf ([] (const HidDeviceEntry& d) { return ! isServedDevice (d); });

    return devices;
}

juce::Array<HidDeviceEntry> DeviceSearch::tableInOrder (const HidDeviceScanner& scanner)
{
    juce::Array<HidDeviceEntry> devices;

    // The table's own order: the first row is the scanner's first device.
    for (HidDeviceScanner::DeviceTable::Iterator row (scanner.getDevices()); row.next();)
        devices.add (row.getValue());

    return devices;
}
