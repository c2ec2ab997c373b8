/*
 * Checks that settings text ends up in the right fields, that mistakes are refused, and that the
 * plugged devices behave as described when reached through hidapi calls. The tests that plug
 * devices share one bus, so each of them starts with a BusReset. Reading a version sends a real
 * request and therefore uses up one of the device's write calls, which matters wherever failures
 * are counted in writes. The environment test works on the variable of the whole process and
 * leaves it unset.
 */
#include <gtest/gtest.h>

#include "SimulatedDeviceSettings.h"
#include "TestHelpers.h"

#include <hidapi/hidapi.h>

#include <atomic>
#include <thread>

namespace
{
    // Empties the shared bus on both sides of a test. As a destructor it also runs when an ASSERT
    // leaves the test early, so no device is left for the next one. Declare it first, so that it
    // goes last.
    struct BusReset
    {
        BusReset()   { vhid::Bus::get().reset(); }
        ~BusReset()  { vhid::Bus::get().reset(); }
    };

    // Returns "<no open>" when the device cannot be opened, which keeps that case apart from the
    // empty string for a missing reply.
    juce::String readVersionThroughHidapi (const char* path)
    {
        auto* handle = hid_open_path (path);

        if (handle == nullptr)
            return "<no open>";

        // 65 bytes: hidapi wants the report number first, 0 here, and then the 64 bytes of the
        // report.
        unsigned char request[65] = {};
        request[VersionRequestLayout::commandOffset] = VersionRequestLayout::command;
        hid_write (handle, request, sizeof (request));

        unsigned char reply[64] = {};
        // With a timeout of 0 the read does not wait, so the reply has to be queued by the time
        // hid_write returns.
        const int n = hid_read_timeout (handle, reply, sizeof (reply), 0);
        hid_close (handle);

        // The text starts at byte 3, so a reply of three bytes or fewer has none. This also covers
        // 0, when nothing was queued, and -1, when the read failed.
        if (n <= 3)
            return {};

        // Reads up to the first zero byte. A text of 61 bytes would fill the buffer from byte 3 to
        // its end and leave no such byte, one reason why parse refuses that length.
        return juce::String (reinterpret_cast<const char*> (reply + 3));
    }
}

// The constructor sets only the path and the two names. The IDs come from vhid::DeviceInfo, so a
// change of its initial values shows up here.
TEST (SimulatedDeviceSettings, DefaultsDescribeAVynDeviceWithTheUpdatersDefaultIds)
{
    SimulatedDeviceSettings s;
    EXPECT_TRUE (s.present);
    EXPECT_EQ (s.info.vendorId, 0x9527);
    EXPECT_EQ (s.info.productId, 0xC157);
    EXPECT_EQ (juce::String (s.info.manufacturer.c_str()), "VYN");
    EXPECT_EQ (juce::String (s.info.product.c_str()), "VYN DFU");
    EXPECT_EQ (s.versionText, "1.0.0");
    EXPECT_EQ (s.failAtWrite, -1);
    EXPECT_FALSE (s.openFails);
    EXPECT_EQ (s.permissionAfterMs, 0);
}

TEST (SimulatedDeviceSettings, ReadsEveryKeyFromLinesOrSemicolons)
{
    SimulatedDeviceSettings s;
    // Mixes both separators, spaces around '=', an ID with and without 0x, and a trailing comment.
    // Every value except present=yes differs from its default, so a key that is accepted but not
    // stored is noticed.
    const auto error = s.parse ("vendorId=0x0483; productId = 5550\n"
                                "manufacturer=STMicro # a comment\n"
                                "product=DFU in HID mode;serial=42;path=/dev/hidraw9\n"
                                "version=2.0.1;answersVersion=no;writeDelayUs=0\n"
                                "failAtWrite=30;unplugAtWrite=40;openFails=yes;present=yes\n"
                                "flashDump=/tmp/flash.bin;permissionAfterMs=700;holdWhile=/tmp/hold\n");
    ASSERT_EQ (error, "");
    EXPECT_EQ (s.info.vendorId, 0x0483);
    EXPECT_EQ (s.info.productId, 0x5550);
    // The comment and the space before it are gone.
    EXPECT_EQ (juce::String (s.info.manufacturer.c_str()), "STMicro");
    EXPECT_EQ (juce::String (s.info.product.c_str()), "DFU in HID mode");
    EXPECT_EQ (juce::String (s.info.serialNumber.c_str()), "42");
    EXPECT_EQ (s.info.path, "/dev/hidraw9");
    EXPECT_EQ (s.versionText, "2.0.1");
    EXPECT_FALSE (s.answersVersion);
    EXPECT_EQ (s.writeDelayMicroseconds, 0);
    EXPECT_EQ (s.failAtWrite, 30);
    EXPECT_EQ (s.unplugAtWrite, 40);
    EXPECT_TRUE (s.openFails);
    EXPECT_EQ (s.flashDump.getFullPathName(), "/tmp/flash.bin");
    EXPECT_EQ (s.permissionAfterMs, 700);
    EXPECT_EQ (s.holdWhile.getFullPathName(), "/tmp/hold");
}

TEST (SimulatedDeviceSettings, RejectsMistakesInsteadOfGuessing)
{
    // Each entry has to fail by itself. The negative numbers and the fraction fail on a character
    // that is no digit, "just a line" on the missing '=', and count=0 and count=10 lie just
    // outside the range of 1 to 9.
    const char* cases[] = {
        "vendorid=9527",            // keys are case-sensitive
        "vendorId=12345",           // more than four hex digits
        "productId=xyz",
        "present=maybe",
        "writeDelayUs=-5",
        "failAtWrite=",
        "path=",
        "flashDump=relative.bin",
        "holdWhile=hold",
        "just a line",
        "version=0123456789012345678901234567890123456789012345678901234567890",   // 61 bytes: no room
        "count=0",
        "count=10",
        "appearAfterMs=soon",
        "permissionAfterMs=-1",
        "permissionAfterMs=0.5",
        "permissionAfterMs=",
        "permissionAfterMs=1000000000",   // beyond the nine digits an int holds
    };

    for (auto* text : cases)
    {
        // New settings for each case, so that nothing stored by one entry reaches the next.
        SimulatedDeviceSettings s;
        EXPECT_NE (s.parse (text), "") << text;
    }
}

TEST (SimulatedDeviceSettings, CountPlugsThatManyDevicesEachWithItsOwnPathAndDump)
{
    BusReset reset;
    SimulatedDeviceSettings s;
    // No failingDevice is given, so openFails applies to all three devices, as the loop below
    // relies on.
    ASSERT_EQ (s.parse ("count=3;path=/dev/sim;flashDump=/tmp/dump.bin;openFails=yes;appearAfterMs=250"), "");
    EXPECT_EQ (s.appearAfterMs, 250);

    // appearAfterMs is only stored: plugAllInto plugs at once and leaves the timing to its caller.
    const auto devices = s.plugAllInto (vhid::Bus::get());
    ASSERT_EQ (devices.size(), (size_t) 3);

    const char* paths[] = { "/dev/sim", "/dev/sim-1", "/dev/sim-2" };
    const char* dumps[] = { "/tmp/dump.bin", "/tmp/dump.bin-1", "/tmp/dump.bin-2" };

    for (int k = 0; k < 3; ++k)
    {
        EXPECT_EQ (devices[(size_t) k]->info.path, paths[k]);
        // Compares pointers: the bus must hold the very device that was returned, not an equal
        // one.
        EXPECT_EQ (vhid::Bus::get().find (paths[k]), devices[(size_t) k]);
        EXPECT_EQ (s.flashDumpOf (k).getFullPathName(), dumps[k]);

        // Each is the described device.
        EXPECT_EQ (hid_open_path (paths[k]), nullptr) << paths[k];
    }

    SimulatedDeviceSettings absent;
    // present=no wins over count, and the result is an empty list rather than two null pointers.
    ASSERT_EQ (absent.parse ("present=no;count=2"), "");
    EXPECT_TRUE (absent.plugAllInto (vhid::Bus::get()).empty());
}

TEST (SimulatedDeviceSettings, PlugsTheDescribedDeviceOnTheBus)
{
    BusReset reset;
    SimulatedDeviceSettings s;
    ASSERT_EQ (s.parse ("path=sim0;manufacturer=VYN;product=Tarragon;version=3.4.5;failAtWrite=2"), "");

    auto device = s.plugInto (vhid::Bus::get());
    ASSERT_NE (device, nullptr);

    // The text names no IDs, so the device is found under the default ones.
    auto* list = hid_enumerate (0x9527, 0xC157);
    ASSERT_NE (list, nullptr);
    EXPECT_STREQ (list->path, "sim0");
    EXPECT_EQ (std::wstring (list->product_string), L"Tarragon");
    EXPECT_EQ (list->next, nullptr);
    hid_free_enumeration (list);

    EXPECT_EQ (readVersionThroughHidapi ("sim0"), "3.4.5");

    // The version request was write call 0; call 1 succeeds, every call from 2 on fails.
    auto* handle = hid_open_path ("sim0");
    ASSERT_NE (handle, nullptr);
    unsigned char report[65] = { 0, 0x01 };
    // The write calls are counted per device, not per handle: the helper above closed its own
    // handle, and the count still goes on from there. A successful write returns the full 65
    // bytes, report number included.
    EXPECT_EQ (hid_write (handle, report, sizeof (report)), 65);
    EXPECT_EQ (hid_write (handle, report, sizeof (report)), -1);
    EXPECT_EQ (hid_write (handle, report, sizeof (report)), -1);
    hid_close (handle);
}

TEST (SimulatedDeviceSettings, AbsentOrUnopenableDevices)
{
    BusReset reset;

    {
        SimulatedDeviceSettings s;
        ASSERT_EQ (s.parse ("present=no"), "");
        EXPECT_EQ (s.plugInto (vhid::Bus::get()), nullptr);
        // 0 matches any vendor and any product, so null means that the bus is empty.
        EXPECT_EQ (hid_enumerate (0, 0), nullptr);
    }

    {
        SimulatedDeviceSettings s;
        ASSERT_EQ (s.parse ("path=locked;openFails=yes"), "");
        // Makes sure that the device is there, so that the failed open below is a refusal and not
        // a missing path.
        ASSERT_NE (s.plugInto (vhid::Bus::get()), nullptr);

        // Listed, as hidraw lists a device the user may not open, but not openable.
        auto* list = hid_enumerate (0, 0);
        ASSERT_NE (list, nullptr);
        hid_free_enumeration (list);
        EXPECT_EQ (hid_open_path ("locked"), nullptr);
    }
}

TEST (SimulatedDeviceSettings, PermissionGrantedLateRefusesEveryDevicesNodeWithEacces)
{
    BusReset reset;
    SimulatedDeviceSettings s;
    // A minute is far longer than the test takes, so access is not granted while it runs.
    ASSERT_EQ (s.parse ("count=2;path=/dev/late;permissionAfterMs=60000"), "");

    const auto devices = s.plugAllInto (vhid::Bus::get());
    ASSERT_EQ (devices.size(), (size_t) 2);

    // Listed, as udev lists a node before its rules have run, but refused as without permission.
    auto* list = hid_enumerate (0, 0);
    ASSERT_NE (list, nullptr);
    ASSERT_NE (list->next, nullptr);
    hid_free_enumeration (list);

    for (auto* path : { "/dev/late", "/dev/late-1" })
    {
        // Cleared first, so that EACCES can only come from the open that follows and not from the
        // previous path.
        errno = 0;
        EXPECT_EQ (hid_open_path (path), nullptr) << path;
        EXPECT_EQ (errno, EACCES) << path;
    }

    // A refused open must not be counted as an open handle.
    for (auto& device : devices)
        EXPECT_EQ (device->openCount(), 0);
}

TEST (SimulatedDeviceSettings, WritesWaitWhileTheHoldFileExists)
{
    BusReset reset;
    const auto hold = juce::File::createTempFile ("hold");
    // createTempFile only picks an unused name. The file has to exist before the writer starts, or
    // the write would go straight through.
    ASSERT_TRUE (hold.create());

    SimulatedDeviceSettings s;
    // Without a write delay, the hold file is the only thing that can keep the write waiting.
    ASSERT_EQ (s.parse ("path=held;writeDelayUs=0;holdWhile=" + hold.getFullPathName()), "");
    auto device = s.plugInto (vhid::Bus::get());
    auto* handle = hid_open_path ("held");
    ASSERT_NE (handle, nullptr);

    std::atomic<bool> written { false };
    // The write blocks until the file is deleted, so on this thread the test would never get to
    // deleting it.
    std::thread writer ([&]
    {
        unsigned char report[65] = { 0, 0x01 };
        hid_write (handle, report, sizeof (report));
        written = true;
    });

    // Held while the file exists: nothing gets through, however long we look.
    juce::Thread::sleep (100);
    EXPECT_FALSE (written.load());
    EXPECT_TRUE (device->writtenReports().empty());

    ASSERT_TRUE (hold.deleteFile());
    // Returns only once hid_write has come back, so the checks below need no further waiting.
    writer.join();
    EXPECT_TRUE (written.load());
    EXPECT_EQ (device->writtenReports().size(), (size_t) 1);
    hid_close (handle);
}

// Needs no bus, as the reply is built from the settings alone. "V9" fills bytes 3 and 4, and the
// zero at byte 5 ends the text for a reader such as readVersionThroughHidapi.
TEST (SimulatedDeviceSettings, VersionReplyPutsTheTextAtByteThree)
{
    SimulatedDeviceSettings s;
    ASSERT_EQ (s.parse ("version=V9"), "");
    const auto reply = s.makeVersionReply();
    ASSERT_EQ (reply.size(), 64u);
    EXPECT_EQ (reply[3], 'V');
    EXPECT_EQ (reply[4], '9');
    EXPECT_EQ (reply[5], 0);
}

TEST (SimulatedDeviceSettings, EnvironmentHoldsSettingsOrAFilePath)
{
    testing_helpers::TemporaryFolder temp;
    const auto file = temp.folder.getChildFile ("device.txt");
    ASSERT_TRUE (file.replaceWithText ("product=From a file\nversion=7.7\n"));

    {
        // The last argument lets setenv replace a value that is already set, which the later
        // blocks depend on. The path has no '=', so it is taken as a file name.
        setenv (SimulatedDeviceSettings::environmentVariable, file.getFullPathName().toRawUTF8(), 1);
        SimulatedDeviceSettings s;
        EXPECT_EQ (s.readFromEnvironment(), "");
        EXPECT_EQ (juce::String (s.info.product.c_str()), "From a file");
        EXPECT_EQ (s.versionText, "7.7");
    }

    {
        // The '=' makes this settings text, and no file is looked for.
        setenv (SimulatedDeviceSettings::environmentVariable, "product=Inline;version=8.8", 1);
        SimulatedDeviceSettings s;
        EXPECT_EQ (s.readFromEnvironment(), "");
        EXPECT_EQ (juce::String (s.info.product.c_str()), "Inline");
    }

    {
        // A missing file has to be an error: falling back to the defaults would hide a mistyped
        // path.
        setenv (SimulatedDeviceSettings::environmentVariable, temp.folder.getChildFile ("missing.txt").getFullPathName().toRawUTF8(), 1);
        SimulatedDeviceSettings s;
        EXPECT_NE (s.readFromEnvironment(), "");
    }

    {
        // Covers the unset variable, which keeps the defaults, and leaves nothing behind for tests
        // that run later.
        unsetenv (SimulatedDeviceSettings::environmentVariable);
        SimulatedDeviceSettings s;
        EXPECT_EQ (s.readFromEnvironment(), "");
        EXPECT_EQ (juce::String (s.info.product.c_str()), "VYN DFU");
    }
}
