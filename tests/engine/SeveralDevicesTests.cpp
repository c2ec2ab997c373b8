// Several devices written at once by the update engine, over the virtual HID bus: every
// device receives the same whole image, one device's failure, unplugging or owner touches no
// other, the system may sleep again only after the last transfer, and a station's searches
// go on beside the transfers without asking the devices being written.

#include "engine/UpdateSession.h"

#include "devices/HidDeviceLock.h"
#include "inhouse/SystemSleep.h"

#include "FakeLogind.h"
#include "FirmwareImageBuilder.h"
#include "TestHelpers.h"
#include "UpdateSessionTestAccess.h"
#include "VirtualHidBus.h"
#include "VynLibUSBManagerTestAccess.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using testing_helpers::FirmwareImageBuilder;
using testing_helpers::runMessageLoopFor;
using testing_helpers::runMessageLoopUntil;

namespace
{
    using Failure = HID_Write_Thread::Failure;
    constexpr int blocks = 40;

    struct Outcomes  : public UpdateSession::Listener
    {
        std::map<juce::String, Failure> ended;       // by device path
        std::vector<UpdateSession::DeviceList> reports;
        int allEnded = 0;
        bool offTheMessageThread = false;

        void check()    { offTheMessageThread = offTheMessageThread || ! juce::MessageManager::getInstance()->isThisTheMessageThread(); }

        void matchingDevicesChanged (const UpdateSession::DeviceList& d) override   { check(); reports.push_back (d); }
        void transferStarted (const UpdateSession::Device&) override                { check(); }
        void flashWritingStarted (const UpdateSession::Device&, uint32_t) override  { check(); }
        void transferProgress (const UpdateSession::Device&, uint32_t, uint32_t) override { check(); }
        void transferEnded (const UpdateSession::Device& d, Failure f) override      { check(); ended[d.entry.path] = f; }
        void allTransfersEnded() override                                            { check(); ++allEnded; }
    };

    class SeveralDevicesTest  : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            vhid::Bus::get().reset();

            payload.setSize ((size_t) blocks * 540);
            juce::Random random (21);

            for (size_t i = 0; i < payload.getSize(); ++i)
                static_cast<uint8_t*> (payload.getData())[i] = (uint8_t) random.nextInt (256);

            session = std::make_unique<UpdateSession>();
            session->addListener (&outcomes);
        }

        void TearDown() override
        {
            session.reset();
            runMessageLoopFor (10);
            vhid::Bus::get().reset();
        }

        /** A device on the bus; with a node, at a file of the test's folder that the device lock can lock. */
        std::shared_ptr<vhid::Device> plug (int index, const std::string& version = {}, bool withNode = false)
        {
            auto path = "/dev/hidraw-several-" + std::to_string (index);

            if (withNode)
            {
                const auto node = folder.folder.getChildFile ("hidraw" + juce::String (index));
                EXPECT_TRUE (node.create().wasOk());
                path = node.getFullPathName().toStdString();
            }

            auto info = vhid::usbDevice (path, 0x9527, 0xC157, L"VYN", L"P-1");
            info.serialNumber = L"SN-" + std::to_wstring (index);
            auto device = vhid::Bus::get().plug (info);

            // Paced as a full-speed device is, so that transfers overlap.
            device->setWriteDelayMicroseconds (300);

            if (! version.empty())
                device->setVersionReply (vhid::versionReply (version));

            return device;
        }

        /** Loads an image of the given format and waits for a search that lists this many devices. */
        void loadAndFind (int formatVersion, int devices)
        {
            const auto file = FirmwareImageBuilder().setFormatVersion (formatVersion).setOptions (0)
                                  .setManufacturerName ("VYN").setProductName ("P-1").setVersionText ("2.0.1")
                                  .setPayload (payload).writeTo (folder.folder);
            ASSERT_TRUE (session->loadImage (file.getFullPathName()));
            session->refreshDevices();
            ASSERT_TRUE (runMessageLoopUntil ([&] { return ! outcomes.reports.empty() && outcomes.reports.back().size() == devices; }));
        }

        bool flashIsImage (const vhid::Device& device) const
        {
            const auto flash = device.flash();
            return flash.size() == payload.getSize() && std::memcmp (flash.data(), payload.getData(), flash.size()) == 0;
        }

        testing_helpers::TemporaryFolder folder;
        juce::MemoryBlock payload;
        Outcomes outcomes;
        std::unique_ptr<UpdateSession> session;
    };
}

//==============================================================================
TEST_F (SeveralDevicesTest, EveryDeviceReceivesTheWholeImageAndTheProgressIsTheirSum)
{
    std::vector<std::shared_ptr<vhid::Device>> devices;

    for (int i = 0; i < 4; ++i)
        devices.push_back (plug (i));

    loadAndFind (1, 4);
    ASSERT_EQ (UpdateSessionTestAccess::startUpdateOfAll (*session), 4);

    // Nothing more may start beside a batch that runs.
    EXPECT_EQ (UpdateSessionTestAccess::startUpdateOfAll (*session), 0);
    EXPECT_FALSE (UpdateSessionTestAccess::startUpdate (*session, session->getMatchingDevices()[2].entry));

    const auto during = session->getBatchProgress();
    EXPECT_EQ (during.devices, 4);
    EXPECT_EQ (during.totalBlocks, 4 * blocks);

    ASSERT_TRUE (runMessageLoopUntil ([&] { return outcomes.allEnded == 1 && ! session->isTransferRunning(); }, 20000));

    EXPECT_EQ (outcomes.ended.size(), 4u);

    for (const auto& d : devices)
    {
        SCOPED_TRACE (d->info.path);
        EXPECT_TRUE (flashIsImage (*d));
        EXPECT_EQ (outcomes.ended[d->info.path], Failure::none);
    }

    const auto after = session->getBatchProgress();
    EXPECT_EQ (after.blocksWritten, 4 * blocks);
    EXPECT_EQ (after.totalBlocks, 4 * blocks);
    EXPECT_FALSE (outcomes.offTheMessageThread);

    // The file was read once for all of them: the first and the last device's transfers
    // wrote the very same bytes.
    ASSERT_NE (session->getLastSnapshot(), nullptr);
    EXPECT_EQ (session->getLastSnapshot(), UpdateSessionTestAccess::writeThread (*session).getSnapshot());
}

TEST_F (SeveralDevicesTest, ADeviceThatFailsIsUnpluggedOrHeldFailsAlone)
{
    auto unplugged = plug (0);
    auto failing = plug (1);
    auto held = plug (2, {}, true);
    auto healthy = plug (3);

    unplugged->unplugAtWrite (9 * 10);
    failing->failWritesFrom (9 * 20);

    // Another program writes the third device for the whole test.
    HidDeviceLock otherProgram (juce::String (held->info.path));
    ASSERT_EQ (otherProgram.tryAcquire(), HidDeviceLock::Result::held);

    loadAndFind (1, 4);
    ASSERT_EQ (UpdateSessionTestAccess::startUpdateOfAll (*session), 4);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return outcomes.allEnded == 1 && ! session->isTransferRunning(); }, 20000));

    EXPECT_EQ (outcomes.ended[unplugged->info.path], Failure::unplugged);
    EXPECT_EQ (outcomes.ended[failing->info.path], Failure::writeFailed);
    EXPECT_EQ (outcomes.ended[held->info.path], Failure::deviceBusy);
    EXPECT_EQ (outcomes.ended[healthy->info.path], Failure::none);

    EXPECT_TRUE (flashIsImage (*healthy));
    EXPECT_EQ (held->writeCalls(), 0);
    EXPECT_EQ (vhid::Bus::get().openHandles(), 0);

    // The batch's outcomes say the same, device by device.
    const auto outcomesOfBatch = session->getBatchOutcomes();
    ASSERT_EQ (outcomesOfBatch.size(), 4);

    for (const auto& [device, failure] : outcomesOfBatch)
        EXPECT_EQ (failure, outcomes.ended[device.entry.path]) << device.entry.path;
}

TEST_F (SeveralDevicesTest, TheSystemSleepsAgainOnlyAfterTheLastTransfer)
{
    testing_helpers::FakeLogind logind;
    ASSERT_TRUE (logind.isRunning());

    auto quick = plug (0);
    auto slow = plug (1);
    slow->setWriteDelayMicroseconds (3000);

    loadAndFind (1, 2);
    ASSERT_EQ (UpdateSessionTestAccess::startUpdateOfAll (*session), 2);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return outcomes.ended.count (quick->info.path) == 1; }, 20000));

    // The quick device is done; the slow one still writes, so the system must stay awake.
    ASSERT_TRUE (session->isTransferRunning());
    EXPECT_FALSE (juce::isSystemSleepAllowed());
    EXPECT_EQ (logind.locksHeld(), 2);

    ASSERT_TRUE (runMessageLoopUntil ([&] { return outcomes.allEnded == 1 && ! session->isTransferRunning(); }, 30000));
    EXPECT_TRUE (juce::isSystemSleepAllowed());
    EXPECT_TRUE (logind.waitForRelease());

    // One pair of inhibitors (sleep, keys) for the two transfers, not one each.
    EXPECT_EQ (logind.calls().size(), 2u);
    EXPECT_TRUE (flashIsImage (*quick));
    EXPECT_TRUE (flashIsImage (*slow));
}

TEST_F (SeveralDevicesTest, AStationSearchesBesideTheTransfersWithoutAskingTheDevicesBeingWritten)
{
    session->setSearchWhileWriting (true);
    session->watchDeviceChanges();

    auto first = plug (0, "1.0.0");
    first->setWriteDelayMicroseconds (2000);
    loadAndFind (2, 1);

    ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session, session->getMatchingDevices()[0].entry));
    const auto requestsBefore = first->writtenReports().size();

    // A second device comes while the first is written.
    auto second = plug (1, "1.0.0");
    std::thread ([] { VynLibUSBManagerTestAccess::getInstanceWithoutCreating()->notifyListeners (0); }).join();

    ASSERT_TRUE (runMessageLoopUntil ([&] { return outcomes.reports.back().size() == 2; }, 10000));
    ASSERT_TRUE (session->isTransferRunning());

    const auto& listed = outcomes.reports.back();
    const auto& written = listed[0].entry.path == juce::String (first->info.path) ? listed[0] : listed[1];
    const auto& fresh = listed[0].entry.path == juce::String (first->info.path) ? listed[1] : listed[0];

    // The new device was asked; the one being written keeps what it said before its transfer.
    EXPECT_EQ (fresh.version, "1.0.0");
    EXPECT_EQ (written.version, "1.0.0");
    EXPECT_TRUE (session->isBeingWritten (written.entry));

    // It is written beside the first.
    ASSERT_TRUE (UpdateSessionTestAccess::startUpdate (*session, fresh.entry));
    EXPECT_FALSE (UpdateSessionTestAccess::startUpdate (*session, written.entry));

    ASSERT_TRUE (runMessageLoopUntil ([&] { return outcomes.allEnded >= 1 && ! session->isTransferRunning(); }, 30000));
    EXPECT_EQ (outcomes.ended[first->info.path], Failure::none);
    EXPECT_EQ (outcomes.ended[second->info.path], Failure::none);
    EXPECT_TRUE (flashIsImage (*first));
    EXPECT_TRUE (flashIsImage (*second));

    // Reports written to the first device after its transfer began are firmware reports only.
    int questions = 0;

    for (size_t i = requestsBefore; i < first->writtenReports().size(); ++i)
        questions += vhid::isVersionRequest (first->writtenReports()[i]) ? 1 : 0;

    EXPECT_EQ (questions, 0);
}
