#pragma once

#include "firmware/FirmwareFile.h"

#include <juce_core/juce_core.h>
#include <cstdint>
#include <optional>

namespace testing_helpers
{

//==============================================================================
/**
    Builds firmware image files for tests and benchmarks, with every header field settable.

    By default the image is a valid format-0 image: signature, product "P-1", version
    "1.0.0", zero IDs, no notes and no payload. The file is laid out as header (572 bytes,
    or 956 for format 2), then the options block (if any), then the notes, then the
    payload; the header's lengths and offsets describe that layout unless they are
    overridden, in which case the block still sits where the layout puts it (or where
    placeXxxAt says) and only the header field lies.

    Usage:
        auto file = FirmwareImageBuilder().setFormatVersion (2).setOptions (15)
                        .setNotesText ("[en]Fixes.[/en]").setPayload (bytes)
                        .writeTo (folder);
*/
class FirmwareImageBuilder
{
public:
    FirmwareImageBuilder();

    //==============================================================================
    // Header fields
    /** Writes these (up to 7) bytes over the signature; the rest of it stays "VYN DFU". */
    FirmwareImageBuilder& setMagic (const juce::MemoryBlock& bytes);
    FirmwareImageBuilder& setMagic (const char* text);
    /** The raw format byte: 0, 2, 3, 0x82 ... Format 2 gives a 956-byte header. */
    FirmwareImageBuilder& setFormatVersion (uint8_t formatByte);
    FirmwareImageBuilder& setVendorId (uint16_t id);
    FirmwareImageBuilder& setProductId (uint16_t id);
    /** 8-bit texts: each character is written as one byte (U+0000..U+00FF), cut to the field. */
    FirmwareImageBuilder& setProductName (const juce::String& text);
    FirmwareImageBuilder& setManufacturerName (const juce::String& text);
    FirmwareImageBuilder& setVersionText (const juce::String& text);
    /** Fills a text field with these exact bytes (no terminator added), cut to the field. */
    FirmwareImageBuilder& setProductNameBytes (const juce::MemoryBlock& bytes);

    //==============================================================================
    // Release notes
    FirmwareImageBuilder& setNotes (const juce::MemoryBlock& bytes);
    /** The text as UTF-8 without a byte-order mark. */
    FirmwareImageBuilder& setNotesText (const juce::String& text);
    /** The text as UTF-16 with a byte-order mark. */
    FirmwareImageBuilder& setNotesUtf16 (const juce::String& text, bool littleEndian);
    FirmwareImageBuilder& placeNotesAt (int64_t fileOffset);
    FirmwareImageBuilder& overrideNotesLength (int32_t value);
    FirmwareImageBuilder& overrideNotesOffset (int32_t value);

    //==============================================================================
    // Payload
    FirmwareImageBuilder& setPayload (const juce::MemoryBlock& bytes);
    /** A payload of this many zero bytes. When it ends the file, writeTo() leaves it as a
        sparse hole, so large payloads cost no disk space or memory.
    */
    FirmwareImageBuilder& setZeroPayload (int64_t size);
    FirmwareImageBuilder& placePayloadAt (int64_t fileOffset);
    FirmwareImageBuilder& overridePayloadLength (uint32_t value);
    FirmwareImageBuilder& overridePayloadOffset (int32_t value);

    //==============================================================================
    // Options block (format 2)
    /** Adds a 256-byte options block holding this finish wait. */
    FirmwareImageBuilder& setOptions (int32_t finishWaitSeconds);
    FirmwareImageBuilder& placeOptionsAt (int64_t fileOffset);
    FirmwareImageBuilder& overrideOptionsLength (int32_t value);
    FirmwareImageBuilder& overrideOptionsOffset (int32_t value);

    //==============================================================================
    // Whole file
    /** Writes these bytes at this file offset after everything else is laid out. */
    FirmwareImageBuilder& patch (int64_t fileOffset, const juce::MemoryBlock& bytes);
    /** Cuts the finished file to this many bytes (no effect when it is shorter). */
    FirmwareImageBuilder& truncateTo (int64_t size);

    /** The finished file's bytes (a zero payload is included as real zeros). */
    juce::MemoryBlock build() const;

    /** The finished file's size in bytes. */
    int64_t getFileSize() const;

    /** Where each block landed in the file (before any override). */
    int64_t getNotesPosition() const;
    int64_t getPayloadPosition() const;
    int64_t getOptionsPosition() const;

    /** Writes the file into the folder (a fresh name ending in ".bin" when none is given)
        and returns it; an invalid File when writing failed.
    */
    juce::File writeTo (const juce::File& folder, const juce::String& fileName = {}) const;

private:
    struct Layout
    {
        int64_t headerSize = 0, optionsAt = -1, notesAt = 0, payloadAt = 0, end = 0;
    };

    Layout computeLayout() const;
    juce::MemoryBlock buildWithoutZeroPayloadTail (int64_t& fullSize) const;
    FirmwareImageBuilder& setText (int offset, int size, const juce::String& text);

    uint8_t header[FirmwareHeader::version2Size] = {};
    juce::MemoryBlock notes, payload;
    int64_t zeroPayloadSize = -1;
    bool hasOptions = false;
    int32_t finishWait = 0;

    std::optional<int64_t> notesPlace, payloadPlace, optionsPlace, truncation;
    std::optional<int32_t> notesLengthField, notesOffsetField, payloadOffsetField,
                           optionsLengthField, optionsOffsetField;
    std::optional<uint32_t> payloadLengthField;

    struct Patch { int64_t offset; juce::MemoryBlock bytes; };
    std::vector<Patch> patches;
};

} // namespace testing_helpers
