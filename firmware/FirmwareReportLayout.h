#pragma once

#include <cstdint>

//==============================================================================
/** The 65-byte HID output report that carries firmware to the device, and the
    540-byte block that nine of them make up. The device uses no numbered reports,
    and no block number, length or checksum travels with the data.

    Plain C++, so that the devices the tests stand up take reports with this same layout.
*/
struct FirmwareReportLayout
{
    static constexpr int reportIdOffset    = 0;    // always 0x00
    static constexpr int commandOffset     = 1;    // always 0x01
    static constexpr int packetIndexOffset = 2;    // 0 to 8 within the block
    static constexpr int reservedOffset    = 3;    // bytes 3 and 4 stay 0x00
    static constexpr int dataOffset        = 5;
    static constexpr int dataSize          = 60;
    static constexpr int reportSize        = 65;
    static constexpr int packetsPerBlock   = 9;
    static constexpr int blockSize         = dataSize * packetsPerBlock;

    static constexpr uint8_t firmwareCommand = 0x01;

    /** The blocks a payload of this many bytes is sent as: only whole blocks go to the device. */
    static constexpr uint32_t blocksIn (uint32_t payloadLength) noexcept    { return payloadLength / (uint32_t) blockSize; }

    /** The bytes after the last whole block, which are never sent. */
    static constexpr uint32_t remainderOf (uint32_t payloadLength) noexcept { return payloadLength % (uint32_t) blockSize; }

    static_assert (dataOffset + dataSize == reportSize, "a report is 5 header bytes and 60 data bytes");
    static_assert (reportSize == 65, "a firmware report is 65 bytes with its report ID");
    static_assert (blockSize == 540, "a block is nine reports of 60 bytes");
};
