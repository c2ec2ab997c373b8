// The device side of the real-kernel tests: runs in the guest on the configfs HID function
// (/dev/hidgN) of a USB gadget bound to dummy_hcd, and behaves as a VYN device in its
// firmware-update mode would:
//   - a version request (command 0x56, see VersionRequestLayout) is answered with an input
//     report whose text starts at byte 3;
//   - firmware reports (command 0x01, packet index 0..8, 60 data bytes) are put together
//     into 540-byte blocks, each written to the flash file at its place as it completes,
//     so the file holds exactly the blocks that arrived whole.
//
//   vyn_hid_gadget --device /dev/hidg0 --flash FILE [--version TEXT] [--udc FILE]
//                  [--unbind-after-blocks N] [--stall-after-blocks N]
//
// The gadget may be started before it is plugged in: it waits (up to 30 s) for the device node.
// With --unbind-after-blocks the gadget unplugs itself once N blocks have arrived, by
// writing an empty line to the gadget's UDC file, as a user pulling the cable would.
// With --stall-after-blocks it stops reading its endpoint once N blocks have arrived, as a
// device that hangs would: the host's writes then wait until its USB timeout ends them.
// Events go to standard output, one line each: "ready", "version-request",
// "block N", "unbound", "stalled", and "fault ..." for anything a real device would reject
// (a packet out of order, an unknown command, a short report). It ends on SIGTERM or
// when the function goes away; then, if any firmware report came, it says
// "reports FIRST LAST": when the first and the last firmware report arrived, in seconds of
// the system's monotonic clock, so that a test can tell whether several gadgets were
// written at the same time without comparing durations.

#include "devices/VersionRequestLayout.h"
#include "firmware/FirmwareReportLayout.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace
{
    using Layout = FirmwareReportLayout;

    // The gadget's endpoint delivers reports without the report ID byte, so every offset of
    // the host's 65-byte report is one less here.
    constexpr int idOffset = 1;
    constexpr int reportSize = Layout::reportSize - idOffset;

    // The updater's version question and the reply the device gives.
    constexpr uint8_t versionRequestCommand = VersionRequestLayout::command;
    constexpr int versionReplyTextOffset = VersionRequestLayout::replyTextOffset;

    // How long we wait for the device node to appear: 30 s.
    constexpr int openRetryMs = 20;
    constexpr int openAttempts = 30 * 1000 / openRetryMs;

    volatile std::sig_atomic_t stopRequested = 0;

    void onSignal (int)
    {
        stopRequested = 1;
    }

    /** One event line on standard output, flushed at once: the test reads it while we run. */
    __attribute__ ((format (printf, 1, 2)))
    void say (const char* format, ...)
    {
        va_list args;
        va_start (args, format);
        std::vprintf (format, args);
        va_end (args);
        std::printf ("\n");
        std::fflush (stdout);
    }

    bool writeWhole (int fd, const uint8_t* data, size_t size, off_t offset)
    {
        while (size > 0)
        {
            const auto written = offset >= 0 ? ::pwrite (fd, data, size, offset) : ::write (fd, data, size);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
                return false;

            data += written;
            size -= (size_t) written;

            if (offset >= 0)
                offset += written;
        }

        return true;
    }

    /** Seconds of CLOCK_MONOTONIC, which every process of the machine shares. */
    double monotonicSeconds()
    {
        timespec now {};
        ::clock_gettime (CLOCK_MONOTONIC, &now);
        return (double) now.tv_sec + (double) now.tv_nsec / 1e9;
    }

    bool unplug (const std::string& udcFile)
    {
        const int fd = ::open (udcFile.c_str(), O_WRONLY);

        if (fd < 0)
            return false;

        const bool ok = ::write (fd, "\n", 1) == 1;
        ::close (fd);
        return ok;
    }
}

int main (int argc, char** argv)
{
    std::string devicePath, flashPath, udcFile, version = "1.0.0";
    long unbindAfterBlocks = -1, stallAfterBlocks = -1;

    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option (argv[i]), value (argv[i + 1]);

        if (option == "--device")                      devicePath = value;
        else if (option == "--flash")                  flashPath = value;
        else if (option == "--version")                version = value;
        else if (option == "--udc")                    udcFile = value;
        else if (option == "--unbind-after-blocks")    unbindAfterBlocks = std::strtol (value.c_str(), nullptr, 10);
        else if (option == "--stall-after-blocks")     stallAfterBlocks = std::strtol (value.c_str(), nullptr, 10);
        else
        {
            std::fprintf (stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }

    if (devicePath.empty() || flashPath.empty() || (unbindAfterBlocks >= 0 && udcFile.empty())
        || version.size() > (size_t) VersionRequestLayout::longestReplyText)
    {
        std::fprintf (stderr, "usage: vyn_hid_gadget --device /dev/hidgN --flash FILE [--version TEXT]"
                              " [--udc FILE --unbind-after-blocks N] [--stall-after-blocks N]\n");
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction (SIGTERM, &action, nullptr);
    sigaction (SIGINT, &action, nullptr);

    // The node appears when the gadget is plugged in, which may come after we start: a
    // device answers from the moment it is on the bus.
    int device = -1;

    for (int attempt = 0; attempt < openAttempts && ! stopRequested; ++attempt)
    {
        device = ::open (devicePath.c_str(), O_RDWR);

        if (device >= 0 || errno != ENOENT)
            break;

        ::usleep (openRetryMs * 1000);
    }

    if (device < 0)
    {
        std::fprintf (stderr, "cannot open %s: %s\n", devicePath.c_str(), std::strerror (errno));
        return 1;
    }

    const int flash = ::open (flashPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    if (flash < 0)
    {
        std::fprintf (stderr, "cannot create %s: %s\n", flashPath.c_str(), std::strerror (errno));
        return 1;
    }

    say ("ready");

    std::array<uint8_t, Layout::blockSize> block {};
    long blockIndex = 0;
    int expectedPacket = 0;
    bool unbound = false;
    double firstReportAt = -1.0, lastReportAt = -1.0;

    while (! stopRequested)
    {
        // A hung device reads nothing more; it still ends on a stop request.
        if (stallAfterBlocks >= 0 && blockIndex >= stallAfterBlocks)
        {
            say ("stalled");

            while (! stopRequested)
                ::poll (nullptr, 0, 200);

            break;
        }

        // Wait with a bound, so a stop request is seen even when nothing arrives.
        pollfd readable { device, POLLIN, 0 };

        if (::poll (&readable, 1, 200) <= 0)
            continue;

        std::array<uint8_t, reportSize> report {};
        const auto got = ::read (device, report.data(), report.size());

        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;

        if (got < 0)
        {
            say ("gone: %s", std::strerror (errno));
            break;
        }

        if (got != reportSize)
        {
            say ("fault short report of %ld bytes", (long) got);
            continue;
        }

        const uint8_t command = report[Layout::commandOffset - idOffset];

        if (command == versionRequestCommand)
        {
            say ("version-request");
            std::array<uint8_t, reportSize> reply {};
            reply[0] = versionRequestCommand;
            std::memcpy (reply.data() + versionReplyTextOffset, version.data(), version.size());

            if (! writeWhole (device, reply.data(), reply.size(), -1))
                say ("fault cannot answer the version request: %s", std::strerror (errno));

            continue;
        }

        if (command != Layout::firmwareCommand)
        {
            say ("fault unknown command 0x%02x", command);
            continue;
        }

        lastReportAt = monotonicSeconds();

        if (firstReportAt < 0.0)
            firstReportAt = lastReportAt;

        const int packet = report[Layout::packetIndexOffset - idOffset];

        if (packet != expectedPacket || report[Layout::reservedOffset - idOffset] != 0
            || report[Layout::reservedOffset + 1 - idOffset] != 0)
        {
            say ("fault packet %d out of order or with reserved bytes set", packet);
            expectedPacket = 0;     // the block is lost; the next packet 0 starts a new one
            continue;
        }

        std::memcpy (block.data() + packet * Layout::dataSize,
                     report.data() + Layout::dataOffset - idOffset, Layout::dataSize);

        if (++expectedPacket < Layout::packetsPerBlock)
            continue;

        expectedPacket = 0;

        if (! writeWhole (flash, block.data(), block.size(), (off_t) (blockIndex * Layout::blockSize)))
        {
            say ("fault cannot write the flash file: %s", std::strerror (errno));
            break;
        }

        say ("block %ld", blockIndex);
        ++blockIndex;

        if (! unbound && unbindAfterBlocks >= 0 && blockIndex >= unbindAfterBlocks)
        {
            unbound = unplug (udcFile);

            if (unbound)
                say ("unbound");
            else
                say ("fault cannot unbind: %s", std::strerror (errno));
        }
    }

    if (firstReportAt >= 0.0)
        say ("reports %.6f %.6f", firstReportAt, lastReportAt);

    ::fsync (flash);
    ::close (flash);
    ::close (device);
    return 0;
}
