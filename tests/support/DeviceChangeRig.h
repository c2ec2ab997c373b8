#pragma once

#include "ui/MainContentComponent.h"
#include "shell/LanguageSettings.h"

#include "TestHelpers.h"
#include "VirtualHidBus.h"

#include <condition_variable>
#include <memory>
#include <mutex>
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
        static constexpr const char* devicePath = "/dev/hidraw-device-change";

        DeviceChangeRig();
        ~DeviceChangeRig();

        /** Plugs the device; it answers the version request at once with this text, or
            never when the text is empty. The bus is not told; notify() does that.
        */
        std::shared_ptr<vhid::Device> plugDevice (const std::string& version = "1.0.3");

        /** Holds back every version reply until releaseReplies(). */
        void holdReplies();
        void releaseReplies();

        /** Chooses the image through the Select File button and waits until the click ran. */
        bool chooseImage();

        /** Calls the hot-plug manager's listeners on another thread, as libusb's thread does. */
        static void notify (int event);

        /** The status line that shows the device with this version reply. */
        static juce::String connectedStatus (const juce::String& version);

        juce::String statusText() const;

        /** Version requests the device has received so far. */
        int versionRequests() const;

        /** Deletes the component, as closing the window does. */
        void closeWindow();

        MainContentComponent& getComponent()     { return *component; }
        MainContentComponent* get()               { return component.get(); }

    private:
        struct ReplyGate
        {
            std::mutex lock;
            std::condition_variable released;
            bool holding = false;
        };

        TemporaryFolder folder;
        juce::File image;
        std::unique_ptr<LanguageSettings> settings;
        std::unique_ptr<MainContentComponent> component;
        std::shared_ptr<vhid::Device> device;
        std::shared_ptr<ReplyGate> gate = std::make_shared<ReplyGate>();
        std::shared_ptr<int> fileChooserCalls = std::make_shared<int> (0);

        JUCE_DECLARE_NON_COPYABLE (DeviceChangeRig)
    };
}
