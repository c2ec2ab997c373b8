#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>

#include "devices/DeviceFilter.h"
#include "firmware/FirmwareReportLayout.h"

//==============================================================================
/** The fixed byte layout of a firmware image header. All numbers in the file are
    little-endian; the accessors decode them the same way on any host.

    A format-0 file has a 572-byte header; a format-2 file has a 956-byte header
    whose first 572 bytes are laid out the same way. The record in memory is always
    956 bytes.
*/
struct FirmwareHeader
{
    static constexpr int magicOffset           = 0;
    static constexpr int magicSize             = 7;
    static constexpr int formatVersionOffset   = 7;
    static constexpr int vendorIdOffset        = 16;
    static constexpr int productIdOffset       = 18;
    static constexpr int productNameOffset     = 20;
    static constexpr int productNameSize       = 256;
    static constexpr int manufacturerNameOffset = 276;
    static constexpr int manufacturerNameSize  = 256;
    static constexpr int versionTextOffset     = 532;
    static constexpr int versionTextSize       = 20;
    static constexpr int notesLengthOffset     = 552;
    static constexpr int notesOffsetOffset     = 556;
    static constexpr int payloadLengthOffset   = 564;
    static constexpr int payloadOffsetOffset   = 568;
    static constexpr int version0Size          = 572;
    static constexpr int optionsLengthOffset   = 576;
    static constexpr int optionsOffsetOffset   = 580;
    static constexpr int version2Size          = 956;

    /** The signature every image starts with, without a terminator. */
    static constexpr const char* magicText = "VYN DFU";

    uint8_t bytes[version2Size] = {};

    bool hasMagic() const noexcept;
    int8_t formatVersion() const noexcept            { return (int8_t) bytes[formatVersionOffset]; }
    uint16_t vendorId() const noexcept               { return readU16 (vendorIdOffset); }
    uint16_t productId() const noexcept              { return readU16 (productIdOffset); }

    /** The device an image is for when its header leaves the IDs 0. */
    static constexpr uint16_t defaultVendorId  = DeviceFilter::updateModeDevice.vendorId;
    static constexpr uint16_t defaultProductId = DeviceFilter::updateModeDevice.productId;

    /** The target device, with 0 standing for the defaults. */
    uint16_t effectiveVendorId() const noexcept      { return vendorId() != 0 ? vendorId() : defaultVendorId; }
    uint16_t effectiveProductId() const noexcept     { return productId() != 0 ? productId() : defaultProductId; }

    /** 8-bit texts (bytes 0x80..0xFF are U+0080..U+00FF), ending at the first NUL or the field's end. */
    juce::String productName() const                { return readText (productNameOffset, productNameSize); }
    juce::String manufacturerName() const           { return readText (manufacturerNameOffset, manufacturerNameSize); }
    juce::String versionText() const                { return readText (versionTextOffset, versionTextSize); }

    int32_t notesLength() const noexcept             { return readI32 (notesLengthOffset); }
    int32_t notesOffset() const noexcept             { return readI32 (notesOffsetOffset); }
    uint32_t payloadLength() const noexcept          { return (uint32_t) readI32 (payloadLengthOffset); }
    int32_t payloadOffset() const noexcept           { return readI32 (payloadOffsetOffset); }
    int32_t optionsLength() const noexcept           { return readI32 (optionsLengthOffset); }
    int32_t optionsOffset() const noexcept           { return readI32 (optionsOffsetOffset); }

    /** The devices this image is for: its IDs (the defaults where 0) and, where it names them,
        the manufacturer and product texts, compared exactly.
    */
    DeviceFilter deviceFilter() const;

    /** The whole blocks a transfer sends of the payload; a remainder after them is never sent. */
    uint32_t blockCount() const noexcept             { return FirmwareReportLayout::blocksIn (payloadLength()); }

    /** How many bytes of the payload a file of this size lacks: 0 when it holds all of them,
        the whole payload when the payload starts before the file.
    */
    juce::int64 payloadBytesMissingIn (juce::int64 fileSize) const noexcept
    {
        if (payloadOffset() < 0)
            return (juce::int64) payloadLength();

        return juce::jmax ((juce::int64) 0, (juce::int64) payloadOffset() + (juce::int64) payloadLength() - fileSize);
    }

    /** True when a file of this size holds the whole payload. */
    bool isCompleteIn (juce::int64 fileSize) const noexcept     { return payloadBytesMissingIn (fileSize) == 0; }

    /** True when the payload has at least one whole block and a file of this size holds every
        block a transfer sends, apart from the tail of the last one (which goes out as zeros):
        at least one byte of that block must be there.
    */
    bool holdsEveryBlockIn (juce::int64 fileSize, int blockSize = FirmwareReportLayout::blockSize) const noexcept;

    void clear() noexcept                            { std::fill (std::begin (bytes), std::end (bytes), (uint8_t) 0); }

    uint16_t readU16 (int offset) const noexcept     { return (uint16_t) (bytes[offset] | (bytes[offset + 1] << 8)); }
    int32_t readI32 (int offset) const noexcept
    {
        return (int32_t) ((uint32_t) bytes[offset]
                          | ((uint32_t) bytes[offset + 1] << 8)
                          | ((uint32_t) bytes[offset + 2] << 16)
                          | ((uint32_t) bytes[offset + 3] << 24));
    }
    juce::String readText (int offset, int size) const;
};

static_assert (sizeof (FirmwareHeader) == 956, "the header record is 956 bytes");

//==============================================================================
/** The 256-byte options block of a format-2 image. */
struct FirmwareOptions
{
    static constexpr int finishWaitSecondsOffset = 0;
    static constexpr int size = 256;

    uint8_t bytes[size] = {};

    /** Seconds the write thread waits after the last block before it reports success; 0 means none. */
    int32_t finishWaitSeconds() const noexcept
    {
        return (int32_t) ((uint32_t) bytes[0] | ((uint32_t) bytes[1] << 8)
                          | ((uint32_t) bytes[2] << 16) | ((uint32_t) bytes[3] << 24));
    }

    /** The longest finish wait the updater keeps: ten minutes. An image that asks for more
        gets this much.
    */
    static constexpr int32_t maxFinishWaitSeconds = 600;

    /** The finish wait that is kept: finishWaitSeconds() within 0 and maxFinishWaitSeconds. */
    int32_t effectiveFinishWaitSeconds() const noexcept
    {
        const auto seconds = finishWaitSeconds();
        return seconds < 0 ? 0 : (seconds > maxFinishWaitSeconds ? maxFinishWaitSeconds : seconds);
    }

    void clear() noexcept                            { std::fill (std::begin (bytes), std::end (bytes), (uint8_t) 0); }
};

static_assert (sizeof (FirmwareOptions) == 256, "the options block is 256 bytes");

/** Reads the header record and, for a format-2 image, its options block from an image file
    of this size, as the updater reads them: the 572 bytes of format 0, the whole 956 bytes
    when the file is of format 2 and holds them, the options only when all 256 of their bytes
    are in the file. False (with both cleared) when the file holds no header with the signature.
*/
bool readHeaderAndOptions (juce::InputStream& stream, juce::int64 fileSize, FirmwareHeader& header, FirmwareOptions& options);

//==============================================================================
/** Reads from the stream until count bytes have arrived or it gives nothing more, since a
    stream (a file on a network or FUSE file system) may deliver fewer bytes than asked
    before its end. Returns how many arrived, or -1 when a read reported an error
    (a negative result).
*/
int readFully (juce::InputStream& stream, void* destination, int count);

//==============================================================================
/**
    The one loaded firmware image: it checks the header, builds the text the window
    shows about the image, and keeps a read stream open on the file from which the
    write thread reads the payload.

    load() and parse() run on the message thread and must not be called while a
    transfer runs; seekTo() and read() are used by the write thread during a transfer.
*/
class FirmwareFile
{
public:
    FirmwareFile() = default;
    ~FirmwareFile() = default;

    /** Loads the image at the given path. A path that is not an absolute path to an existing
        regular file (a directory, a pipe or a device node is not) leaves everything but the
        validity flag unchanged and makes the image invalid. Returns isValid().
    */
    bool load (const juce::String& path);

    /** Re-reads the file at the stored path and rebuilds header, options and description
        in the current language. A true result means the description may be shown. A false
        result clears header and options and makes the image invalid (the description stays
        as it was); a true one leaves the validity flag as it is.

        Whatever the header says, nothing outside the file is read and the notes cost a bounded
        amount of memory and time: at most maxNotesReadBytes of the notes block are read, and
        the chosen language's text is shown up to maxNotesShownBytes (UTF-8), followed by
        " … (N more bytes)" when there is more. A notes block or options block that lies before
        the start or past the end of the file is left out, and an options block counts only
        when all of its 256 bytes are in the file.
    */
    bool parse();

    /** The most of an image's notes block (all languages) that is read: 1 MiB. */
    static constexpr juce::int64 maxNotesReadBytes = 1024 * 1024;

    /** The most of one language's notes that is shown: 64 KiB of UTF-8. */
    static constexpr size_t maxNotesShownBytes = 64 * 1024;

    bool isValid() const noexcept                    { return valid; }

    /** True when the image is valid and its format version, read as a signed 8-bit number,
        is at least the minimum.
    */
    bool hasFormatVersion (int minimum) const noexcept;

    /** Moves the read stream to the payload (where == 1) or to the start of the file. Returns 0.
        A payload offset that is negative or past the end of the file moves to the end, so
        that read() gives nothing.
    */
    int seekTo (int where);

    /** Reads count bytes at the stream position, asking the file again after a short read,
        until they have all arrived or the file ends. Returns how many arrived (0 at the end,
        with no stream, or for a count of 0 or less), or -1 when reading the file failed.
    */
    int read (void* destination, int count);

    /** True when the file still holds every block of the payload that a transfer sends
        (payloadLength / blockSize whole blocks), apart from the tail of the last block, which
        the transfer fills with zeros: at least one byte of that block must be there. False for
        an invalid image, a payload of less than one block, or a payload offset outside the file.
    */
    bool holdsEveryBlock (int blockSize = FirmwareReportLayout::blockSize) const;

    /** True when the file at the stored path is still the one the last successful parse()
        read: same file, size and modification time. A file rewritten in place or replaced
        since then, or gone, gives false.
    */
    bool isUnchangedOnDisk() const;

    /** The file as it stood when it was checked. */
    struct Identity
    {
        juce::int64 device = 0, inode = 0, size = -1, modifiedSeconds = 0, modifiedNanoseconds = 0;

        bool operator== (const Identity& other) const noexcept;
        bool operator!= (const Identity& other) const noexcept   { return ! operator== (other); }

        /** The identity of the file at this path now; size -1 when it cannot be looked at. */
        static Identity of (const juce::String& path);
    };

    const FirmwareHeader& getHeader() const noexcept     { return header; }
    const FirmwareOptions& getOptions() const noexcept   { return options; }
    const juce::String& getDescription() const noexcept  { return description; }
    const juce::String& getPath() const noexcept         { return path; }

private:
    bool fail();

    bool valid = false;
    juce::String path, description;
    FirmwareHeader header;
    FirmwareOptions options;
    Identity checkedIdentity;
    std::unique_ptr<juce::FileInputStream> stream;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareFile)
};
