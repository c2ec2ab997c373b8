// Device searches after device changes: the version query runs off the message thread,
// notifications that come together lead to one search, and a device is shown once it can
// be opened.

#include "DeviceChangeRig.h"

#include "inhouse/VynLibUSBManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using testing_helpers::DeviceChangeRig;
using testing_helpers::runMessageLoopFor;
using testing_helpers::runMessageLoopUntil;

namespace
{
    using Manager = juce::VynLibUSBManager;

    const juce::String noDevice { "(No device found)" };

    /** Runs the message loop until the condition holds, keeping every status text seen. */
    bool runRecordingStatus (DeviceChangeRig& rig, std::vector<juce::String>& seen, std::function<bool()> condition,
                             int timeoutMs = 5000)
    {
        return runMessageLoopUntil ([&]
        {
            const auto text = rig.statusText();

            if (seen.empty() || seen.back() != text)
                seen.push_back (text);

            return condition();
        }, timeoutMs);
    }

    int searches()      { return vhid::Bus::get().enumerateCalls(); }

    class DeviceRefreshTest  : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            rig = std::make_unique<DeviceChangeRig>();
            ASSERT_TRUE (runMessageLoopUntil ([&] { return rig->statusText().isNotEmpty(); }));
        }

        void TearDown() override
        {
            rig.reset();
        }

        MainContentComponent& component()      { return rig->getComponent(); }
        int step()                             { return component().getCurrentStep(); }

        /** Plugs the device, chooses its image and waits until it is shown. */
        void showDevice (const std::string& version = "1.0.3")
        {
            rig->plugDevice (version);
            ASSERT_TRUE (rig->chooseImage());
            ASSERT_TRUE (runMessageLoopUntil ([&] { return step() == MainContentComponent::readyToStart; }));
            ASSERT_EQ (rig->statusText(), DeviceChangeRig::connectedStatus (version));
        }

        std::unique_ptr<DeviceChangeRig> rig;
    };

    //==============================================================================
    TEST_F (DeviceRefreshTest, TheMessageThreadGoesOnWhileTheDeviceIsAsked)
    {
        rig->plugDevice();
        rig->holdReplies();
        ASSERT_TRUE (rig->chooseImage());
        ASSERT_TRUE (runMessageLoopUntil ([&] { return rig->versionRequests() == 1; }));

        // The reply is held: other work on the message thread still runs, and neither the
        // status line nor the step has changed yet.
        std::atomic<bool> ran { false };
        juce::MessageManager::callAsync ([&] { ran = true; });
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ran.load(); }, 2000));
        EXPECT_TRUE (component().isAskingDeviceVersion());
        EXPECT_EQ (rig->statusText(), noDevice);
        EXPECT_EQ (step(), MainContentComponent::connectDevice);

        // When the answer is in, both change in the same step of the loop.
        rig->releaseReplies();
        bool together = true;
        ASSERT_TRUE (runMessageLoopUntil ([&]
        {
            const bool shown = rig->statusText() == DeviceChangeRig::connectedStatus ("1.0.3");
            const bool ready = step() == MainContentComponent::readyToStart;
            together = together && shown == ready;
            return shown && ready;
        }));
        EXPECT_TRUE (together);
        EXPECT_FALSE (component().isAskingDeviceVersion());
        EXPECT_EQ (rig->versionRequests(), 1);
    }

    TEST_F (DeviceRefreshTest, ABurstOfNotificationsLeadsToOneSearch)
    {
        showDevice();
        const auto before = searches();
        const auto requestsBefore = rig->versionRequests();

        for (int i = 0; i < 20; ++i)
            DeviceChangeRig::notify (i % 2 == 0 ? Manager::deviceArrived : Manager::devicesChanged);

        ASSERT_TRUE (runMessageLoopUntil ([&] { return searches() > before && ! component().isAskingDeviceVersion(); }));
        runMessageLoopFor (200);    // room for any further search to show itself

        EXPECT_EQ (searches(), before + 1);
        EXPECT_EQ (rig->versionRequests(), requestsBefore + 1);
        EXPECT_EQ (rig->statusText(), DeviceChangeRig::connectedStatus ("1.0.3"));
    }

    TEST_F (DeviceRefreshTest, RequestsWhileTheDeviceIsAskedLeadToExactlyOneMoreSearch)
    {
        showDevice();
        rig->holdReplies();
        const auto before = searches();

        component().getRefreshButton().triggerClick();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return component().isAskingDeviceVersion(); }));
        ASSERT_EQ (searches(), before + 1);

        // Notifications and refresh clicks meanwhile search nothing while the answer is awaited.
        for (int i = 0; i < 5; ++i)
            DeviceChangeRig::notify (Manager::deviceArrived);

        component().getRefreshButton().triggerClick();
        runMessageLoopFor (100);
        EXPECT_EQ (searches(), before + 1);

        rig->releaseReplies();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return searches() == before + 2 && ! component().isAskingDeviceVersion(); }));
        runMessageLoopFor (200);
        EXPECT_EQ (searches(), before + 2);
        EXPECT_EQ (rig->statusText(), DeviceChangeRig::connectedStatus ("1.0.3"));
        EXPECT_EQ (step(), MainContentComponent::readyToStart);
    }

    TEST_F (DeviceRefreshTest, DeviceUnpluggedWhileItsQueryRunsIsNotShown)
    {
        // The device never answers, so its query waits the full 500 ms.
        rig->plugDevice ("");
        std::vector<juce::String> seen;
        ASSERT_TRUE (rig->chooseImage());
        ASSERT_TRUE (runRecordingStatus (*rig, seen, [&] { return rig->versionRequests() == 1; }));
        ASSERT_TRUE (component().isAskingDeviceVersion());

        const auto before = searches();
        vhid::Bus::get().unplug (DeviceChangeRig::devicePath);
        DeviceChangeRig::notify (Manager::deviceLeft);

        ASSERT_TRUE (runRecordingStatus (*rig, seen, [&] { return ! component().isAskingDeviceVersion()
                                                                  && searches() > before; }));
        runRecordingStatus (*rig, seen, [] { return false; }, 100);

        // The answer about a device that has gone is never shown.
        EXPECT_EQ (seen, std::vector<juce::String> { noDevice });
        EXPECT_EQ (step(), MainContentComponent::connectDevice);
        EXPECT_EQ (vhid::Bus::get().openHandles(), 0);
    }

    TEST_F (DeviceRefreshTest, ClosingTheWindowWhileTheDeviceIsAskedTouchesNothing)
    {
        rig->plugDevice ("");
        ASSERT_TRUE (rig->chooseImage());
        ASSERT_TRUE (runMessageLoopUntil ([&] { return rig->versionRequests() == 1; }));
        ASSERT_TRUE (component().isAskingDeviceVersion());

        // The query ends (no answer within 500 ms) before the component's parts go; its
        // result, posted to the message thread, finds nobody.
        rig->closeWindow();
        EXPECT_EQ (vhid::Bus::get().openHandles(), 0);
        runMessageLoopFor (50);
        EXPECT_EQ (rig->get(), nullptr);
    }

    TEST_F (DeviceRefreshTest, ADeviceIsShownOnceWithItsVersionWhenItCanBeOpened)
    {
        ASSERT_TRUE (rig->chooseImage());
        ASSERT_EQ (step(), MainContentComponent::connectDevice);

        // The libusb arrival comes while udev has not yet given the user the hidraw node.
        auto device = rig->plugDevice();
        device->setOpenFails (true);
        std::vector<juce::String> seen;
        const auto before = searches();
        DeviceChangeRig::notify (Manager::deviceArrived);
        ASSERT_TRUE (runRecordingStatus (*rig, seen, [&] { return searches() > before && ! component().isAskingDeviceVersion(); }));

        // udev has set the permissions and says so.
        device->setOpenFails (false);
        DeviceChangeRig::notify (Manager::deviceArrived);
        ASSERT_TRUE (runRecordingStatus (*rig, seen, [&] { return rig->statusText() != noDevice; }));
        runRecordingStatus (*rig, seen, [] { return false; }, 100);

        EXPECT_EQ (seen, (std::vector<juce::String> { noDevice, DeviceChangeRig::connectedStatus ("1.0.3") }));
        EXPECT_EQ (step(), MainContentComponent::readyToStart);
    }

    TEST_F (DeviceRefreshTest, ADeviceThatStaysUnopenableIsShownAfterAWhile)
    {
        ASSERT_TRUE (rig->chooseImage());
        ASSERT_EQ (step(), MainContentComponent::connectDevice);

        auto device = rig->plugDevice();
        device->setOpenFails (true);
        DeviceChangeRig::notify (Manager::deviceArrived);

        // No second report comes (no udev rule): the device is shown as it is, without version.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return rig->statusText() == DeviceChangeRig::connectedStatus (""); }));
        EXPECT_EQ (step(), MainContentComponent::readyToStart);
    }

    TEST_F (DeviceRefreshTest, StartUpdateWaitsForTheAnswerBeforeTheTransferOpensTheDevice)
    {
        showDevice();
        rig->holdReplies();
        component().getRefreshButton().triggerClick();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return component().isAskingDeviceVersion(); }));

        // Gives a transfer that did not wait ample time to write while the answer is held.
        auto device = vhid::Bus::get().find (DeviceChangeRig::devicePath);
        std::atomic<size_t> reportsWhileAsked { 0 };
        std::thread releaser ([&]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
            reportsWhileAsked = device->writtenReports().size();
            rig->releaseReplies();
        });

        component().buttonClicked (&component().getStartUpdateButton());
        releaser.join();

        // Only the version requests reached the device before the answer was taken in.
        EXPECT_EQ (reportsWhileAsked.load(), (size_t) rig->versionRequests());
        EXPECT_FALSE (component().isAskingDeviceVersion());
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! component().getWriteThread().isThreadRunning()
                                                       && step() == MainContentComponent::finished; }, 10000));
    }
}
