/*
 * Stands in for hidapi with devices held in memory, so code written against its C API runs without
 * hardware. The hid_ functions look devices up on the one Bus and pass opens, reads and writes on
 * to a Device, which applies its scripted faults, records accepted reports, feeds them to its
 * flash model and queues replies for later reads. Handles and the bus share ownership of a Device,
 * so it outlives its unplugging while a handle is open. Bus and Device each have a lock; the two
 * are never held together, and scripted callbacks run with neither held.
 */
#include "VirtualHidBus.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <thread>

namespace vhid
{

//==============================================================================
void FlashModel::receive (const uint8_t* report, size_t length)
{
    // The length is tested first, so a short report is never read past its end. A report refused
    // here leaves expectedIndex alone, and the block can still go on.
    if (length != (size_t) Layout::reportSize || report[Layout::commandOffset] != Layout::firmwareCommand)
    {
        ++malformedReports;
        return;
    }

    const int index = report[Layout::packetIndexOffset];

    // A packet out of order abandons the block: if 3 is expected and 5 comes, 5 is dropped and
    // every later packet counts as malformed until one with index 0 arrives. The packets already
    // stored stay in flash.
    if (index >= Layout::packetsPerBlock || index != expectedIndex)
    {
        ++malformedReports;
        expectedIndex = 0;
        return;
    }

    // The first packet of a block makes room for the whole block, zero filled, so packets that
    // never arrive read as zeros.
    if (index == 0)
    {
        ++blocksStarted;
        flash.resize ((size_t) blocksStarted * Layout::blockSize, 0);
    }

    // Packet 2 of the third block lands at 2 * blockSize + 2 * dataSize, as blocksStarted is
    // already 3 by then.
    std::memcpy (flash.data() + (size_t) (blocksStarted - 1) * Layout::blockSize + (size_t) index * Layout::dataSize,
                 report + Layout::dataOffset, (size_t) Layout::dataSize);
    // After the last packet of a block this wraps to 0, so only a new block's first packet is
    // accepted next.
    expectedIndex = (index + 1) % Layout::packetsPerBlock;
}

//==============================================================================
bool isVersionRequest (const Bytes& written)
{
    using Layout = VersionRequestLayout;
    return written.size() > (size_t) Layout::commandOffset && written[(size_t) Layout::commandOffset] == Layout::command;
}

Bytes versionReply (const std::string& text)
{
    using Layout = VersionRequestLayout;
    Bytes reply ((size_t) Layout::replySize, 0);
    reply[0] = Layout::command;

    // Longer text is cut to longestReplyText; the bytes after a shorter one stay zero.
    const auto length = std::min (text.size(), (size_t) Layout::longestReplyText);
    std::copy (text.begin(), text.begin() + (std::ptrdiff_t) length, reply.begin() + Layout::replyTextOffset);
    return reply;
}

//==============================================================================
Device::Device (DeviceInfo i) : info (std::move (i)) {}

void Device::setOpenFails (bool f, int e)        { std::lock_guard<std::mutex> g (lock); openFails = f; openError = e; }
// Fails the next n writes that get as far as this check, whatever their call number; it takes
// precedence over failFrom and blockFrom.
void Device::failNextWrites (int n)              { std::lock_guard<std::mutex> g (lock); failNext = n; }
// Here and in the other setters taking k, k is a write's number counted from 0 over all calls,
// failed ones included: with k = 3 three calls pass and the fourth fails. A negative k turns the
// fault off.
void Device::failWritesFrom (int k)              { std::lock_guard<std::mutex> g (lock); failFrom = k; }
void Device::blockWritesFrom (int k, int ms)     { std::lock_guard<std::mutex> g (lock); blockFrom = k; blockMs = ms; }
void Device::unplugAtWrite (int k)               { std::lock_guard<std::mutex> g (lock); unplugAt = k; }
void Device::setWriteDelayMicroseconds (int us)  { std::lock_guard<std::mutex> g (lock); delayUs = us; }
void Device::setReplyDelayMilliseconds (int ms)  { std::lock_guard<std::mutex> g (lock); replyDelayMs = ms; }

void Device::denyOpenFor (int milliseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (std::max (0, milliseconds));
    std::lock_guard<std::mutex> g (lock);
    openDeniedUntil = until;
}

void Device::setEndlessInput (Bytes report)
{
    {
        std::lock_guard<std::mutex> g (lock);
        endlessInput = std::move (report);
    }
    // Notified after the lock is released, so a woken reader can take it at once.
    inputArrived.notify_all();
}

void Device::queueInput (Bytes report)
{
    {
        std::lock_guard<std::mutex> g (lock);
        input.push_back (std::move (report));
    }
    inputArrived.notify_all();
}

void Device::setReplyHandler (std::function<Bytes (const Bytes&)> handler)
{
    std::lock_guard<std::mutex> g (lock);
    replyHandler = std::move (handler);
}

// Replaces any reply handler set before. Writes other than a version request get an empty reply,
// which write() takes as none.
void Device::setVersionReply (Bytes reply)
{
    setReplyHandler ([reply] (const Bytes& written) -> Bytes
    {
        if (isVersionRequest (written))
            return reply;

        return {};
    });
}

std::vector<Bytes> Device::writtenReports() const { std::lock_guard<std::mutex> g (lock); return written; }
// Counts failed writes too, so it can exceed the number of writtenReports().
int Device::writeCalls() const                    { std::lock_guard<std::mutex> g (lock); return calls; }
int Device::openCount() const                     { std::lock_guard<std::mutex> g (lock); return opens; }
int Device::closeCount() const                    { std::lock_guard<std::mutex> g (lock); return closes; }
bool Device::isOpen() const                       { std::lock_guard<std::mutex> g (lock); return openHandles > 0; }
bool Device::isNonBlocking() const                { std::lock_guard<std::mutex> g (lock); return nonBlocking; }
size_t Device::pendingInput() const               { std::lock_guard<std::mutex> g (lock); return input.size(); }
Bytes Device::flash() const                       { std::lock_guard<std::mutex> g (lock); return model.flash; }
FlashModel Device::flashModel() const             { std::lock_guard<std::mutex> g (lock); return model; }
bool Device::isPlugged() const                    { std::lock_guard<std::mutex> g (lock); return plugged; }

// Reasons are tried in a fixed order: unplugged, then the scripted failure, then the timed denial.
// errorNumber is left untouched on success, and only a successful open is counted.
bool Device::tryOpen (int& errorNumber)
{
    std::lock_guard<std::mutex> g (lock);

    if (! plugged)
    {
        // An unplugged device's node is gone.
        errorNumber = ENOENT;
        return false;
    }

    if (openFails)
    {
        errorNumber = openError;
        return false;
    }

    if (std::chrono::steady_clock::now() < openDeniedUntil)
    {
        errorNumber = EACCES;
        return false;
    }

    ++openHandles;
    ++opens;
    return true;
}

// Works on an unplugged device as well, so opens and closes still balance after it has gone.
void Device::close()
{
    std::lock_guard<std::mutex> g (lock);
    --openHandles;
    ++closes;
}

void Device::markUnplugged()
{
    {
        std::lock_guard<std::mutex> g (lock);
        plugged = false;
    }
    // Wakes readers blocked in read(), which then return -1 instead of waiting for input that
    // cannot come.
    inputArrived.notify_all();
}

void Device::holdWritesWhile (std::function<bool()> condition)
{
    std::lock_guard<std::mutex> g (lock);
    holdCondition = std::move (condition);
}

int Device::write (const unsigned char* data, size_t length)
{
    std::function<bool()> held;

    {
        std::lock_guard<std::mutex> g (lock);
        held = holdCondition;
    }

    // The condition runs outside the lock, so it may call this device's own methods. A held write
    // has no call number yet, and it keeps the condition it started with even if another is set
    // meanwhile.
    while (held && held())
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    std::function<Bytes (const Bytes&)> handler;
    Bytes report (data, data + length);
    int delay = 0, replyDelay = 0, blockedMs = -1;
    bool unplugNow = false;

    {
        std::lock_guard<std::mutex> g (lock);
        const int call = calls++;

        // Only the call that finds the device still plugged sets unplugNow, so the bus is told
        // once; later calls just fail.
        if (unplugAt >= 0 && call >= unplugAt)
        {
            unplugNow = plugged;
            plugged = false;
        }

        if (! plugged)
        {
            // fall through to the failure below, outside the lock
        }
        else if (failNext > 0)
        {
            --failNext;
            return -1;
        }
        else if (failFrom >= 0 && call >= failFrom)
        {
            return -1;
        }
        else if (blockFrom >= 0 && call >= blockFrom)
        {
            blockedMs = blockMs;   // waited out below, outside the lock
        }
        else
        {
            // Only a write that meets no fault is recorded and reaches the flash model. The
            // handler and delays are copied here for use after the lock is released.
            written.push_back (report);
            model.receive (data, length);
            handler = replyHandler;
            delay = delayUs;
            replyDelay = replyDelayMs;
        }
    }

    if (blockedMs >= 0)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (blockedMs));
        return -1;
    }

    // This also catches a device unplugged by another thread since the lock was released; its
    // report may then be recorded although the write returns -1.
    if (unplugNow || ! isPlugged())
    {
        // Bus::unplug() ends in markUnplugged(), which takes this device's lock, so calling it
        // with the lock held would deadlock.
        if (unplugNow)
            Bus::get().unplug (info.path);

        return -1;
    }

    if (delay > 0)
        std::this_thread::sleep_for (std::chrono::microseconds (delay));

    if (handler)
    {
        auto reply = handler (report);

        if (! reply.empty())
        {
            // The hold must be set before the reply is queued, or a waiting reader could take the
            // reply early. It covers the whole queue, including reports that were there already.
            if (replyDelay > 0)
            {
                std::lock_guard<std::mutex> g (lock);
                inputHeldUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds (replyDelay);
            }

            queueInput (std::move (reply));
        }
    }

    return (int) length;
}

// Zero milliseconds does not wait, a negative value waits without limit, and a positive one waits
// up to that long. Returns the bytes copied, 0 when no report came, or -1 once unplugged.
int Device::read (unsigned char* data, size_t length, int milliseconds)
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> g (lock);

    // Queued input is held back while a late reply is still on its way.
    auto queuedReady = [this] { return ! input.empty() && Clock::now() >= inputHeldUntil; };
    auto ready = [&] { return queuedReady() || ! endlessInput.empty() || ! plugged; };
    const auto deadline = Clock::now() + std::chrono::milliseconds (std::max (0, milliseconds));

    while (milliseconds != 0 && ! ready())
    {
        // Nothing notifies when a hold runs out, so the wait must end by itself then. With a reply
        // held for 300 ms, a read of 100 ms wakes at 100, returns 0 and leaves the reply queued
        // for a later read.
        const auto heldUntil = input.empty() ? Clock::time_point::max() : inputHeldUntil;
        const auto wakeAt = milliseconds < 0 ? heldUntil : std::min (deadline, heldUntil);

        if (milliseconds > 0 && Clock::now() >= deadline)
            break;

        // Reached only by a wait without limit on an empty queue; queueInput(), setEndlessInput()
        // or markUnplugged() ends it.
        if (wakeAt == Clock::time_point::max())
            inputArrived.wait (g);
        else
            inputArrived.wait_until (g, wakeAt);
    }

    // Unplugging wins over queued reports, which can no longer be read.
    if (! plugged)
        return -1;

    Bytes report;

    if (queuedReady())
    {
        report = std::move (input.front());
        input.pop_front();
    }
    else if (! endlessInput.empty())
    {
        report = endlessInput;
    }
    else
    {
        return 0;
    }

    // A report longer than the caller's buffer is cut, and the rest of a queued one is lost
    // because it has already left the queue.
    const size_t n = std::min (length, report.size());
    std::memcpy (data, report.data(), n);
    return (int) n;
}

void Device::setNonBlocking (bool nb)
{
    std::lock_guard<std::mutex> g (lock);
    nonBlocking = nb;
}

//==============================================================================
Bus& Bus::get()
{
    static Bus bus;
    return bus;
}

std::shared_ptr<Device> Bus::plug (DeviceInfo info)
{
    auto device = std::make_shared<Device> (std::move (info));
    std::lock_guard<std::mutex> g (lock);

    // Any device listed at the same path gives way to the new one, so find() has one match at
    // most.
    plugged.erase (std::remove_if (plugged.begin(), plugged.end(),
                                   [&] (auto& d) { return d->info.path == device->info.path; }),
                   plugged.end());
    plugged.push_back (device);
    return device;
}

void Bus::unplug (const std::string& path)
{
    std::shared_ptr<Device> gone;

    {
        std::lock_guard<std::mutex> g (lock);

        for (auto it = plugged.begin(); it != plugged.end(); ++it)
        {
            if ((*it)->info.path == path)
            {
                gone = *it;
                plugged.erase (it);
                break;
            }
        }
    }

    // The device leaves the list before it is marked, and is marked outside the bus lock. An
    // unknown path does nothing.
    if (gone != nullptr)
        gone->markUnplugged();
}

void Bus::reset()
{
    std::vector<std::shared_ptr<Device>> all;

    {
        std::lock_guard<std::mutex> g (lock);
        all.swap (plugged);
    }

    for (auto& d : all)
        d->markUnplugged();

    inits = 0;
    exits = 0;
    enumerations = 0;
}

std::shared_ptr<Device> Bus::find (const std::string& path) const
{
    std::lock_guard<std::mutex> g (lock);

    for (auto& d : plugged)
        if (d->info.path == path)
            return d;

    return {};
}

// Returns a copy, so callers can go through the devices and call into them without holding the bus
// lock.
std::vector<std::shared_ptr<Device>> Bus::devices() const
{
    std::lock_guard<std::mutex> g (lock);
    return plugged;
}

// Sums opens minus closes over the devices still plugged; handles left open on an unplugged device
// are not counted.
int Bus::openHandles() const
{
    int n = 0;

    for (auto& d : devices())
        n += d->openCount() - d->closeCount();

    return n;
}

} // namespace vhid

//==============================================================================
// The hidapi C API over the bus.
struct hid_device_
{
    std::shared_ptr<vhid::Device> device;
};

namespace
{
    // Allocated with malloc because hid_free_enumeration() releases it with free; the extra
    // element takes the terminating zero.
    wchar_t* duplicate (const std::wstring& s)
    {
        auto* copy = static_cast<wchar_t*> (std::malloc ((s.size() + 1) * sizeof (wchar_t)));
        std::wmemcpy (copy, s.c_str(), s.size() + 1);
        return copy;
    }

    const wchar_t* const noDeviceError = L"No such device";
}

extern "C"
{

int HID_API_EXPORT HID_API_CALL hid_init (void)
{
    ++vhid::Bus::get().inits;
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_exit (void)
{
    ++vhid::Bus::get().exits;
    return 0;
}

// An id of 0 matches any device. Entries come in the order of plugging, and a device that refuses
// to be opened is listed all the same. The caller frees the list, which is null when nothing
// matches.
struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate (unsigned short vendorId, unsigned short productId)
{
    ++vhid::Bus::get().enumerations;

    hid_device_info* first = nullptr;
    hid_device_info** next = &first;

    for (auto& d : vhid::Bus::get().devices())
    {
        const auto& i = d->info;

        if ((vendorId != 0 && vendorId != i.vendorId) || (productId != 0 && productId != i.productId))
            continue;

        auto* entry = static_cast<hid_device_info*> (std::calloc (1, sizeof (hid_device_info)));
        entry->path = strdup (i.path.c_str());
        entry->vendor_id = i.vendorId;
        entry->product_id = i.productId;
        entry->serial_number = duplicate (i.serialNumber);
        entry->release_number = i.releaseNumber;
        entry->manufacturer_string = duplicate (i.manufacturer);
        entry->product_string = duplicate (i.product);
        entry->usage_page = i.usagePage;
        entry->usage = i.usage;
        entry->interface_number = i.interfaceNumber;
        entry->bus_type = i.busType;
        entry->next = nullptr;

        *next = entry;
        // next points at the link to fill, so the first entry needs no special case.
        next = &entry->next;
    }

    return first;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration (struct hid_device_info* devs)
{
    while (devs != nullptr)
    {
        // Read before the entry is freed, since the link lies inside it.
        auto* next = devs->next;
        std::free (devs->path);
        std::free (devs->serial_number);
        std::free (devs->manufacturer_string);
        std::free (devs->product_string);
        std::free (devs);
        devs = next;
    }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path (const char* path)
{
    if (path == nullptr)
        return nullptr;

    auto device = vhid::Bus::get().find (path);
    int errorNumber = ENOENT;

    // hidraw leaves open(2)'s errno set when a device cannot be opened.
    if (device == nullptr || ! device->tryOpen (errorNumber))
    {
        errno = errorNumber;
        return nullptr;
    }

    return new hid_device_ { device };
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking (hid_device* dev, int nonblock)
{
    if (dev == nullptr)
        return -1;

    // The mode is kept by the device, so it applies to every handle open on it.
    dev->device->setNonBlocking (nonblock != 0);
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_write (hid_device* dev, const unsigned char* data, size_t length)
{
    if (dev == nullptr || data == nullptr)
        return -1;

    return dev->device->write (data, length);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout (hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    if (dev == nullptr || data == nullptr)
        return -1;

    return dev->device->read (data, length, milliseconds);
}

int HID_API_EXPORT HID_API_CALL hid_read (hid_device* dev, unsigned char* data, size_t length)
{
    if (dev == nullptr)
        return -1;

    // Non-blocking mode becomes a timeout of 0, blocking mode an endless wait.
    return hid_read_timeout (dev, data, length, dev->device->isNonBlocking() ? 0 : -1);
}

void HID_API_EXPORT HID_API_CALL hid_close (hid_device* dev)
{
    if (dev == nullptr)
        return;

    dev->device->close();
    delete dev;
}

// Has a text only for an unplugged device. It is a constant that the caller must not free.
HID_API_EXPORT const wchar_t* HID_API_CALL hid_error (hid_device* dev)
{
    if (dev != nullptr && ! dev->device->isPlugged())
        return noDeviceError;

    return nullptr;
}

} // extern "C"
