/*
 * Puts one device on the virtual bus whose reply handler answers version requests and nothing
 * else, and can be made to wait first. The handler and the hold and release calls meet at a shared
 * gate: a flag under a mutex, with a condition variable to wake the waiting side. Hot-plug events
 * are a separate step, so a test decides when listeners hear of a change.
 */
#include "AnsweringDevice.h"

#include "FirmwareImageBuilder.h"
#include "inhouse/VynLibUSBManager.h"
#include "VynLibUSBManagerTestAccess.h"

#include <chrono>
#include <thread>

namespace testing_helpers
{
    //==============================================================================
    std::shared_ptr<vhid::Device> AnsweringDevice::plug (const std::string& version)
    {
        vhid::DeviceInfo info;
        info.path = devicePath;
        info.manufacturer = L"VYN";
        info.product = L"P-1";
        device = vhid::Bus::get().plug (info);

        const auto reply = vhid::versionReply (version);

        // The handler owns a reference to the gate and a copy of the reply instead of capturing
        // this, so it may run after the AnsweringDevice is gone.
        device->setReplyHandler ([g = gate, reply, answers = ! version.empty()] (const vhid::Bytes& written) -> vhid::Bytes
        {
            if (! vhid::isVersionRequest (written))
                return {};

            std::unique_lock<std::mutex> l (g->lock);
            // Ends after 20 seconds even if nobody releases the gate; the reply then goes out
            // although the flag is still set.
            g->released.wait_for (l, std::chrono::seconds (20), [&] { return ! g->holding; });
            return answers ? reply : vhid::Bytes();
        });

        return device;
    }

    void AnsweringDevice::holdReplies()
    {
        std::lock_guard<std::mutex> l (gate->lock);
        gate->holding = true;
    }

    void AnsweringDevice::releaseReplies()
    {
        std::lock_guard<std::mutex> l (gate->lock);
        gate->holding = false;
        gate->released.notify_all();
    }

    int AnsweringDevice::versionRequests() const
    {
        int n = 0;

        // Before plug() there is no device, and the count is 0.
        if (device != nullptr)
            for (auto& report : device->writtenReports())
                n += vhid::isVersionRequest (report) ? 1 : 0;

        return n;
    }

    void AnsweringDevice::notify (int event)
    {
        std::thread hotplugThread ([event]
        {
            if (auto* manager = VynLibUSBManagerTestAccess::getInstanceWithoutCreating())
                manager->notifyListeners (event);
        });
        // Joining means that the listeners have returned by the time notify() does.
        hotplugThread.join();
    }

    juce::File AnsweringDevice::writeImage (const juce::File& folder)
    {
        juce::MemoryBlock payload (2 * 540, true);
        return FirmwareImageBuilder().setFormatVersion (2).setOptions (0)
                   .setManufacturerName ("VYN").setProductName ("P-1").setVersionText ("2.0.1")
                   .setNotesText ("[en]Fixes.[/en]").setPayload (payload)
                   .writeTo (folder);
    }
}
