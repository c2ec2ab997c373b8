/*
 * Checks which devices on the virtual HID bus DeviceSearch picks for a firmware image and which
 * ones it lists. A test plugs devices into the one shared bus, takes a FirmwareHeader out of a
 * built image, and hands that header's deviceFilter() to findMatchingDevices together with a
 * scanner. The search works through the scanner's own table, so the scanner can be asked
 * afterwards for its first device. Results are compared by path, which is unique for each plugged
 * device.
 */
#include <gtest/gtest.h>

#include "devices/DeviceSearch.h"
#include "firmware/FirmwareFile.h"
#include "FirmwareImageBuilder.h"
#include "TestHelpers.h"
#include "VirtualHidBus.h"

#include <cstring>

using testing_helpers::FirmwareImageBuilder;

namespace
{
    // The bus is one object for the whole process, so it is emptied before and after each test; a
    // device left behind would turn up in the next test's search.
    struct DeviceSearchTest : ::testing::Test
    {
        void SetUp() override     { vhid::Bus::get().reset(); }
        void TearDown() override  { vhid::Bus::get().reset(); }

        static std::shared_ptr<vhid::Device> plug (const std::string& path, uint16_t vendor, uint16_t product,
                                                   const std::wstring& manufacturer, const std::wstring& productName)
        {
            return vhid::Bus::get().plug (vhid::usbDevice (path, vendor, product, manufacturer, productName));
        }

        static FirmwareHeader headerOf (const FirmwareImageBuilder& builder)
        {
            const auto bytes = builder.build();
            FirmwareHeader header;
            // Copies no more than the smaller of the two sizes: a longer image is cut to its
            // header, and a shorter one leaves the remaining header bytes as the constructor set
            // them.
            std::memcpy (header.bytes, bytes.getData(), juce::jmin (bytes.getSize(), sizeof (header.bytes)));
            return header;
        }

        // Keeps the order of the search result, so a test that compares against a fixed list has
        // to sort first.
        static juce::StringArray pathsOf (const juce::Array<HidDeviceEntry>& devices)
        {
            juce::StringArray paths;

            for (const auto& d : devices)
                paths.add (d.path);

            return paths;
        }

        /** Devices of every kind the search must tell apart. */
        static void plugMixedBus()
        {
            // The first three share one id pair and differ in a single name each: the second in
            // its product, the third in the case of its manufacturer. The custom device has the
            // first one's names under other ids, so only an id check can separate those two.
            plug ("/dev/hidraw-dfu-tarragon", 0x9527, 0xC157, L"VYN", L"Tarragon");
            plug ("/dev/hidraw-dfu-other",    0x9527, 0xC157, L"VYN", L"Basil");
            plug ("/dev/hidraw-dfu-lower",    0x9527, 0xC157, L"vyn", L"Tarragon");
            plug ("/dev/hidraw-loader",       0x0483, 0x5550, L"VYN", L"Loader");
            plug ("/dev/hidraw-custom",       0x1234, 0x5678, L"VYN", L"Tarragon");
            plug ("/dev/hidraw-keyboard",     0x046d, 0xc52b, L"Logitech", L"Receiver");
        }
    };
}

//==============================================================================
TEST_F (DeviceSearchTest, TheImageFilterPicksItsDevicesWithDefaultIdsAndExactNames)
{
    plugMixedBus();

    struct Case
    {
        const char* what;
        FirmwareHeader header;
        juce::StringArray expected;
    };

    // An id of 0 in the header falls back to the default pair, while an empty name matches any
    // name. With product "Tarragon" alone, the "Basil" device drops out and both the "VYN" and
    // "vyn" ones stay; adding manufacturer "VYN" leaves one. Expected paths are written in sorted
    // order.
    const Case cases[] =
    {
        { "all-zero header (no valid image): default ids, any names", FirmwareHeader(),
          { "/dev/hidraw-dfu-lower", "/dev/hidraw-dfu-other", "/dev/hidraw-dfu-tarragon" } },
        { "ids 0, names given", headerOf (FirmwareImageBuilder().setManufacturerName ("VYN").setProductName ("Tarragon")),
          { "/dev/hidraw-dfu-tarragon" } },
        { "ids 0, product only", headerOf (FirmwareImageBuilder().setManufacturerName ({}).setProductName ("Tarragon")),
          { "/dev/hidraw-dfu-lower", "/dev/hidraw-dfu-tarragon" } },
        { "own ids and names", headerOf (FirmwareImageBuilder().setVendorId (0x1234).setProductId (0x5678)
                                                               .setManufacturerName ("VYN").setProductName ("Tarragon")),
          { "/dev/hidraw-custom" } },
        { "names nobody has", headerOf (FirmwareImageBuilder().setManufacturerName ("VYN").setProductName ("Thyme")), {} },
    };

    for (const auto& c : cases)
    {
        HidDeviceScanner scanner;
        auto found = pathsOf (DeviceSearch::findMatchingDevices (scanner, c.header.deviceFilter()));
        // The scanner's table order depends on hashes of the paths, so both sides are put in the
        // same case-sensitive order before comparing.
        found.sort (false);
        EXPECT_EQ (found, c.expected) << c.what;
    }
}

TEST_F (DeviceSearchTest, TheFirstMatchIsTheScannersFirstDeviceAndTheSameOnASecondSearch)
{
    plugMixedBus();

    HidDeviceScanner scanner;
    // With both names empty only the default ids filter, which leaves the three dfu devices.
    const auto header = headerOf (FirmwareImageBuilder().setManufacturerName ({}).setProductName ({}));
    const auto all = DeviceSearch::findMatchingDevices (scanner, header.deviceFilter());
    ASSERT_EQ (all.size(), 3);

    HidDeviceEntry first;
    // No scan happens in between, so this reads the table that the search above has just filled.
    ASSERT_TRUE (scanner.getFirstDevice (first));
    EXPECT_EQ (all.getReference (0).path, first.path);

    const auto again = DeviceSearch::findMatchingDevices (scanner, header.deviceFilter());
    ASSERT_FALSE (again.isEmpty());
    EXPECT_EQ (again.getReference (0).path, first.path);

    // The same scanner is used on an emptied bus: the search must enumerate again and not answer
    // from rows of the earlier scan.
    vhid::Bus::get().reset();
    EXPECT_TRUE (DeviceSearch::findMatchingDevices (scanner, header.deviceFilter()).isEmpty());
}

TEST_F (DeviceSearchTest, ListShowsTheServedDevicesOrEveryInterface)
{
    plugMixedBus();
    HidDeviceScanner scanner;

    // With false, only the id pairs in servedDevices count. The custom device is left out although
    // its names match a served one, and the loader is in under its own pair.
    auto served = pathsOf (DeviceSearch::listDevices (scanner, false));
    served.sort (false);
    EXPECT_EQ (served, juce::StringArray ({ "/dev/hidraw-dfu-lower", "/dev/hidraw-dfu-other",
                                            "/dev/hidraw-dfu-tarragon", "/dev/hidraw-loader" }));

    EXPECT_EQ (DeviceSearch::listDevices (scanner, true).size(), 6);
}

TEST_F (DeviceSearchTest, TheServedPairsAreTheImageDefaultAndTheLoader)
{
    // Must be fatal, because the lines below index both elements.
    ASSERT_EQ (std::size (DeviceSearch::servedDevices), (size_t) 2);
    EXPECT_EQ (DeviceSearch::servedDevices[0].vendorId, FirmwareHeader::defaultVendorId);
    EXPECT_EQ (DeviceSearch::servedDevices[0].productId, FirmwareHeader::defaultProductId);
    EXPECT_EQ (DeviceSearch::servedDevices[1].vendorId, 0x0483);
    EXPECT_EQ (DeviceSearch::servedDevices[1].productId, 0x5550);
}

TEST_F (DeviceSearchTest, EntriesCarryTheSerialNumber)
{
    // The ids are left at the DeviceInfo defaults. The list below is limited to served pairs, so
    // this test relies on those defaults being one of them.
    vhid::DeviceInfo info;
    info.path = "/dev/hidraw-serial";
    info.serialNumber = L"SN-0042";
    vhid::Bus::get().plug (info);

    HidDeviceScanner scanner;
    const auto devices = DeviceSearch::listDevices (scanner, false);
    ASSERT_EQ (devices.size(), 1);
    EXPECT_EQ (devices.getReference (0).serialNumber, "SN-0042");
}
