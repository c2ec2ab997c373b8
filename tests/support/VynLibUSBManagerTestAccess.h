#pragma once

#include "inhouse/VynLibUSBManager.h"

//==============================================================================
/**
    What the tests, the simulated device and the probes see inside the hot-plug manager
    beyond its public surface: the singleton slot, the recorded filters and listeners, the
    sources it could open and the udev path's entry.
*/
struct VynLibUSBManagerTestAccess
{
    using Manager = juce::VynLibUSBManager;

    /** The instance in the singleton slot, or null; never creates one. */
    static Manager* getInstanceWithoutCreating() noexcept                       { return Manager::getInstanceWithoutCreating(); }

    /** A copy of the filters in the order they were added. Message thread only. */
    static juce::Array<Manager::DeviceFilter> getFilters (const Manager& m)    { return m.getFilters(); }

    /** The number of listener entries, duplicates and nulls included. */
    static int getNumListeners (const Manager& m)                               { return m.getNumListeners(); }

    /** True when the hidden window or the udev monitor could be created. */
    static bool hasSystemDeviceSource (const Manager& m) noexcept               { return m.hasSystemDeviceSource(); }

    /** The libusb context, or null when libusb could not be initialised. */
    static libusb_context* getContext (const Manager& m) noexcept               { return m.getContext(); }

    /** The listener code for a udev action. */
    static int deviceEventForUdevAction (const char* action) noexcept           { return Manager::deviceEventForUdevAction (action); }

    /** Notifies the listeners as one udev event with this action does. */
    static void handleUdevAction (Manager& m, const char* action)               { m.handleUdevAction (action); }
};
