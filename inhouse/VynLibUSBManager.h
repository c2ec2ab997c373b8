#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <libusb.h>
#include <cstdint>

#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
#endif

#if JUCE_LINUX
struct udev;
struct udev_monitor;
#endif

struct VynLibUSBManagerTestAccess;

namespace juce
{

//==============================================================================
/**
    The process-wide source of "a USB device came or went" events.

    Events reach the listeners from two places:
    - the system's device-change source on the message thread: a hidden window that gets
      WM_DEVICECHANGE on Windows, a udev monitor of the "hidraw" subsystem on Linux. This
      path is not limited by the filters.
    - libusb hot-plug callbacks for the vendor/product pairs added as filters, pumped by
      this object's own thread "libusb" wherever libusb reports hot-plug capability.

    The manager keeps no list of devices and does not say which device changed: a listener
    re-enumerates the devices itself. Both paths may report the same plug.

    Create it with getInstance() on the message thread and delete it there; listeners must
    outlive it.
*/
class VynLibUSBManager final  : public Thread
{
public:
    //==============================================================================
    /** The codes handed to Listener::usbDevicesChanged(). 1 and 2 equal libusb's
        LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED and LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT.
    */
    enum DeviceEvent
    {
        devicesChanged = 0,
        deviceArrived  = 1,
        deviceLeft     = 2
    };

    //==============================================================================
    /** Receives the manager's device events. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** Called with a DeviceEvent code, synchronously, in the order the listeners were
            added. Called on the message thread for system device-change events and on the
            "libusb" thread for libusb hot-plug events, while the manager holds its listener
            lock: an implementation must only post work elsewhere and never wait for the
            message thread.
        */
        virtual void usbDevicesChanged (int event) = 0;
    };

    //==============================================================================
    /** One vendor/product pair whose hot-plug events libusb reports. A handle is zero
        when no registration was made for it.
    */
    struct DeviceFilter
    {
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        libusb_hotplug_callback_handle arrivedCallbackHandle = 0;
        libusb_hotplug_callback_handle leftCallbackHandle = 0;
    };

    //==============================================================================
    /** Returns the one instance, creating it (and starting its thread and its system
        device-change source) on the first call. Message thread only; null only if the
        instance could not be allocated.
    */
    static VynLibUSBManager* getInstance();

    /** Stops the thread, gives back every hot-plug registration and the system source,
        and empties the singleton slot. Listeners are not told. Message thread only.
    */
    ~VynLibUSBManager() override;

    /** Records a vendor/product pair once (a repeated pair is ignored) and, where libusb
        can, registers hot-plug arrival and removal callbacks for it. Devices that are
        already attached produce no callback. Message thread only.
    */
    void addDeviceFilter (uint16_t vendorId, uint16_t productId);

    /** Appends a listener; it is not owned, and adding it twice makes it called twice.
        Safe against notifications running on the "libusb" thread.
    */
    void addListener (Listener* listener);

    /** Calls usbDevicesChanged (event) on every non-null listener, in order, on the calling
        thread, before returning.
    */
    void notifyListeners (int event);

    //==============================================================================
    /** libusb hot-plug callbacks; userData is the manager. They notify the listeners with
        deviceArrived and deviceLeft respectively on the calling ("libusb") thread and
        return 0 so that the registration stays in force.
    */
    static int LIBUSB_CALL onHotplugArrived (libusb_context*, libusb_device*, libusb_hotplug_event, void* userData);
    static int LIBUSB_CALL onHotplugLeft    (libusb_context*, libusb_device*, libusb_hotplug_event, void* userData);

   #if JUCE_WINDOWS
    /** The hidden window's procedure: WM_DEVICECHANGE with DBT_DEVNODES_CHANGED,
        DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE notifies the listeners with 0, 1 or 2;
        every message then goes on to DefWindowProcA.
    */
    static LRESULT CALLBACK deviceWindowProc (HWND window, UINT message, WPARAM wParam, LPARAM lParam);
   #endif

    /** The thread body: pumps libusb's events in 0.5 s slices until asked to exit; ends at
        once where there is no hot-plug capability or no context.
    */
    void run() override;

private:
    //==============================================================================
    // What the tests, the simulated device and the probes look at (VynLibUSBManagerTestAccess).
    friend struct ::VynLibUSBManagerTestAccess;

    /** The instance in the singleton slot, or null; never creates one. */
    static VynLibUSBManager* getInstanceWithoutCreating() noexcept    { return instance; }

    /** A copy of the filters in the order they were added. Message thread only. */
    Array<DeviceFilter> getFilters() const;

    /** The number of listener entries, duplicates and nulls included. */
    int getNumListeners() const;

    /** True when the system device-change source (the hidden window or the udev monitor)
        could be created.
    */
    bool hasSystemDeviceSource() const noexcept;

    /** The libusb context, or null when libusb could not be initialised. */
    libusb_context* getContext() const noexcept     { return usbContext; }

    /** Maps a udev action to the code the listeners get: "add" is deviceArrived,
        "remove" is deviceLeft and anything else, an absent action included, is
        devicesChanged.
    */
    static int deviceEventForUdevAction (const char* action) noexcept;

    /** Notifies the listeners of one udev event with the given action. The udev monitor's
        handler calls this on the message thread for each event it reads.
    */
    void handleUdevAction (const char* action);

    //==============================================================================
    VynLibUSBManager();

    void createSystemDeviceSource();
    void releaseSystemDeviceSource();

    static VynLibUSBManager* instance;

    struct DeviceWindow;
    std::unique_ptr<DeviceWindow> deviceWindow;
    libusb_context* usbContext = nullptr;
    Array<DeviceFilter> filters;
    Array<Listener*> listeners;

    // Held while notifying and while the listener list changes, so that a notification on
    // the "libusb" thread never sees the list half-changed.
    CriticalSection listenerLock;

   #if JUCE_LINUX
    void handleUdevEvent();

    ::udev* udevContext = nullptr;
    ::udev_monitor* udevMonitor = nullptr;
    int udevFd = -1;
    bool udevFdRegistered = false;
   #endif

    JUCE_DECLARE_WEAK_REFERENCEABLE (VynLibUSBManager)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VynLibUSBManager)
};

} // namespace juce
