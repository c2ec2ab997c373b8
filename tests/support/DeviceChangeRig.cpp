#include "DeviceChangeRig.h"

#include "FirmwareImageBuilder.h"
#include "MainContentComponentTestAccess.h"
#include "inhouse/VynLibUSBManager.h"
#include "shell/UpdaterLanguages.h"

#include <chrono>
#include <thread>

namespace testing_helpers
{
    using TestAccess = MainContentComponentTestAccess;

    //==============================================================================
    DeviceChangeRig::DeviceChangeRig()
    {
        vhid::Bus::get().reset();

        settings = std::make_unique<LanguageSettings> ("VYN/USB_HID_Updater", "config.cfg");
        addUpdaterLanguages (*settings);
        settings->setLanguage ("en");

        image = AnsweringDevice::writeImage (folder.folder);

        component = std::make_unique<MainContentComponent> (*settings);
        TestAccess::setAlertFunction (*component, [] (juce::MessageBoxIconType, const juce::String&, const juce::String&) {});

        auto calls = fileChooserCalls;
        auto file = image;
        TestAccess::setFileChooserFunction (*component, [calls, file] (const juce::File&, std::function<void (const juce::File&)> onChosen)
                                            {
                                                ++*calls;
                                                onChosen (file);
                                                return std::unique_ptr<FirmwareFileDialog>();
                                            });
    }

    DeviceChangeRig::~DeviceChangeRig()
    {
        device.releaseReplies();
        component.reset();
        runMessageLoopFor (10);
        settings.reset();
        vhid::Bus::get().reset();
    }

    bool DeviceChangeRig::chooseImage()
    {
        const auto before = *fileChooserCalls;
        TestAccess::getSelectFileButton (*component).triggerClick();
        return runMessageLoopUntil ([&] { return *fileChooserCalls > before; });
    }

    juce::String DeviceChangeRig::connectedStatus (const juce::String& version)
    {
        return "VYN - P-1 - " + version + " - Connected";
    }

    juce::String DeviceChangeRig::statusText() const
    {
        return TestAccess::getDeviceStatusLabel (*component).getText();
    }

    void DeviceChangeRig::closeWindow()
    {
        component.reset();
    }
}
