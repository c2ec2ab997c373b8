/*
 * Checks the hidapi C functions against devices plugged into the virtual bus. Tests script a
 * device through the pointer that plug returns, drive it through handles opened by path, and
 * compare return values and errno with what the device recorded. The bus is one list for the whole
 * process, so the fixture empties it around each test and paths can be used again. A device must
 * be plugged before its path is opened, and what a test scripts applies to the calls that follow.
 */
#include <gtest/gtest.h>
#include "VirtualHidBus.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace
{
    struct VirtualHidBusTest : ::testing::Test
    {
        void SetUp() override    { vhid::Bus::get().reset(); }
        void TearDown() override { vhid::Bus::get().reset(); }

        // Builds a report as hid_write takes it: report ID 0 in front, the packet index in byte 2,
        // and 60 data bytes from byte 5 on. Nine of them, indices 0 to 8, fill one 540-byte block.
        static vhid::Bytes firmwareReport (int index, uint8_t fill)
        {
            vhid::Bytes r (65, 0);
            r[1] = 0x01;
            r[2] = (uint8_t) index;
            std::fill (r.begin() + 5, r.end(), fill);
            return r;
        }
    };
}

TEST_F (VirtualHidBusTest, EnumeratesEveryFieldAndReturnsNullWhenEmpty)
{
    EXPECT_EQ (hid_enumerate (0, 0), nullptr);

    // The values set here differ from the defaults of DeviceInfo, so a field that enumeration
    // failed to copy would show.
    vhid::DeviceInfo info;
    info.path = "/dev/hidraw7";
    info.vendorId = 0x0483;
    info.productId = 0x5550;
    info.manufacturer = L"VYN";
    info.product = L"Tarragon";
    info.serialNumber = L"42";
    info.releaseNumber = 0x0201;
    info.usagePage = 0xFF60;
    info.usage = 0x61;
    info.interfaceNumber = 2;
    vhid::Bus::get().plug (info);

    auto* list = hid_enumerate (0, 0);
    ASSERT_NE (list, nullptr);
    EXPECT_STREQ (list->path, "/dev/hidraw7");
    EXPECT_EQ (list->vendor_id, 0x0483);
    EXPECT_EQ (list->product_id, 0x5550);
    EXPECT_STREQ (list->manufacturer_string, L"VYN");
    EXPECT_STREQ (list->product_string, L"Tarragon");
    EXPECT_STREQ (list->serial_number, L"42");
    EXPECT_EQ (list->release_number, 0x0201);
    EXPECT_EQ (list->usage_page, 0xFF60);
    EXPECT_EQ (list->usage, 0x61);
    EXPECT_EQ (list->interface_number, 2);
    EXPECT_EQ (list->next, nullptr);
    hid_free_enumeration (list);

    // The plugged device has vendor 0x0483, so this filter matches nothing; product 0 stands for
    // any product.
    EXPECT_EQ (hid_enumerate (0x9527, 0), nullptr);
}

TEST_F (VirtualHidBusTest, RecordsWritesReassemblesFlashAndScriptsFailures)
{
    auto device = vhid::Bus::get().plug ({ "/dev/hidraw0" });
    auto* handle = hid_open_path ("/dev/hidraw0");
    ASSERT_NE (handle, nullptr);
    EXPECT_TRUE (device->isOpen());

    // Packet i carries the value i + 1, so the place of each packet in the block can be read back
    // from the flash.
    for (int i = 0; i < 9; ++i)
    {
        auto r = firmwareReport (i, (uint8_t) (i + 1));
        EXPECT_EQ (hid_write (handle, r.data(), r.size()), 65);
    }

    device->failNextWrites (2);
    auto r = firmwareReport (0, 0xAA);
    EXPECT_EQ (hid_write (handle, r.data(), r.size()), -1);
    EXPECT_EQ (hid_write (handle, r.data(), r.size()), -1);
    EXPECT_EQ (hid_write (handle, r.data(), r.size()), 65);

    // Failed writes count as calls but leave no report: 9 + 1 succeeded, and 9 + 3 were made.
    EXPECT_EQ (device->writtenReports().size(), 10u);
    EXPECT_EQ (device->writeCalls(), 12);

    auto flash = device->flash();
    // The lone index 0 report starts a second block, which takes its full 540 bytes at once. Its
    // data covers 540 to 599, so byte 600 is still zero.
    ASSERT_EQ (flash.size(), 1080u);
    EXPECT_EQ (flash[0], 1);
    EXPECT_EQ (flash[539], 9);
    EXPECT_EQ (flash[540], 0xAA);
    EXPECT_EQ (flash[600], 0);

    hid_close (handle);
    EXPECT_FALSE (device->isOpen());
    hid_close (nullptr);
}

TEST_F (VirtualHidBusTest, ReadsHonourBlockingModeTimeoutsAndReplies)
{
    auto device = vhid::Bus::get().plug ({ "/dev/hidraw0" });
    device->setVersionReply ({ 1, 2, 3, '1', '.', '0', 0 });
    auto* handle = hid_open_path ("/dev/hidraw0");
    ASSERT_NE (handle, nullptr);

    unsigned char buffer[64] = {};
    // Without this the next hid_read would wait for input that nobody sends.
    hid_set_nonblocking (handle, 1);
    EXPECT_EQ (hid_read (handle, buffer, 64), 0);
    EXPECT_EQ (hid_read_timeout (handle, buffer, 64, 20), 0);

    unsigned char request[65] = {};
    request[VersionRequestLayout::commandOffset] = VersionRequestLayout::command;
    EXPECT_EQ (hid_write (handle, request, 65), 65);
    // The result is the length of the queued reply, not of the buffer. The write before it queued
    // the reply, so 500 ms is only an upper limit.
    EXPECT_EQ (hid_read_timeout (handle, buffer, 64, 500), 7);
    EXPECT_EQ (buffer[3], '1');

    device->queueInput ({ 9, 9 });
    EXPECT_EQ (hid_read (handle, buffer, 64), 2);
    EXPECT_EQ (hid_read (handle, buffer, 64), 0);
    hid_close (handle);
}

TEST_F (VirtualHidBusTest, UnplugFailsOpenHandlesAndLeavesTheEnumeration)
{
    auto device = vhid::Bus::get().plug ({ "/dev/hidraw3" });
    // Counting starts at 0: the first write succeeds and the second one pulls the device out.
    device->unplugAtWrite (1);
    auto* handle = hid_open_path ("/dev/hidraw3");
    ASSERT_NE (handle, nullptr);

    auto r = firmwareReport (0, 1);
    EXPECT_EQ (hid_write (handle, r.data(), r.size()), 65);
    EXPECT_EQ (hid_write (handle, r.data(), r.size()), -1);
    EXPECT_EQ (hid_write (handle, r.data(), r.size()), -1);

    unsigned char buffer[64];
    EXPECT_EQ (hid_read (handle, buffer, 64), -1);
    EXPECT_EQ (hid_enumerate (0, 0), nullptr);
    EXPECT_EQ (hid_open_path ("/dev/hidraw3"), nullptr);
    hid_close (handle);
    // The refused reopening must not count as an open, or this would compare 2 with 1.
    EXPECT_EQ (device->openCount(), device->closeCount());

    auto other = vhid::Bus::get().plug ({ "/dev/hidraw4" });
    other->setOpenFails (true);
    errno = 0;
    EXPECT_EQ (hid_open_path ("/dev/hidraw4"), nullptr);
    EXPECT_EQ (errno, EACCES);
    other->setOpenFails (true, EBUSY);
    EXPECT_EQ (hid_open_path ("/dev/hidraw4"), nullptr);
    EXPECT_EQ (errno, EBUSY);
    errno = 0;
    EXPECT_EQ (hid_open_path ("/no/such/path"), nullptr);
    EXPECT_EQ (errno, ENOENT);
}

TEST_F (VirtualHidBusTest, DeniedOpenFailsWithEaccesUntilItsTimeThenOpens)
{
    using Clock = std::chrono::steady_clock;
    auto device = vhid::Bus::get().plug ({ "/dev/hidraw5" });

    // Listed all along, as udev lists a node before its rules have run.
    device->denyOpenFor (60 * 1000);
    auto* list = hid_enumerate (0, 0);
    ASSERT_NE (list, nullptr);
    hid_free_enumeration (list);

    errno = 0;
    EXPECT_EQ (hid_open_path ("/dev/hidraw5"), nullptr);
    EXPECT_EQ (errno, EACCES);

    // A later call replaces the time. Until it has passed every attempt fails as before.
    const int denialMs = 200;
    // Taken before the denial starts, so the measured time cannot come out shorter than the denial
    // itself.
    const auto deniedFrom = Clock::now();
    device->denyOpenFor (denialMs);

    hid_device* handle = nullptr;
    int refusals = 0;

    // The sleeps alone add up to about 10 s, so a denial that never ends fails the test instead of
    // hanging it.
    for (int attempt = 0; attempt < 1000 && handle == nullptr; ++attempt)
    {
        // Cleared on each attempt, so an EACCES left by the previous one cannot satisfy the check.
        errno = 0;
        handle = hid_open_path ("/dev/hidraw5");

        if (handle == nullptr)
        {
            ASSERT_EQ (errno, EACCES) << "attempt " << attempt;
            ++refusals;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }

    ASSERT_NE (handle, nullptr) << "still refused after " << refusals << " attempts";
    const auto openedAfter = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - deniedFrom);
    EXPECT_GE (openedAfter.count(), denialMs) << "opened before its time";
    EXPECT_EQ (device->openCount(), 1);
    hid_close (handle);

    // An open failure that was scripted outlasts the denial.
    device->setOpenFails (true, EBUSY);
    errno = 0;
    EXPECT_EQ (hid_open_path ("/dev/hidraw5"), nullptr);
    EXPECT_EQ (errno, EBUSY);
}
