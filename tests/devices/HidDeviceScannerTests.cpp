/*
 * Tests HidDeviceScanner against the virtual HID bus, in two halves. The first scans: devices
 * passing the id and name filter become rows of the scanner's hash table, keyed by path, and
 * getFirstDevice returns the row that table order puts first. The second asks devices for their
 * version: open, write one request, wait a limited time for the reply, close. Those tests also
 * watch the bus's counters, because a handle left open or an unwanted write does not show in the
 * returned text. Each scanner initialises hidapi when it is made and releases it when it ends.
 */
#include <gtest/gtest.h>

#include "devices/HidDeviceScanner.h"
#include "devices/HidDeviceLock.h"
#include "TestHelpers.h"
#include "VirtualHidBus.h"

#include <algorithm>
#include <atomic>

namespace
{
    struct HidDeviceScannerTest : ::testing::Test
    {
        void SetUp() override     { vhid::Bus::get().reset(); }
        void TearDown() override  { vhid::Bus::get().reset(); }

        // The defaults are the ids and names that most scans below ask for, so a test names only
        // what matters to it.
        static std::shared_ptr<vhid::Device> plug (const std::string& path, uint16_t vendor = 0x9527,
                                                   uint16_t product = 0xC157,
                                                   const std::wstring& manufacturer = L"VYN",
                                                   const std::wstring& productName = L"Tarragon")
        {
            return vhid::Bus::get().plug (vhid::usbDevice (path, vendor, product, manufacturer, productName));
        }

        static juce::StringArray pathsOf (const HidDeviceScanner::DeviceTable& table)
        {
            juce::StringArray paths;

            // The iterator starts in front of the first row, so next() has to succeed before
            // getKey() may be called.
            for (HidDeviceScanner::DeviceTable::Iterator row (table); row.next();)
                paths.add (row.getKey());

            paths.sort (false);
            return paths;
        }

        /** The table's slot of a path, worked out independently: h = 31h + c over the
            characters, 32-bit unsigned, modulo the slot count.
        */
        static int slotOf (const juce::String& path, int slots = 101)
        {
            uint32_t h = 0;

            // For example "p1" gives 31 * 112 + 49 = 3521, and 3521 % 101 is slot 87. Longer paths
            // overflow 32 bits and wrap, which unsigned arithmetic defines; the remainder is taken
            // before the cast to int, so a slot is never negative.
            for (auto p = path.getCharPointer(); ! p.isEmpty();)
                h = 31 * h + (uint32_t) p.getAndAdvance();

            return (int) (h % (uint32_t) slots);
        }

        // Bytes 0 to 2 are non-zero by default, so a reader that started too early would return
        // them as text. The string may contain NUL characters, which are copied like the others.
        static vhid::Bytes reply (const std::string& fromByte3, uint8_t b0 = 0xaa, uint8_t b1 = 0xbb, uint8_t b2 = 0xcc)
        {
            vhid::Bytes r { b0, b1, b2 };
            r.insert (r.end(), fromByte3.begin(), fromByte3.end());
            return r;
        }
    };
}

//==============================================================================
TEST_F (HidDeviceScannerTest, InitialisesAndReleasesHidapiForItsLifetime)
{
    {
        HidDeviceScanner scanner;
        EXPECT_EQ (vhid::Bus::get().initCalls(), 1);
        EXPECT_EQ (vhid::Bus::get().exitCalls(), 0);
        EXPECT_EQ (scanner.getDevices().size(), 0);
    }

    // Only the destructor can have made this call, as the count was still 0 inside the block.
    EXPECT_EQ (vhid::Bus::get().exitCalls(), 1);
}

TEST_F (HidDeviceScannerTest, EmptyBusGivesAnEmptyTableAndNoFirstDevice)
{
    HidDeviceScanner scanner;
    auto& table = scanner.scanDevices (0x9527, 0xC157, {}, {});

    // The scan returns the scanner's own table and not a copy, so a later scan changes what this
    // reference shows.
    EXPECT_EQ (&table, &scanner.getDevices());
    EXPECT_EQ (table.size(), 0);
    EXPECT_EQ (vhid::Bus::get().enumerateCalls(), 1);

    HidDeviceEntry entry;
    // A marker value: when there is no first device, the caller's entry must be left as it was.
    entry.path = "untouched";
    EXPECT_FALSE (scanner.getFirstDevice (entry));
    EXPECT_EQ (entry.path, "untouched");
}

TEST_F (HidDeviceScannerTest, EachFilterFieldSelectsOnItsOwnAndZeroOrEmptyMeansAny)
{
    plug ("/dev/hidraw0", 0x9527, 0xC157, L"VYN", L"Tarragon");
    plug ("/dev/hidraw1", 0x9527, 0xC157, L"vyn", L"Tarragon");
    plug ("/dev/hidraw2", 0x9527, 0xC157, L"VYN", L"tarragon");
    plug ("/dev/hidraw3", 0x0483, 0xC157, L"VYN", L"Tarragon");
    plug ("/dev/hidraw4", 0x9527, 0x5550, L"VYN", L"Tarragon");
    // The trailing space counts: this manufacturer is not trimmed, so the filter "VYN" does not
    // select it.
    plug ("/dev/hidraw5", 0x9527, 0xC157, L"VYN ", L"");
    plug ("/dev/hidraw6", 0x9527, 0xC157, L"", L"");

    struct Case { uint16_t vendor, product; const char* manufacturer; const char* productName; const char* expected; };

    // Names must match whole and in case. The row with vendor 0x9527, product 0, "VYN" and
    // "Tarragon" keeps hidraw0 and hidraw4: the vendor rules out hidraw3, the names rule out 1, 2,
    // 5 and 6. "VY" finds nothing because a prefix is not enough.
    const Case cases[] =
    {
        { 0x9527, 0xC157, "",    "",         "/dev/hidraw0 /dev/hidraw1 /dev/hidraw2 /dev/hidraw5 /dev/hidraw6" },
        { 0x9527, 0xC157, "VYN", "",         "/dev/hidraw0 /dev/hidraw2" },
        { 0x9527, 0xC157, "vyn", "",         "/dev/hidraw1" },
        { 0x9527, 0xC157, "VYN", "Tarragon", "/dev/hidraw0" },
        { 0x9527, 0xC157, "",    "tarragon", "/dev/hidraw2" },
        { 0x0483, 0xC157, "",    "",         "/dev/hidraw3" },
        { 0x9527, 0x5550, "",    "",         "/dev/hidraw4" },
        { 0,      0xC157, "",    "Tarragon", "/dev/hidraw0 /dev/hidraw1 /dev/hidraw3" },
        { 0x9527, 0,      "VYN", "Tarragon", "/dev/hidraw0 /dev/hidraw4" },
        { 0,      0,      "",    "",         "/dev/hidraw0 /dev/hidraw1 /dev/hidraw2 /dev/hidraw3 /dev/hidraw4 /dev/hidraw5 /dev/hidraw6" },
        { 0x1234, 0,      "",    "",         "" },
        { 0x9527, 0xC157, "VY",  "",         "" },
    };

    // One scanner serves all cases, so each scan must also clear out what the previous one found.
    HidDeviceScanner scanner;

    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.manufacturer) + "/" + c.productName + " " + juce::String::toHexString (c.vendor));
        scanner.scanDevices (c.vendor, c.product, c.manufacturer, c.productName);
        EXPECT_EQ (pathsOf (scanner.getDevices()).joinIntoString (" "), c.expected);
    }
}

TEST_F (HidDeviceScannerTest, RowsCopyEveryFieldOfTheEnumeration)
{
    vhid::DeviceInfo info;
    info.path = "/dev/hidraw9";
    info.vendorId = 0x9527;
    info.productId = 0xC157;
    info.releaseNumber = 0x0213;
    info.usagePage = 0xff60;
    info.usage = 0x61;
    // A negative number has to survive the copy, so the field must stay signed all the way.
    info.interfaceNumber = -1;
    info.manufacturer = L"VYN \u8bbe\u5907";
    // This character lies above the 16-bit range and takes four bytes in UTF-8, so a conversion
    // limited to 16 bits would spoil it.
    info.product = L"Tarragon \U0001F600";
    vhid::Bus::get().plug (info);

    HidDeviceScanner scanner;
    // The filter text comes from UTF-8 while the device reports wide characters; the two match
    // only if both are converted to the same characters before the comparison.
    auto& table = scanner.scanDevices (0x9527, 0xC157, juce::String::fromUTF8 ("VYN \xe8\xae\xbe\xe5\xa4\x87"), {});
    ASSERT_EQ (table.size(), 1);

    HidDeviceEntry entry;
    ASSERT_TRUE (scanner.getFirstDevice (entry));
    EXPECT_EQ (entry.path, "/dev/hidraw9");
    EXPECT_EQ (entry.vendorId, 0x9527);
    EXPECT_EQ (entry.productId, 0xC157);
    EXPECT_EQ (entry.releaseNumber, 0x0213);
    EXPECT_EQ (entry.usagePage, 0xff60);
    EXPECT_EQ (entry.usage, 0x61);
    EXPECT_EQ (entry.interfaceNumber, -1);
    EXPECT_EQ (entry.manufacturer, juce::String::fromUTF8 ("VYN \xe8\xae\xbe\xe5\xa4\x87"));
    EXPECT_EQ (entry.product, juce::String::fromUTF8 ("Tarragon \xf0\x9f\x98\x80"));
    EXPECT_TRUE (table.contains ("/dev/hidraw9"));
}

TEST_F (HidDeviceScannerTest, ASecondScanRemovesRowsThatNoLongerPass)
{
    plug ("/dev/hidraw0", 0x9527, 0xC157);
    plug ("/dev/hidraw1", 0x0483, 0x5550);

    HidDeviceScanner scanner;
    EXPECT_EQ (scanner.scanDevices (0, 0, {}, {}).size(), 2);
    // hidraw0 is still plugged in here but fails the new filter, so its row has to go.
    EXPECT_EQ (pathsOf (scanner.scanDevices (0x0483, 0x5550, {}, {})).joinIntoString (" "), "/dev/hidraw1");

    vhid::Bus::get().unplug ("/dev/hidraw1");
    // This time the filter is unchanged and the device is gone, the other way for a row to become
    // stale.
    EXPECT_EQ (scanner.scanDevices (0x0483, 0x5550, {}, {}).size(), 0);

    HidDeviceEntry entry;
    EXPECT_FALSE (scanner.getFirstDevice (entry));
}

TEST_F (HidDeviceScannerTest, OfTwoInterfacesTheOneInTheLowerSlotIsUsed)
{
    // Find two paths of one device whose slots are in the opposite order of their names,
    // and enumerate the higher slot first so list order cannot be what decides.
    juce::String low, high;

    // The names differ only in the last digit, so their slots are consecutive: 50 for "1-2:1.0" up
    // to 59 for "1-2:1.9". The first pair more than 5 apart is "1-2:1.6" in slot 56 and "1-2:1.0"
    // in slot 50. Filling low ends both loops.
    for (int a = 0; a < 10 && low.isEmpty(); ++a)
        for (int b = 0; b < 10 && low.isEmpty(); ++b)
        {
            const juce::String first ("1-2:1." + juce::String (a)), second ("1-2:1." + juce::String (b));

            if (slotOf (first) > slotOf (second) + 5)
            {
                high = first;
                low = second;
            }
        }

    // Without a pair the rest would plug empty paths, so the test stops here.
    ASSERT_TRUE (low.isNotEmpty());

    plug (high.toStdString());
    plug (low.toStdString());

    HidDeviceScanner scanner;
    ASSERT_EQ (scanner.scanDevices (0x9527, 0xC157, "VYN", "Tarragon").size(), 2);

    HidDeviceEntry entry;
    ASSERT_TRUE (scanner.getFirstDevice (entry));
    EXPECT_EQ (entry.path, low);

    // The order is the table's, not the bus's: plugging the other way round changes nothing.
    vhid::Bus::get().reset();
    plug (low.toStdString());
    plug (high.toStdString());
    scanner.scanDevices (0x9527, 0xC157, "VYN", "Tarragon");
    ASSERT_TRUE (scanner.getFirstDevice (entry));
    EXPECT_EQ (entry.path, low);
}

TEST_F (HidDeviceScannerTest, InsideOneSlotTheLatestRowComesFirst)
{
    // Two paths in the same slot of 101.
    juce::String first, second;

    // Starting b above a avoids comparing a path with itself. The search ends at "p0" and "p36":
    // 3520 % 101 and 109267 % 101 are both 86.
    for (int a = 0; a < 2000 && second.isEmpty(); ++a)
        for (int b = a + 1; b < 2000 && second.isEmpty(); ++b)
            if (slotOf ("p" + juce::String (a)) == slotOf ("p" + juce::String (b)))
            {
                first = "p" + juce::String (a);
                second = "p" + juce::String (b);
            }

    ASSERT_TRUE (second.isNotEmpty());

    // The order of these two calls matters, as the row stored last is expected to lead its slot.
    plug (first.toStdString());
    plug (second.toStdString());

    HidDeviceScanner scanner;
    scanner.scanDevices (0, 0, {}, {});

    HidDeviceEntry entry;
    ASSERT_TRUE (scanner.getFirstDevice (entry));

    // Both rows share the only occupied slot; the one stored last leads.
    EXPECT_EQ (entry.path, second);
}

// A table of 101 slots holds 101 * 3 / 2 = 151 rows before it doubles. Growing moves rows to new
// slots, because the slot is the hash modulo the slot count, so the first row has to be worked out
// again for 202.
TEST_F (HidDeviceScannerTest, TheTableGrowsPast151RowsAndStillStartsAtItsLowestSlot)
{
    juce::StringArray paths;

    for (int i = 0; i < 160; ++i)
    {
        paths.add ("/dev/hidraw" + juce::String (i));
        plug (paths[i].toStdString());
    }

    HidDeviceScanner scanner;
    ASSERT_EQ (scanner.scanDevices (0x9527, 0xC157, {}, {}).size(), 160);
    EXPECT_EQ (scanner.getDevices().getNumSlots(), 202);

    // The first row is one of the paths in the lowest occupied slot of 202.
    int lowest = 1000;

    // The start value of 1000 is above any slot of 202, so the first path always replaces it.
    for (auto& p : paths)
        lowest = std::min (lowest, slotOf (p, 202));

    HidDeviceEntry entry;
    ASSERT_TRUE (scanner.getFirstDevice (entry));
    // Slots are compared and not paths, since several of the 160 rows can share the lowest slot
    // and their order within it is not the point here.
    EXPECT_EQ (slotOf (entry.path, 202), lowest);
}

//==============================================================================
TEST_F (HidDeviceScannerTest, VersionQuerySendsTheRequestAndReadsTextFromByte3)
{
    auto device = plug ("/dev/hidraw0");
    // The length 13 is given because the text contains a NUL: 5 characters, the NUL and 7 more.
    // Without it the string would end at the NUL, and the test could not show that the reader
    // stops there.
    device->setVersionReply (reply (std::string ("1.0.3\0garbage", 13)));

    HidDeviceScanner scanner;
    EXPECT_EQ (scanner.readDeviceVersion ("/dev/hidraw0"), "1.0.3");

    const auto written = device->writtenReports();
    ASSERT_EQ (written.size(), 1u);
    // hidapi takes the report id as the first byte of a write, here 0, followed by 64 bytes of
    // data, of which only the first is set.
    ASSERT_EQ (written[0].size(), 65u);
    EXPECT_EQ (written[0][0], 0x00);
    EXPECT_EQ (written[0][1], 0x56);
    EXPECT_TRUE (std::all_of (written[0].begin() + 2, written[0].end(), [] (uint8_t b) { return b == 0; }));

    EXPECT_TRUE (device->isNonBlocking());
    EXPECT_EQ (device->openCount(), 1);
    EXPECT_EQ (device->closeCount(), 1);
    EXPECT_EQ (vhid::Bus::get().openHandles(), 0);
}

TEST_F (HidDeviceScannerTest, VersionReplyShapes)
{
    struct Case { const char* name; vhid::Bytes data; juce::String expected; };

    // The text area is full, with no terminator to stop at: 64 bytes less the 3 skipped ones leave
    // 61 characters.
    vhid::Bytes noNul (64, 'x');
    noNul[0] = 0; noNul[1] = 0; noNul[2] = 0;

    // Each byte becomes one character and is not decoded as UTF-8: 0xe9 turns into U+00E9, which
    // the expected value spells as the UTF-8 bytes c3 a9.
    vhid::Bytes highBytes = reply ("v\xe9\xff");

    // In the "empty text" case the literal is split because "\01" would be read as a single octal
    // escape. The 100-byte reply is cut to 64 bytes, so it too yields 61 characters. A reply of
    // three bytes or fewer has no text at all.
    const std::vector<Case> cases
    {
        { "text then NUL, bytes 0..2 ignored", reply (std::string ("1.0.3\0", 6), 0x01, 0x00, 0xff), "1.0.3" },
        { "64 bytes without NUL",              noNul,                        juce::String::repeatedString ("x", 61) },
        { "short reply without NUL",           reply ("2.5"),                "2.5" },
        { "only three bytes",                  vhid::Bytes { 1, 2, 3 },      "" },
        { "one byte",                          vhid::Bytes { 7 },            "" },
        { "empty text",                        reply (std::string ("\0" "1.0", 4)), "" },
        { "8-bit characters",                  highBytes,                    juce::String::fromUTF8 ("v\xc3\xa9\xc3\xbf") },
        { "longer than 64 bytes",              vhid::Bytes (100, 'y'),       juce::String::repeatedString ("y", 61) },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        vhid::Bus::get().reset();
        plug ("/dev/hidraw0")->setVersionReply (c.data);

        HidDeviceScanner scanner;
        EXPECT_EQ (scanner.readDeviceVersion ("/dev/hidraw0"), c.expected);
        EXPECT_EQ (vhid::Bus::get().openHandles(), 0);
    }
}

TEST_F (HidDeviceScannerTest, VersionIsEmptyWhenTheDeviceCannotBeAsked)
{
    HidDeviceScanner scanner;

    // Not on the bus, or no path at all.
    EXPECT_EQ (scanner.readDeviceVersion ("/dev/hidraw-missing"), "");
    EXPECT_EQ (scanner.readDeviceVersion (nullptr), "");

    // Cannot be opened.
    auto locked = plug ("/dev/hidraw1");
    locked->setVersionReply (reply ("1.0.0"));
    locked->setOpenFails (true);
    EXPECT_EQ (scanner.readDeviceVersion ("/dev/hidraw1"), "");
    // A failed open must end the query before anything is written.
    EXPECT_EQ (locked->writeCalls(), 0);

    // The request cannot be written: no reply is waited for, and the device is closed.
    auto failing = plug ("/dev/hidraw2");
    failing->setVersionReply (reply ("1.0.0"));
    failing->failNextWrites (1);
    // This report is already waiting before the query starts. It must still be pending afterwards,
    // which proves that a failed write leads to no read.
    failing->queueInput (reply ("stale"));
    EXPECT_EQ (scanner.readDeviceVersion ("/dev/hidraw2"), "");
    EXPECT_EQ (failing->pendingInput(), 1u);
    EXPECT_EQ (failing->closeCount(), 1);

    // Silent device: nothing arrives within the wait.
    auto silent = plug ("/dev/hidraw3");
    EXPECT_EQ (scanner.readDeviceVersion ("/dev/hidraw3"), "");
    EXPECT_EQ (silent->writeCalls(), 1);
    // Running out of time must still close the device, just like a reply does.
    EXPECT_EQ (silent->closeCount(), 1);

    EXPECT_EQ (vhid::Bus::get().openHandles(), 0);
}

TEST_F (HidDeviceScannerTest, ADeviceBeingUpdatedByAnotherProgramIsNotAsked)
{
    // A file stands in for the device node, so the lock has something to hold.
    testing_helpers::TemporaryFolder folder;
    const auto node = folder.folder.getChildFile ("hidraw9");
    ASSERT_TRUE (node.create().wasOk());
    // Kept in a variable because the c_str() pointers passed below are valid only while this
    // string lives.
    const auto path = node.getFullPathName().toStdString();

    auto device = plug (path);
    device->setVersionReply (reply ("1.0.0"));

    HidDeviceScanner scanner;
    HidDeviceLock otherProgram (node.getFullPathName());
    ASSERT_EQ (otherProgram.tryAcquire(), HidDeviceLock::Result::held);

    EXPECT_EQ (scanner.readDeviceVersion (path.c_str()), "");
    // The lock has to be tried before the open: an update in progress must see neither a second
    // handle nor a stray report.
    EXPECT_EQ (device->openCount(), 0);
    EXPECT_EQ (device->writeCalls(), 0);

    // Free again: the query goes through, and holds the lock while the device is open.
    otherProgram.release();
    // Starts with a value the check below does not accept, so a handler that never ran would fail
    // the test.
    HidDeviceLock::Result duringQuery = HidDeviceLock::Result::unavailable;
    device->setReplyHandler ([&] (const vhid::Bytes&)
    {
        // Runs in the middle of the query. The temporary lock object competes with the one the
        // query holds, and is gone again at the end of the statement.
        duringQuery = HidDeviceLock (node.getFullPathName()).tryAcquire();
        return reply ("1.0.0");
    });

    EXPECT_EQ (scanner.readDeviceVersion (path.c_str()), "1.0.0");
    EXPECT_EQ (duringQuery, HidDeviceLock::Result::busy);
    // Succeeds only if the query has let go of the lock by the time it returns.
    EXPECT_EQ (otherProgram.tryAcquire(), HidDeviceLock::Result::held);
}

TEST_F (HidDeviceScannerTest, TheVersionReplyIsWaitedForHalfASecondAndNoLonger)
{
    // A reply that comes late but within the wait is read; one that comes after it is not
    // (an empty text: the wait ended before the reply came). The upper bounds only guard
    // against hanging: ten times the half-second wait.
    struct Case { const char* what; int replyDelayMs; juce::String expected; double atLeastMs, lessThanMs; };
    // A reply after 250 ms falls inside the 500 ms wait, so the query returns the text, but not
    // before 250 ms have passed. At 1500 ms the wait is long over, and the result is empty as if
    // no reply had been set.
    const Case cases[] =
    {
        { "reply after 250 ms",  250,  "1.0.3", 250.0, 5000.0 },
        { "reply after 1500 ms", 1500, "",      500.0, 5000.0 },
        { "no reply at all",     0,    "",      500.0, 5000.0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        vhid::Bus::get().reset();
        auto device = plug ("/dev/hidraw0");

        // A delay of 0 stands for the silent device: no reply is set, so nothing ever arrives.
        if (c.replyDelayMs > 0)
        {
            device->setVersionReply (reply ("1.0.3"));
            device->setReplyDelayMilliseconds (c.replyDelayMs);
        }

        HidDeviceScanner scanner;
        // Taken after the scanner is built, so hidapi's start-up does not count towards the
        // measured wait.
        const auto start = juce::Time::getMillisecondCounterHiRes();
        EXPECT_EQ (scanner.readDeviceVersion ("/dev/hidraw0"), c.expected);
        const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - start;

        EXPECT_GE (elapsedMs, c.atLeastMs);
        EXPECT_LT (elapsedMs, c.lessThanMs);
        EXPECT_EQ (vhid::Bus::get().openHandles(), 0);
    }
}

TEST_F (HidDeviceScannerTest, VersionQueryTellsWhetherTheDeviceCouldBeOpened)
{
    HidDeviceScanner scanner;

    auto answering = plug ("/dev/hidraw1");
    answering->setVersionReply (reply ("1.0.3"));
    auto silent = plug ("/dev/hidraw2");
    auto locked = plug ("/dev/hidraw3");
    locked->setVersionReply (reply ("1.0.0"));
    locked->setOpenFails (true);

    struct Case { const char* path; const char* version; bool opened; };
    const Case cases[] = { { "/dev/hidraw1",        "1.0.3", true  },
                           { "/dev/hidraw2",        "",      true  },    // opened, but no reply
                           { "/dev/hidraw3",        "",      false },
                           { "/dev/hidraw-missing", "",      false } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        // Preset to the opposite of the expected value, so the check passes only if the query
        // writes the flag itself, on success and on failure alike.
        bool opened = ! c.opened;
        EXPECT_EQ (scanner.readDeviceVersion (c.path, opened), c.version);
        EXPECT_EQ (opened, c.opened);
    }

    // A null path also has to set the flag to false; it starts as true for the same reason.
    bool opened = true;
    EXPECT_EQ (scanner.readDeviceVersion (nullptr, opened), "");
    EXPECT_FALSE (opened);
    EXPECT_EQ (vhid::Bus::get().openHandles(), 0);
}

TEST_F (HidDeviceScannerTest, SeveralDevicesAreAskedForTheirVersionsAtOnce)
{
    // Each device takes the question only once every device has been asked: asked one after
    // another, the first would wait for the others for ever. The guard only ends that wait
    // so that such a failure is reported instead of hanging.
    constexpr int numDevices = 4;
    // Atomic because the hold conditions below run on the threads of several queries at once.
    std::atomic<int> asked { 0 };
    std::atomic<bool> guardEnded { false };
    const auto guardEnd = juce::Time::getMillisecondCounter() + 30000;
    std::vector<std::shared_ptr<vhid::Device>> devices;
    juce::StringArray paths;

    for (int k = 0; k < numDevices; ++k)
    {
        const auto path = "/dev/hidraw" + std::to_string (k);
        auto device = plug (path);
        device->setVersionReply (reply ("1.0." + std::to_string (k)));

        // The condition may be called many times while a write is held, and each device may count
        // only once. The flag is shared, not captured by value, because the callback is stored as
        // a copy and exchange() has to change the same flag on each call.
        auto countedOnce = std::make_shared<std::atomic<bool>> (false);
        device->holdWritesWhile ([&asked, &guardEnded, guardEnd, countedOnce]
        {
            if (! countedOnce->exchange (true))
                ++asked;

            if (asked < numDevices && juce::Time::getMillisecondCounter() > guardEnd)
                guardEnded = true;

            // Holds the write until the fourth device has been asked or the guard has ended.
            // Either one releases all the waiting devices, as they share both variables.
            return asked < numDevices && ! guardEnded;
        });

        devices.push_back (device);
        paths.add (path);
    }

    HidDeviceScanner scanner;
    const auto versions = scanner.readDeviceVersions (paths);

    EXPECT_FALSE (guardEnded.load()) << "the devices were asked one after another";
    // The versions come back in the order of the paths passed in, whichever device answers first.
    EXPECT_EQ (versions, juce::StringArray ({ "1.0.0", "1.0.1", "1.0.2", "1.0.3" }));
    EXPECT_EQ (vhid::Bus::get().openHandles(), 0);
}
