#pragma once

#include <juce_core/juce_core.h>
#include "VirtualHidBus.h"

#include <memory>

//==============================================================================
/**
    Describes the one virtual device of the simulated-device build: what it reports on
    the bus, how it answers the version request, how fast it takes reports and how it
    fails. The text form is "key=value" settings separated by new lines or ';', with
    '#' starting a comment:

        present       yes | no                      (default yes)
        vendorId      hex, e.g. 9527 or 0x9527      (default 9527)
        productId     hex                           (default c157)
        manufacturer  text                          (default VYN)
        product       text                          (default VYN DFU)
        serial        text                          (default empty)
        path          the device's hidapi path      (default /dev/hidraw-simulated0)
        version       text of the version reply     (default 1.0.0)
        answersVersion yes | no                     (default yes; no = the request times out)
        writeDelayUs  pause in every report write   (default 2000)
        failAtWrite   every write from this 0-based write call on fails (default never)
        unplugAtWrite the device leaves the bus at this write call     (default never)
        openFails     yes | no: opening fails, as without permission   (default no)
        flashDump     file that receives the flashed bytes when the program ends
        holdWhile     while this file exists, every write waits: a test creates it to hold
                      a transfer in the middle while it looks, and removes it to let go
        count         that many such devices, 1 to 9 (default 1); the k-th after the first
                      has "-k" after its path, its serial (when it has one) and its flash
                      dump's path
        failingDevice only the device with this 0-based number fails (failAtWrite,
                      unplugAtWrite, openFails); default: each of them does
        plugEveryMs   the k-th device is plugged in k times this long after the first
                      (default 0: all at once)
        replugFirstAfterMs the first device is unplugged this long after it was first
                      plugged in and plugged in again SimulatedDevicePlugger::replugGapMs
                      later, each as a hot-plug event (default never)
        appearAfterMs the devices are plugged in this long after the start, as a
                      hot-plug event (default 0: attached from the start)
        permissionAfterMs the devices' nodes can be opened only this long after they
                      were plugged in (opening fails with EACCES until then, as before
                      udev has applied its rules); udev then reports the nodes once
                      more (default 0: they open at once)

    Unknown keys and malformed values are errors, so a typing mistake never silently
    turns into a different device.
*/
class SimulatedDeviceSettings
{
public:
    /** The environment variable that holds the settings, or the path of a file holding them. */
    static constexpr const char* environmentVariable = "VYN_SIMULATED_DEVICE";

    SimulatedDeviceSettings();

    /** Reads settings text over the defaults. Returns an empty string on success,
        otherwise a message naming the offending line.
    */
    juce::String parse (const juce::String& text);

    /** Reads the environment variable: settings when it contains '=', otherwise the path of a
        file of settings; defaults when it is unset or empty. Returns an error message or "".
    */
    juce::String readFromEnvironment();

    /** Plugs the described device into the bus (nothing when present is false) and returns it.
        With permissionAfterMs, opening it fails with EACCES for that long from now.
    */
    std::shared_ptr<vhid::Device> plugInto (vhid::Bus& bus) const;

    /** The settings of the k-th of the count devices alone (count 1). */
    SimulatedDeviceSettings deviceNumber (int k) const;

    /** Plugs all count devices into the bus (none when present is false), in order. */
    std::vector<std::shared_ptr<vhid::Device>> plugAllInto (vhid::Bus& bus) const;

    /** The flash dump file of the k-th device (0 is flashDump itself); none without flashDump. */
    juce::File flashDumpOf (int k) const;

    /** The input report the device sends back for a version request. */
    vhid::Bytes makeVersionReply() const;

    bool present = true;
    vhid::DeviceInfo info;
    juce::String versionText { "1.0.0" };
    bool answersVersion = true;
    int writeDelayMicroseconds = 2000;
    int failAtWrite = -1;
    int unplugAtWrite = -1;
    bool openFails = false;
    juce::File flashDump;
    juce::File holdWhile;
    int count = 1;
    int appearAfterMs = 0;
    int permissionAfterMs = 0;
    int failingDevice = -1;
    int plugEveryMs = 0;
    int replugFirstAfterMs = -1;

private:
    juce::String apply (const juce::String& key, const juce::String& value);

    JUCE_LEAK_DETECTOR (SimulatedDeviceSettings)
};
