#include "DeviceChangeRig.h"

#include "FirmwareImageBuilder.h"
#include "inhouse/VynLibUSBManager.h"
#include "shell/UpdaterLanguages.h"

#include <chrono>
#include <thread>

namespace testing_helpers
{
    DeviceChangeRig::DeviceChangeRig()
    {
        vhid::Bus::get().reset();

        settings = std::make_unique<LanguageSettings> ("VYN/USB_HID_Updater", "config.cfg");
        addUpdaterLanguages (*settings);
        settings->setLanguage ("en");

        juce::MemoryBlock payload (2 * 540, true);
        image = FirmwareImageBuilder().setFormatVersion (2).setOptions (0)
                    .setManufacturerName ("VYN").setProductName ("P-1").setVersionText ("2.0.1")
                    .setNotesText ("[en]Fixes.[/en]").setPayload (payload)
                    .writeTo (folder.folder);

        component = std::make_unique<MainContentComponent> (*settings);
        component->setAlertFunction ([] (juce::MessageBoxIconType, const juce::String&, const juce::String&) {});

        auto calls = fileChooserCalls;
        auto file = image;
        component->setFileChooserFunction ([calls, file] (const juce::File&, std::function<void (const juce::File&)> onChosen)
                                           {
                                               ++*calls;
                                               onChosen (file);
                                               return std::unique_ptr<FirmwareFileDialog>();
                                           });
    }

    DeviceChangeRig::~DeviceChangeRig()
    {
        releaseReplies();
        component.reset();
        runMessageLoopFor (10);
        settings.reset();
        vhid::Bus::get().reset();
    }

    std::shared_ptr<vhid::Device> DeviceChangeRig::plugDevice (const std::string& version)
    {
        vhid::DeviceInfo info;
        info.path = devicePath;
        info.manufacturer = L"VYN";
        info.product = L"P-1";
        device = vhid::Bus::get().plug (info);

        const auto reply = vhid::versionReply (version);

        device->setReplyHandler ([g = gate, reply, answers = ! version.empty()] (const vhid::Bytes& written) -> vhid::Bytes
        {
            if (! vhid::isVersionRequest (written))
                return {};

            std::unique_lock<std::mutex> l (g->lock);
            g->released.wait_for (l, std::chrono::seconds (20), [&] { return ! g->holding; });
            return answers ? reply : vhid::Bytes();
        });

        return device;
    }

    void DeviceChangeRig::holdReplies()
    {
        std::lock_guard<std::mutex> l (gate->lock);
        gate->holding = true;
    }

    void DeviceChangeRig::releaseReplies()
    {
        std::lock_guard<std::mutex> l (gate->lock);
        gate->holding = false;
        gate->released.notify_all();
    }

    bool DeviceChangeRig::chooseImage()
    {
        const auto before = *fileChooserCalls;
        component->getSelectFileButton().triggerClick();
        return runMessageLoopUntil ([&] { return *fileChooserCalls > before; });
    }

    void DeviceChangeRig::notify (int event)
    {
        std::thread hotplugThread ([event]
        {
            if (auto* manager = juce::VynLibUSBManager::getInstanceWithoutCreating())
                manager->notifyListeners (event);
        });
        hotplugThread.join();
    }

    juce::String DeviceChangeRig::connectedStatus (const juce::String& version)
    {
        return "VYN - P-1 - " + version + " - Connected";
    }

    juce::String DeviceChangeRig::statusText() const
    {
        return component->getDeviceStatusLabel().getText();
    }

    int DeviceChangeRig::versionRequests() const
    {
        int n = 0;

        if (device != nullptr)
            for (auto& report : device->writtenReports())
                n += vhid::isVersionRequest (report) ? 1 : 0;

        return n;
    }

    void DeviceChangeRig::closeWindow()
    {
        component.reset();
    }
}
