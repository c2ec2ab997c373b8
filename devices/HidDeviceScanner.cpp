/*
 * Keeps a table of the attached HID interfaces, keyed by path, and asks devices for their version
 * text. A scan clears the table and refills it from one hidapi enumeration, and getFirstDevice
 * reads what the last scan left. The version queries take a path and leave the table alone, so
 * they can run on other threads; they share just the process-wide hidapi lock and the lock on the
 * device node. Text from hidapi and from devices is converted to String before it is stored or
 * returned.
 */
#include "devices/HidDeviceScanner.h"

#include <thread>
#include <vector>

#include "devices/HidApiLock.h"
#include "devices/HidDeviceLock.h"

#include <hidapi/hidapi.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
    /** hidapi's wide strings (UTF-32 here, UTF-16 on Windows) as a String; null gives empty. */
    juce::String fromWide (const wchar_t* text)
    {
        if (text == nullptr)
            return {};

       #if JUCE_WINDOWS || defined (_WIN32)
        return juce::String (text);
       #else
        // A driver's string could hold values that are no characters; they must not reach String.
        std::vector<juce::juce_wchar> points;

        for (auto* p = text; *p != 0; ++p)
        {
            // The unsigned cast sends a negative wchar_t above 0x10ffff, so one test catches it
            // too. For example, 0x41 stays as it is, while the surrogate 0xd800 becomes 0xfffd.
            const auto c = (uint32_t) *p;
            points.push_back (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff) ? (juce::juce_wchar) 0xfffd
                                                                          : (juce::juce_wchar) c);
        }

        points.push_back (0);
        return juce::String (juce::CharPointer_UTF32 (points.data()));
       #endif
    }

    /** One character per byte, as hidapi paths and the device's version text are 8-bit. */
    juce::String fromEightBit (const unsigned char* text, size_t maxLength)
    {
        // Byte 0xe9 becomes character 0xe9, with no UTF-8 decoding. The text ends at the first
        // zero byte or at maxLength, so a reply without a terminator is not read past its end.
        std::vector<juce::juce_wchar> points;

        for (size_t i = 0; i < maxLength && text[i] != 0; ++i)
            points.push_back ((juce::juce_wchar) text[i]);

        points.push_back (0);
        return juce::String (juce::CharPointer_UTF32 (points.data()));
    }

}

//==============================================================================
HidDeviceScanner::HidDeviceScanner()
{
    const std::lock_guard<std::mutex> g (hidApiGlobalLock());
    hid_init();
}

HidDeviceScanner::~HidDeviceScanner()
{
    {
        const std::lock_guard<std::mutex> g (hidApiGlobalLock());
        hid_exit();
    }

    devices.clear();
}

HidDeviceScanner::DeviceTable& HidDeviceScanner::scanDevices (uint16_t vendorId, uint16_t productId,
                                                             const juce::String& manufacturer,
                                                             const juce::String& product)
{
    hid_device_info* list = nullptr;

    {
        // Held for the enumeration alone: the list belongs to this call, and other threads can
        // open devices while it is filtered.
        const std::lock_guard<std::mutex> g (hidApiGlobalLock());
        list = hid_enumerate (0, 0);
    }

    devices.clear();

    for (auto* info = list; info != nullptr; info = info->next)
    {
        if (info->path == nullptr)
            continue;

        if (vendorId != 0 && vendorId != info->vendor_id)
            continue;

        if (productId != 0 && productId != info->product_id)
            continue;

        HidDeviceEntry entry;
        entry.manufacturer = fromWide (info->manufacturer_string);
        entry.product = fromWide (info->product_string);

        // String's == compares the characters exactly, so case matters.
        if (manufacturer.isNotEmpty() && manufacturer != entry.manufacturer)
            continue;

        if (product.isNotEmpty() && product != entry.product)
            continue;

        entry.serialNumber = fromWide (info->serial_number);
        entry.vendorId = info->vendor_id;
        entry.productId = info->product_id;
        entry.releaseNumber = info->release_number;
        entry.usagePage = info->usage_page;
        entry.usage = info->usage;
        entry.interfaceNumber = info->interface_number;
        entry.path = fromEightBit (reinterpret_cast<const unsigned char*> (info->path), std::strlen (info->path));
        entry.port = usbPortOf (entry.path);

        // The path is the row's key, which is why an entry without one was skipped above.
        devices.set (entry.path, entry);
    }

    // The entries hold their own copies of the strings, so the list can go. It is null when
    // nothing was found, which hidapi accepts.
    hid_free_enumeration (list);
    return devices;
}

juce::String HidDeviceScanner::usbPortOf (const juce::String& hidrawPath)
{
   #if JUCE_LINUX
    // /sys/class/hidraw/hidrawN/device leads to .../usb1/1-1/1-1.2/1-1.2:1.0/0003:9527:C157.0001:
    // the port is the last folder named bus-port[.port...] before the interface's.
    const auto node = hidrawPath.fromLastOccurrenceOf ("/", false, false);

    // "/dev/hidraw3" has become "hidraw3" here. The length test is needed because containsOnly is
    // true for an empty text, so a bare "hidraw" would pass without it.
    if (! node.startsWith ("hidraw") || ! node.substring (6).containsOnly ("0123456789") || node.length() == 6)
        return {};

    char resolved[PATH_MAX];

    if (::realpath (("/sys/class/hidraw/" + node + "/device").toRawUTF8(), resolved) == nullptr)
        return {};

    juce::String port;

    for (const auto& folder : juce::StringArray::fromTokens (juce::String::fromUTF8 (resolved), "/", {}))
    {
        const auto bus = folder.upToFirstOccurrenceOf ("-", false, false);
        const auto ports = folder.fromFirstOccurrenceOf ("-", false, false);

        // "usb1" has no hyphen and so no ports, and "1-1.2:1.0" fails on its colon. "1-1" passes
        // and is then replaced by the deeper "1-1.2", the device's own port rather than its hub's.
        if (bus.isNotEmpty() && bus.containsOnly ("0123456789") && ports.isNotEmpty() && ports.containsOnly ("0123456789."))
            port = folder;
    }

    return port;
   #else
    juce::ignoreUnused (hidrawPath);
    return {};
   #endif
}

juce::String HidDeviceScanner::readDeviceVersion (const char* path)
{
    bool opened = false;
    return readDeviceVersion (path, opened);
}

// An empty result has several causes, and opened tells them apart only in part: it stays false for
// a null path, a busy device or a failed open, and is true when the device was opened but gave no
// text.
juce::String HidDeviceScanner::readDeviceVersion (const char* path, bool& opened)
{
    opened = false;

    if (path == nullptr)
        return {};

    // The request must never fall between the reports of another program's transfer; a
    // device that is being written to is not asked.
    HidDeviceLock deviceLock (juce::String::fromUTF8 (path));

    // Only busy stops the query. When the node cannot be locked, hid_open_path below decides
    // whether the device can be reached. The lock lives until the function returns, so it outlasts
    // hid_close.
    if (deviceLock.tryAcquire() == HidDeviceLock::Result::busy)
        return {};

    hid_device* currentHandle = nullptr;

    {
        const std::lock_guard<std::mutex> g (hidApiGlobalLock());
        currentHandle = hid_open_path (path);
    }

    if (currentHandle == nullptr)
        return {};

    opened = true;

    hid_set_nonblocking (currentHandle, 1);

    // Request and reply share this buffer, so replySize must not exceed requestSize.
    unsigned char buffer[VersionRequestLayout::requestSize] = {};
    buffer[VersionRequestLayout::commandOffset] = VersionRequestLayout::command;

    juce::String result;

    if (hid_write (currentHandle, buffer, (size_t) VersionRequestLayout::requestSize) >= 0)
    {
        // Gives 0 when the time runs out and -1 on an error; neither passes the test below, so the
        // result stays empty.
        const auto received = hid_read_timeout (currentHandle, buffer, (size_t) VersionRequestLayout::replySize, VersionRequestLayout::replyTimeoutMs);

        // Only bytes that arrived count; what is left of the request in the buffer is not reply.
        if (received > VersionRequestLayout::replyTextOffset)
            result = fromEightBit (buffer + VersionRequestLayout::replyTextOffset,
                                   (size_t) juce::jmin (received, VersionRequestLayout::replySize) - VersionRequestLayout::replyTextOffset);
    }

    hid_close (currentHandle);
    return result;
}

// Asks all devices at once, one thread each, and returns one text per path in the same order.
// Opening takes turns under the hidapi lock, but the waits for replies overlap. A path given twice
// may yield an empty text for one of the two, as both threads want the same device lock.
juce::StringArray HidDeviceScanner::readDeviceVersions (const juce::StringArray& paths)
{
    // Each device has its own 500 ms to answer: silent ones must not add up.
    std::vector<juce::String> versions ((size_t) paths.size());
    std::vector<std::thread> askers;

    // An empty path starts no thread and keeps its empty text, so the indexes still match. Each
    // thread writes its own element of a vector that is never resized, so they need no lock.
    for (int i = 0; i < paths.size(); ++i)
        if (paths[i].isNotEmpty())
            askers.emplace_back ([this, &paths, &versions, i] { versions[(size_t) i] = readDeviceVersion (paths[i].toRawUTF8()); });

    // The threads refer to paths and versions by reference, so all must end before the texts are
    // read or this function returns.
    for (auto& asker : askers)
        asker.join();

    juce::StringArray result;

    for (const auto& version : versions)
        result.add (version);

    return result;
}

// Looks at the last scan's table without rescanning. When that is empty, result is left unchanged.
bool HidDeviceScanner::getFirstDevice (HidDeviceEntry& result) const
{
    DeviceTable::Iterator row (devices);

    if (! row.next())
        return false;

    result = row.getValue();
    return true;
}
