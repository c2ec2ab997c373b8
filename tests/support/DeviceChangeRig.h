#pragma once

#include "ui/MainContentComponent.h"
#include "shell/LanguageSettings.h"

#include "AnsweringDevice.h"
#include "TestHelpers.h"
#include "VirtualHidBus.h"

#include <memory>
#include <string>

namespace testing_helpers
{
    //==============================================================================
    /**
        The main content component in English over the virtual HID bus, with a format-2
        image for the DFU device "VYN - P-1" chosen, so that every device search asks the
        device for its version. Alerts and the file dialog are replaced; the device's
        version replies can be held back. For the device-change tests and benchmark.
        Message thread; the process needs its own HOME (the settings file is written).
    */
    class DeviceChangeRig
    {
    public:
        static constexpr const char* devicePath = AnsweringDevice::devicePath;

        DeviceChangeRig();
        ~DeviceChangeRig();

        /** Plugs the device (AnsweringDevice::plug). */
        std::shared_ptr<vhid::Device> plugDevice (const std::string& version = "1.0.3")   { return device.plug (version); }

        void holdReplies()                        { device.holdReplies(); }
        void releaseReplies()                     { device.releaseReplies(); }

        /** Chooses the image through the Select File button and waits until the click ran. */
        bool chooseImage();

        static void notify (int event)            { AnsweringDevice::notify (event); }

        /** The status line that shows the device with this version reply. */
        static juce::String connectedStatus (const juce::String& version);

        juce::String statusText() const;

        int versionRequests() const               { return device.versionRequests(); }

        /** Deletes the component, as closing the window does. */
        void closeWindow();

        MainContentComponent& getComponent()     { return *component; }
        MainContentComponent* get()               { return component.get(); }

    private:
        TemporaryFolder folder;
        juce::File image;
        AnsweringDevice device;
        std::unique_ptr<LanguageSettings> settings;
        std::unique_ptr<MainContentComponent> component;
        std::shared_ptr<int> fileChooserCalls = std::make_shared<int> (0);

        JUCE_DECLARE_NON_COPYABLE (DeviceChangeRig)
    };
}
