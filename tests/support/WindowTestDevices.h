#pragma once

#include "BlockGate.h"
#include "FirmwareImageBuilder.h"
#include "RecordFiles.h"
#include "TestHelpers.h"
#include "VirtualHidBus.h"
#include "VynLibUSBManagerTestAccess.h"
#include "history/UpdateHistory.h"
#include "inhouse/VynLibUSBManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

//==============================================================================
/*
    The devices and images the window's tests (its workflow's and its component's) use over
    the virtual HID bus: the DFU device "VYN - P-1" at devicePath, several or numbered ones
    beside it, images for it, and an interrupted update in a record. Message thread.
*/
namespace testing_helpers::window
{
    inline constexpr const char* devicePath = "/dev/hidraw-main-content";
    inline constexpr int blockSize = FirmwareReportLayout::blockSize;

    inline juce::MemoryBlock payloadOf (int size)
    {
        juce::MemoryBlock bytes ((size_t) size);

        for (int i = 0; i < size; ++i)
            bytes[i] = (char) (uint8_t) ((i * 13 + i / blockSize * 5 + 3) & 0xff);

        return bytes;
    }

    vhid::DeviceInfo dfuDevice()
    {
        vhid::DeviceInfo info;
        info.path = devicePath;
        info.manufacturer = L"VYN";
        info.product = L"P-1";
        return info;
    }

    inline bool wroteVersionRequest (const vhid::Device& device)
    {
        for (auto& report : device.writtenReports())
            if (vhid::isVersionRequest (report))
                return true;

        return false;
    }

    /** An image of the test device "VYN - P-1", version 2.0.1, of this format (2: with its
        options block) and payload, with release notes in the three languages.
    */
    inline FirmwareImageBuilder imageFor (uint8_t format, int payloadBytes = 8 * blockSize)
    {
        FirmwareImageBuilder b;
        b.setFormatVersion (format)
         .setProductName ("P-1")
         .setManufacturerName ("VYN")
         .setVersionText ("2.0.1")
         .setNotesText (juce::CharPointer_UTF8 ("[en]Fixes.[/en][zh-CN]\xe4\xbf\xae\xe5\xa4\x8d\xe3\x80\x82[/zh-CN][zh-TW]\xe4\xbf\xae\xe5\xbe\xa9\xe3\x80\x82[/zh-TW]"))
         .setPayload (payloadOf (payloadBytes));

        if (format == 2)
            b.setOptions (0);

        return b;
    }

    /** Plugs the test device (devicePath), answering the version request with this version
        (none when empty); its firmware reports pass the gate, when given.
    */
    inline std::shared_ptr<vhid::Device> plugDfuDevice (BlockGate* gate, const std::string& version)
    {
        auto device = vhid::Bus::get().plug (dfuDevice());
        const auto reply = vhid::versionReply (version);
        const bool replies = ! version.empty();

        device->setReplyHandler ([gate, reply, replies] (const vhid::Bytes& written) -> vhid::Bytes
        {
            if (vhid::isVersionRequest (written))
                return replies ? reply : vhid::Bytes();

            if (gate != nullptr)
                gate->onWrite (written);

            return {};
        });

        return device;
    }

    /** Several matching devices at once: "SN-0", "SN-1"... at paths after the usual one. */
    inline std::vector<std::shared_ptr<vhid::Device>> plugSeveral (int count, int failingOne = -1, bool withSerials = true)
    {
        std::vector<std::shared_ptr<vhid::Device>> devices;

        for (int k = 0; k < count; ++k)
        {
            auto info = dfuDevice();
            info.path += "-" + std::to_string (k);

            if (withSerials)
                info.serialNumber = L"SN-" + std::to_wstring (k);

            auto d = vhid::Bus::get().plug (info);
            d->setVersionReply (vhid::versionReply ("1.0.3"));
            d->setWriteDelayMicroseconds (200);

            if (k == failingOne)
                d->failWritesFrom (9 * 3);

            devices.push_back (d);
        }

        return devices;
    }

    /** Tells the hot-plug manager's listeners of a device change, from a thread of its own as
        the manager's events come.
    */
    inline void sayDeviceChange (int event)
    {
        std::thread ([event] { VynLibUSBManagerTestAccess::getInstanceWithoutCreating()->notifyListeners (event); }).join();
    }

    /** Plugs device k of a numbered set (serial SN-k) reporting this version, prepared as the
        test needs before anyone hears of it, and says so as the hot-plug manager does.
    */
    inline std::shared_ptr<vhid::Device> plugNumbered (int k, const std::string& version = "1.0.3",
                                                const std::function<void (vhid::Device&)>& prepare = nullptr)
    {
        auto info = dfuDevice();
        info.path += "-" + std::to_string (k);
        info.serialNumber = L"SN-" + std::to_wstring (k);
        auto d = vhid::Bus::get().plug (info);
        d->setVersionReply (vhid::versionReply (version));
        d->setWriteDelayMicroseconds (200);

        if (prepare != nullptr)
            prepare (*d);

        sayDeviceChange (juce::VynLibUSBManager::deviceArrived);
        return d;
    }

    /** Unplugs a device and says so as the hot-plug manager does. */
    inline void unplugAndSay (const std::shared_ptr<vhid::Device>& d)
    {
        vhid::Bus::get().unplug (d->info.path);
        sayDeviceChange (juce::VynLibUSBManager::deviceLeft);
    }

    /** The progress bar's text for a percentage, as the window writes it. */
    inline juce::String percentText (double percent)
    {
        return juce::String::formatted ("%.1f %%", percent);
    }

    inline juce::MemoryBlock flashOf (const std::shared_ptr<vhid::Device>& d)
    {
        const auto flash = d->flash();
        return juce::MemoryBlock (flash.data(), flash.size());
    }

    /** Writes into this record the update of the test device (8 blocks, this many
        of them written) whose program ended while it wrote: its process is gone. False, and the
        test failed, when it cannot.
    */
    inline bool writeInterruptedUpdate (const juce::File& historyFile, int blocksWritten)
    {
        {
            UpdateHistory history (historyFile);
            UpdateHistory::Entry e;
            e.manufacturer = "VYN";
            e.product = "P-1";
            e.path = devicePath;
            e.blocks = 8;
            const auto id = history.begin (e);
            EXPECT_GT (id, 0);

            if (id <= 0 || (blocksWritten > 0 && ! history.saveProgress (id, blocksWritten)))
                return false;
        }

        return testing_helpers::leaveUpdatesToAGoneProcess (historyFile);
    }
}
