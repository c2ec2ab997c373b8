#pragma once

// A virtual HID bus for tests and the simulated-device build. It implements the
// hidapi C functions the program calls (hid_init ... hid_error) with the
// signatures and return conventions of hidapi 0.13, over scriptable devices.
// Link it instead of libhidapi; never link both.

#include "devices/VersionRequestLayout.h"
#include "firmware/FirmwareReportLayout.h"

#include <hidapi/hidapi.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vhid
{

using Bytes = std::vector<uint8_t>;

//==============================================================================
/** Every field of hid_device_info, as a device presents it on the bus. */
struct DeviceInfo
{
    std::string path;
    uint16_t vendorId = 0x9527;
    uint16_t productId = 0xC157;
    std::wstring serialNumber;
    uint16_t releaseNumber = 0x0100;
    std::wstring manufacturer;
    std::wstring product;
    uint16_t usagePage = 0xFF00;
    uint16_t usage = 0x0001;
    int interfaceNumber = 0;
    hid_bus_type busType = HID_API_BUS_USB;
};

/** A device's description with the fields the device searches look at; the rest keep their defaults. */
inline DeviceInfo usbDevice (std::string path, uint16_t vendorId, uint16_t productId,
                             std::wstring manufacturer, std::wstring product)
{
    DeviceInfo info;
    info.path = std::move (path);
    info.vendorId = vendorId;
    info.productId = productId;
    info.manufacturer = std::move (manufacturer);
    info.product = std::move (product);
    return info;
}

/** True if this report, as written (report ID in front), asks the device for its version. */
bool isVersionRequest (const Bytes& written);

/** A device's answer to the version request: the command, two bytes the updater skips, then
    the text and a NUL, in an input report of the reply's size. A text too long is cut.
*/
Bytes versionReply (const std::string& text);

//==============================================================================
/**
    The updater's side of the device: reassembles firmware reports (byte 1 = 0x01,
    byte 2 = packet index 0..8, bytes 5..64 = 60 data bytes) into a flash image.
    A report with index 0 starts the next 540-byte block.
*/
class FlashModel
{
public:
    using Layout = FirmwareReportLayout;

    /** Feeds one written report; reports that are not firmware reports are ignored. */
    void receive (const uint8_t* report, size_t length);

    Bytes flash;                 // whole blocks received so far
    int blocksStarted = 0;
    int malformedReports = 0;    // wrong length, out-of-range index, or index out of order
private:
    int expectedIndex = 0;
};

//==============================================================================
/** One scriptable device on the bus. All members are safe to call from any thread. */
class Device
{
public:
    explicit Device (DeviceInfo info);

    const DeviceInfo info;

    //==============================================================================
    // Scripting
    /** Makes hid_open_path fail for this device, leaving errno set to errorNumber as
        hidraw's open(2) does; the default is what a node without permission gives.
    */
    void setOpenFails (bool shouldFail, int errorNumber = EACCES);
    /** Makes hid_open_path fail with EACCES, as a hidraw node does before udev has applied
        its rules, until this long from now; then the device opens (unless setOpenFails or
        an unplug says otherwise). A later call replaces the time; 0 lets it open at once.
    */
    void denyOpenFor (int milliseconds);
    /** Makes the next n calls of hid_write fail (return -1). */
    void failNextWrites (int n);
    /** Makes every write call from the k-th (0-based, counting every call) on fail. */
    void failWritesFrom (int k);
    /** Makes every write call from the k-th (0-based) on block this long and then fail, as a
        write does when the device stops taking reports and the kernel's USB timeout ends
        it. Nothing cuts the block short.
    */
    void blockWritesFrom (int k, int milliseconds);
    /** Unplugs the device when the k-th write call (0-based) is made: that call and every
        later one fails, and the device leaves the enumeration.
    */
    void unplugAtWrite (int k);
    /** Makes every hid_write wait, before it does anything else, for as long as the condition
        holds (asked every 10 ms on the writing thread): a test holds a transfer in the middle
        while it looks, instead of racing the transfer's length. Nothing else ends the wait.
    */
    void holdWritesWhile (std::function<bool()> condition);
    /** Sleeps this long in every successful hid_write (models the endpoint's pacing). */
    void setWriteDelayMicroseconds (int us);
    /** Queues an input report (the bytes hid_read returns, without report ID). */
    void queueInput (Bytes report);
    /** Called for every successful write; a non-empty result is queued as input.
        Runs on the writing thread.
    */
    void setReplyHandler (std::function<Bytes (const Bytes& written)> handler);
    /** Replies to the version request (see isVersionRequest) with this input report. */
    void setVersionReply (Bytes reply);
    /** Makes each reply of the reply handler readable only this long after its write
        (a device that answers late); 0, the default, answers at once.
    */
    void setReplyDelayMilliseconds (int ms);
    /** Gives this report to every read once the queue is empty, for ever (a device that
        never stops sending); an empty report turns that off.
    */
    void setEndlessInput (Bytes report);

    //==============================================================================
    // Observation
    std::vector<Bytes> writtenReports() const;   // every successful write, bytes as sent
    int writeCalls() const;                      // every call, failed ones included
    int openCount() const;
    int closeCount() const;
    bool isOpen() const;
    bool isNonBlocking() const;
    size_t pendingInput() const;
    Bytes flash() const;
    FlashModel flashModel() const;

    //==============================================================================
    // Used by the hidapi functions
    /** Opens a handle, or returns false with the errno that opening gives. */
    bool tryOpen (int& errorNumber);
    void close();
    int write (const unsigned char* data, size_t length);
    int read (unsigned char* data, size_t length, int milliseconds);
    void setNonBlocking (bool);
    void markUnplugged();
    bool isPlugged() const;

private:
    mutable std::mutex lock;
    std::condition_variable inputArrived;
    bool openFails = false, nonBlocking = false, plugged = true;
    int openError = EACCES, openHandles = 0, opens = 0, closes = 0;
    int failNext = 0, failFrom = -1, unplugAt = -1, calls = 0, delayUs = 0;
    int blockFrom = -1, blockMs = 0;
    std::deque<Bytes> input;
    std::vector<Bytes> written;
    std::function<Bytes (const Bytes&)> replyHandler;
    std::function<bool()> holdCondition;
    FlashModel model;
    int replyDelayMs = 0;
    std::chrono::steady_clock::time_point inputHeldUntil {};
    Bytes endlessInput;
    std::chrono::steady_clock::time_point openDeniedUntil {};
};

//==============================================================================
/** The bus: a process-wide list of plugged devices. */
class Bus
{
public:
    static Bus& get();

    /** Plugs a device; a device with the same path is replaced. */
    std::shared_ptr<Device> plug (DeviceInfo info);
    /** Unplugs the device at this path: it leaves the enumeration and every open handle fails. */
    void unplug (const std::string& path);
    /** Unplugs everything and forgets counters; call between tests. */
    void reset();

    std::shared_ptr<Device> find (const std::string& path) const;
    std::vector<std::shared_ptr<Device>> devices() const;

    int initCalls() const { return inits.load(); }
    int exitCalls() const { return exits.load(); }
    int enumerateCalls() const { return enumerations.load(); }
    /** Handles opened and not yet closed, over all devices. */
    int openHandles() const;

    std::atomic<int> inits { 0 }, exits { 0 }, enumerations { 0 };

private:
    mutable std::mutex lock;
    std::vector<std::shared_ptr<Device>> plugged;
};

} // namespace vhid
