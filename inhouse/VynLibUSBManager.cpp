#include "inhouse/VynLibUSBManager.h"

#include <cstring>

#if JUCE_WINDOWS
 #include <dbt.h>
#endif

#if JUCE_LINUX
 #include <libudev.h>
#endif

namespace juce
{

static_assert ((int) VynLibUSBManager::deviceArrived == (int) LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
               "the arrival code is libusb's own");
static_assert ((int) VynLibUSBManager::deviceLeft == (int) LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
               "the removal code is libusb's own");

VynLibUSBManager* VynLibUSBManager::instance = nullptr;

//==============================================================================
#if JUCE_WINDOWS
struct VynLibUSBManager::DeviceWindow
{
    ATOM windowClass = 0;
    HWND handle = nullptr;
};
#else
struct VynLibUSBManager::DeviceWindow {};
#endif

//==============================================================================
VynLibUSBManager* VynLibUSBManager::getInstance()
{
    if (instance == nullptr)
    {
        // The slot is filled only once the constructor has returned.
        if (auto* created = new (std::nothrow) VynLibUSBManager())
            instance = created;
    }

    return instance;
}

VynLibUSBManager::VynLibUSBManager()
    : Thread ("libusb", 0)
{
    libusb_init (&usbContext);

    startThread();

    createSystemDeviceSource();
}

VynLibUSBManager::~VynLibUSBManager()
{
    masterReference.clear();

    signalThreadShouldExit();

    // Once deregistered, libusb runs none of our callbacks again; the wake-up lets the
    // thread see the exit request without waiting out its 0.5 s slice.
    if (usbContext != nullptr)
    {
        for (auto& filter : filters)
        {
            if (filter.arrivedCallbackHandle != 0)
                libusb_hotplug_deregister_callback (usbContext, filter.arrivedCallbackHandle);

            if (filter.leftCallbackHandle != 0)
                libusb_hotplug_deregister_callback (usbContext, filter.leftCallbackHandle);
        }

        libusb_interrupt_event_handler (usbContext);
    }

    // The thread is stopped before the lists are emptied and the context released, so no
    // notification can be running on it any more.
    stopThread (1500);

    {
        const ScopedLock sl (listenerLock);
        filters.clear();
        listeners.clear();
    }

    libusb_exit (usbContext);
    usbContext = nullptr;

    releaseSystemDeviceSource();

    if (instance == this)
        instance = nullptr;
}

//==============================================================================
void VynLibUSBManager::addDeviceFilter (uint16_t vendorId, uint16_t productId)
{
    for (auto& existing : filters)
        if (existing.productId == productId && existing.vendorId == vendorId)
            return;

    DeviceFilter filter;
    filter.vendorId = vendorId;
    filter.productId = productId;

    // Without a context libusb would fall back to a default one that is not ours.
    if (usbContext != nullptr && libusb_has_capability (LIBUSB_CAP_HAS_HOTPLUG) != 0)
    {
        libusb_hotplug_callback_handle handle = 0;

        if (libusb_hotplug_register_callback (usbContext, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0,
                                              vendorId, productId, LIBUSB_HOTPLUG_MATCH_ANY,
                                              onHotplugArrived, this, &handle) == LIBUSB_SUCCESS)
        {
            filter.arrivedCallbackHandle = handle;
            handle = 0;

            if (libusb_hotplug_register_callback (usbContext, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0,
                                                  vendorId, productId, LIBUSB_HOTPLUG_MATCH_ANY,
                                                  onHotplugLeft, this, &handle) == LIBUSB_SUCCESS)
                filter.leftCallbackHandle = handle;
        }
    }

    filters.add (filter);
}

void VynLibUSBManager::addListener (Listener* listener)
{
    const ScopedLock sl (listenerLock);
    listeners.add (listener);
}

void VynLibUSBManager::notifyListeners (int event)
{
    // The lock is re-entrant, so a listener may add another listener from its callback;
    // the count is read again before each step so that one is called too.
    const ScopedLock sl (listenerLock);

    for (int i = 0; i < listeners.size(); ++i)
        if (auto* listener = listeners.getUnchecked (i))
            listener->usbDevicesChanged (event);
}

Array<VynLibUSBManager::DeviceFilter> VynLibUSBManager::getFilters() const
{
    return filters;
}

int VynLibUSBManager::getNumListeners() const
{
    const ScopedLock sl (listenerLock);
    return listeners.size();
}

//==============================================================================
int LIBUSB_CALL VynLibUSBManager::onHotplugArrived (libusb_context*, libusb_device*, libusb_hotplug_event, void* userData)
{
    if (auto* manager = static_cast<VynLibUSBManager*> (userData))
        manager->notifyListeners (deviceArrived);

    return 0;
}

int LIBUSB_CALL VynLibUSBManager::onHotplugLeft (libusb_context*, libusb_device*, libusb_hotplug_event, void* userData)
{
    if (auto* manager = static_cast<VynLibUSBManager*> (userData))
        manager->notifyListeners (deviceLeft);

    return 0;
}

void VynLibUSBManager::run()
{
    if (libusb_has_capability (LIBUSB_CAP_HAS_HOTPLUG) == 0 || usbContext == nullptr)
        return;

    while (! threadShouldExit())
    {
        timeval timeout { 0, 500000 };
        libusb_handle_events_timeout (usbContext, &timeout);
    }
}

//==============================================================================
int VynLibUSBManager::deviceEventForUdevAction (const char* action) noexcept
{
    if (action != nullptr)
    {
        if (std::strcmp (action, "add") == 0)     return deviceArrived;
        if (std::strcmp (action, "remove") == 0)  return deviceLeft;
    }

    return devicesChanged;
}

void VynLibUSBManager::handleUdevAction (const char* action)
{
    notifyListeners (deviceEventForUdevAction (action));
}

//==============================================================================
#if JUCE_WINDOWS

bool VynLibUSBManager::hasSystemDeviceSource() const noexcept
{
    return deviceWindow != nullptr && deviceWindow->handle != nullptr;
}

void VynLibUSBManager::createSystemDeviceSource()
{
    deviceWindow.reset (new (std::nothrow) DeviceWindow());

    if (deviceWindow == nullptr)
        return;

    // A fresh class name per instance and per run, so an earlier registration never collides.
    const auto className = "JUCE_" + String::toHexString (Time::getHighResolutionTicks());
    auto* moduleHandle = (HINSTANCE) Process::getCurrentModuleInstanceHandle();

    WNDCLASSEXA windowClass {};
    windowClass.cbSize = sizeof (windowClass);
    windowClass.style = 0;
    windowClass.lpfnWndProc = deviceWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 4;
    windowClass.hInstance = moduleHandle;
    windowClass.hIcon = nullptr;
    windowClass.hCursor = nullptr;
    windowClass.hbrBackground = nullptr;
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = className.toRawUTF8();
    windowClass.hIconSm = nullptr;

    deviceWindow->windowClass = RegisterClassExA (&windowClass);

    // Never shown: a top-level window only so that Windows broadcasts WM_DEVICECHANGE to it.
    deviceWindow->handle = CreateWindowExA (0, (LPCSTR) MAKEINTATOM (deviceWindow->windowClass), "USB",
                                            0, 0, 0, 0, 0, nullptr, nullptr, moduleHandle, nullptr);
}

void VynLibUSBManager::releaseSystemDeviceSource()
{
    if (deviceWindow == nullptr)
        return;

    DestroyWindow (deviceWindow->handle);
    UnregisterClassA ((LPCSTR) MAKEINTATOM (deviceWindow->windowClass), nullptr);
    deviceWindow.reset();
}

LRESULT CALLBACK VynLibUSBManager::deviceWindowProc (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DEVICECHANGE)
    {
        if (auto* manager = getInstance())
        {
            switch (wParam)
            {
                case DBT_DEVNODES_CHANGED:      manager->notifyListeners (devicesChanged); break;
                case DBT_DEVICEARRIVAL:         manager->notifyListeners (deviceArrived);  break;
                case DBT_DEVICEREMOVECOMPLETE:  manager->notifyListeners (deviceLeft);     break;
                default:                        break;
            }
        }
    }

    return DefWindowProcA (window, message, wParam, lParam);
}

//==============================================================================
#elif JUCE_LINUX

bool VynLibUSBManager::hasSystemDeviceSource() const noexcept
{
    return udevMonitor != nullptr;
}

void VynLibUSBManager::createSystemDeviceSource()
{
    udevContext = udev_new();

    if (udevContext == nullptr)
        return;

    // The "udev" source reports a device only after udev has set its permissions, so a
    // listener that re-enumerates at once can open it.
    udevMonitor = udev_monitor_new_from_netlink (udevContext, "udev");

    if (udevMonitor == nullptr
         || udev_monitor_filter_add_match_subsystem_devtype (udevMonitor, "hidraw", nullptr) < 0
         || udev_monitor_enable_receiving (udevMonitor) < 0
         || (udevFd = udev_monitor_get_fd (udevMonitor)) < 0)
    {
        releaseSystemDeviceSource();
        return;
    }

    // The fd is watched by the message loop, so events are read on the message thread like
    // the window's broadcasts on Windows. Without a message manager there is no loop to watch it.
    if (MessageManager::getInstanceWithoutCreating() != nullptr)
    {
        LinuxEventLoop::registerFdCallback (udevFd, [weakThis = WeakReference<VynLibUSBManager> (this)] (int)
                                                    {
                                                        if (auto* manager = weakThis.get())
                                                            manager->handleUdevEvent();
                                                    });
        udevFdRegistered = true;
    }
}

void VynLibUSBManager::releaseSystemDeviceSource()
{
    if (udevFdRegistered)
        LinuxEventLoop::unregisterFdCallback (udevFd);

    udevFdRegistered = false;
    udevFd = -1;

    if (udevMonitor != nullptr)
        udev_monitor_unref (udevMonitor);

    if (udevContext != nullptr)
        udev_unref (udevContext);

    udevMonitor = nullptr;
    udevContext = nullptr;
}

void VynLibUSBManager::handleUdevEvent()
{
    if (udevMonitor == nullptr)
        return;

    // One readable fd may hold several queued events; reading stops when none is left.
    WeakReference<VynLibUSBManager> weakThis (this);

    while (auto* device = udev_monitor_receive_device (udevMonitor))
    {
        handleUdevAction (udev_device_get_action (device));
        udev_device_unref (device);

        if (weakThis == nullptr || udevMonitor == nullptr)
            break;
    }
}

//==============================================================================
#else

bool VynLibUSBManager::hasSystemDeviceSource() const noexcept     { return false; }
void VynLibUSBManager::createSystemDeviceSource()                 {}
void VynLibUSBManager::releaseSystemDeviceSource()                {}

#endif

} // namespace juce
