#pragma once

#include "VirtualHidBus.h"

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace testing_helpers
{
    //==============================================================================
    /**
        The DFU device "VYN - P-1" on the virtual bus, answering the version request with a
        text that can be held back. For the device-change tests of the engine and the window.
    */
    class AnsweringDevice
    {
    public:
        static constexpr const char* devicePath = "/dev/hidraw-device-change";

        ~AnsweringDevice()                           { releaseReplies(); }

        /** Plugs the device; it answers the version request at once with this text, or
            never when the text is empty. The bus is not told; notify() does that.
        */
        std::shared_ptr<vhid::Device> plug (const std::string& version = "1.0.3");

        /** Holds back every version reply until releaseReplies(). */
        void holdReplies();
        void releaseReplies();

        /** Version requests the device has received so far. */
        int versionRequests() const;

        /** Calls the hot-plug manager's listeners on another thread, as libusb's thread does. */
        static void notify (int event);

        /** A format-2 image for the device, with a payload of two blocks. */
        static juce::File writeImage (const juce::File& folder);

    private:
        struct ReplyGate
        {
            std::mutex lock;
            std::condition_variable released;
            bool holding = false;
        };

        std::shared_ptr<vhid::Device> device;
        std::shared_ptr<ReplyGate> gate = std::make_shared<ReplyGate>();
    };
}
