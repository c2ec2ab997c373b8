/*
 * Collects header fields, notes, payload, options and deliberate distortions, and turns them into
 * bytes only when an image, a size or a position is asked for. computeLayout() decides where each
 * block lies, buildWithoutZeroPayloadTail() writes the bytes from that, and build(), getFileSize()
 * and writeTo() finish its result. The place calls move the data and the header follows; the
 * override calls change what the header claims and leave the data where it is. Patches go over the
 * finished bytes, and truncation cuts last.
 */
#include "FirmwareImageBuilder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace testing_helpers
{

namespace
{
    // Low byte first: 0x1234 is stored as 34 12.
    void putU16 (uint8_t* at, uint16_t v)  { at[0] = (uint8_t) v; at[1] = (uint8_t) (v >> 8); }

    // Low byte first as well: 0x01020304 becomes 04 03 02 01. Signed overrides are cast on the way
    // in, so -1 is written as four ff bytes.
    void putU32 (uint8_t* at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            at[i] = (uint8_t) (v >> (8 * i));
    }
}

FirmwareImageBuilder::FirmwareImageBuilder()
{
    std::memcpy (header + FirmwareHeader::magicOffset, FirmwareHeader::magicText, FirmwareHeader::magicSize);
    setProductName ("P-1");
    setVersionText ("1.0.0");
}

//==============================================================================
FirmwareImageBuilder& FirmwareImageBuilder::setMagic (const juce::MemoryBlock& bytes)
{
    // Longer input is cut to the field. Shorter input replaces only the first bytes and leaves the
    // others as they were.
    std::memcpy (header + FirmwareHeader::magicOffset, bytes.getData(),
                 std::min (bytes.getSize(), (size_t) FirmwareHeader::magicSize));
    return *this;
}

FirmwareImageBuilder& FirmwareImageBuilder::setMagic (const char* text)
{
    return setMagic (juce::MemoryBlock (text, std::strlen (text)));
}

FirmwareImageBuilder& FirmwareImageBuilder::setFormatVersion (uint8_t formatByte)
{
    header[FirmwareHeader::formatVersionOffset] = formatByte;
    return *this;
}

FirmwareImageBuilder& FirmwareImageBuilder::setVendorId (uint16_t id)
{
    putU16 (header + FirmwareHeader::vendorIdOffset, id);
    return *this;
}

FirmwareImageBuilder& FirmwareImageBuilder::setProductId (uint16_t id)
{
    putU16 (header + FirmwareHeader::productIdOffset, id);
    return *this;
}

FirmwareImageBuilder& FirmwareImageBuilder::setText (int offset, int size, const juce::String& text)
{
    // The whole field is cleared first, so a short text leaves nothing behind of a longer one set
    // earlier.
    std::fill (header + offset, header + offset + size, (uint8_t) 0);
    auto p = text.getCharPointer();

    // Each character keeps only its low byte: U+00E9 is stored as e9, U+0141 as 41. A text that
    // fills the field has no zero after it.
    for (int i = 0; i < size && ! p.isEmpty(); ++i)
        header[offset + i] = (uint8_t) p.getAndAdvance();

    return *this;
}

FirmwareImageBuilder& FirmwareImageBuilder::setProductName (const juce::String& text)
{
    return setText (FirmwareHeader::productNameOffset, FirmwareHeader::productNameSize, text);
}

FirmwareImageBuilder& FirmwareImageBuilder::setManufacturerName (const juce::String& text)
{
    return setText (FirmwareHeader::manufacturerNameOffset, FirmwareHeader::manufacturerNameSize, text);
}

FirmwareImageBuilder& FirmwareImageBuilder::setVersionText (const juce::String& text)
{
    return setText (FirmwareHeader::versionTextOffset, FirmwareHeader::versionTextSize, text);
}

FirmwareImageBuilder& FirmwareImageBuilder::setProductNameBytes (const juce::MemoryBlock& bytes)
{
    // Takes the bytes as they are, so zeros in the middle of the field are possible, where
    // setText() would stop at the first one.
    auto* field = header + FirmwareHeader::productNameOffset;
    std::fill (field, field + FirmwareHeader::productNameSize, (uint8_t) 0);
    std::memcpy (field, bytes.getData(), std::min (bytes.getSize(), (size_t) FirmwareHeader::productNameSize));
    return *this;
}

//==============================================================================
namespace
{
    // JUCE's MemoryBlock copy-assignment passes a null pointer to memcpy for empty blocks.
    void assign (juce::MemoryBlock& target, const juce::MemoryBlock& source)
    {
        if (source.isEmpty())
            target.reset();
        else
            target = source;
    }
}

FirmwareImageBuilder& FirmwareImageBuilder::setNotes (const juce::MemoryBlock& bytes)
{
    assign (notes, bytes);
    return *this;
}

FirmwareImageBuilder& FirmwareImageBuilder::setNotesText (const juce::String& text)
{
    return setNotes (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
}

FirmwareImageBuilder& FirmwareImageBuilder::setNotesUtf16 (const juce::String& text, bool littleEndian)
{
    juce::MemoryOutputStream out;
    auto put = [&] (juce::juce_wchar unit)
    {
        if (littleEndian)
            out.writeShort ((short) unit);
        else
            out.writeShortBigEndian ((short) unit);
    };

    // The byte order mark, put in the same order as the text: ff fe for little-endian, fe ff for
    // big-endian.
    put (0xfeff);

    for (auto p = text.toUTF16(); ! p.isEmpty(); ++p)
    {
        // Write the raw code units so surrogate pairs survive.
        auto* unit = p.getAddress();
        put (*unit);

        // A character above U+FFFF takes two units, and the loop's ++p steps over both, so the
        // second is written here. U+1F600 gives d83d, then de00.
        if (juce::CharPointer_UTF16 (unit).getAndAdvance() > 0xffff)
            put (unit[1]);
    }

    return setNotes (out.getMemoryBlock());
}

// Moves the notes, and the header's offset field with them unless that is overridden.
FirmwareImageBuilder& FirmwareImageBuilder::placeNotesAt (int64_t o)         { notesPlace = o; return *this; }
FirmwareImageBuilder& FirmwareImageBuilder::overrideNotesLength (int32_t v)  { notesLengthField = v; return *this; }
FirmwareImageBuilder& FirmwareImageBuilder::overrideNotesOffset (int32_t v)  { notesOffsetField = v; return *this; }

//==============================================================================
FirmwareImageBuilder& FirmwareImageBuilder::setPayload (const juce::MemoryBlock& bytes)
{
    assign (payload, bytes);
    // A negative size means that the payload block counts; zero or more means a payload of that
    // many zeros. Each of the two setters thereby cancels the other.
    zeroPayloadSize = -1;
    return *this;
}

FirmwareImageBuilder& FirmwareImageBuilder::setZeroPayload (int64_t size)
{
    // Only the number of zeros is kept, so a huge payload takes no memory here. A negative size
    // counts as 0.
    payload.reset();
    zeroPayloadSize = std::max ((int64_t) 0, size);
    return *this;
}

FirmwareImageBuilder& FirmwareImageBuilder::placePayloadAt (int64_t o)          { payloadPlace = o; return *this; }
FirmwareImageBuilder& FirmwareImageBuilder::overridePayloadLength (uint32_t v)  { payloadLengthField = v; return *this; }
FirmwareImageBuilder& FirmwareImageBuilder::overridePayloadOffset (int32_t v)   { payloadOffsetField = v; return *this; }

//==============================================================================
FirmwareImageBuilder& FirmwareImageBuilder::setOptions (int32_t finishWaitSeconds)
{
    // Having options also selects the larger header, whatever the format byte says.
    hasOptions = true;
    finishWait = finishWaitSeconds;
    return *this;
}

FirmwareImageBuilder& FirmwareImageBuilder::placeOptionsAt (int64_t o)         { optionsPlace = o; return *this; }
FirmwareImageBuilder& FirmwareImageBuilder::overrideOptionsLength (int32_t v)  { optionsLengthField = v; return *this; }
FirmwareImageBuilder& FirmwareImageBuilder::overrideOptionsOffset (int32_t v)  { optionsOffsetField = v; return *this; }

//==============================================================================
FirmwareImageBuilder& FirmwareImageBuilder::patch (int64_t fileOffset, const juce::MemoryBlock& bytes)
{
    // Offsets count from the start of the image and must not be negative. Patches are applied in
    // the order they were added, so the later one wins where two overlap.
    patches.push_back ({ fileOffset, bytes });
    return *this;
}

FirmwareImageBuilder& FirmwareImageBuilder::truncateTo (int64_t size)
{
    // Can only shorten the image; a size beyond its end has no effect. A negative size counts as
    // 0.
    truncation = std::max ((int64_t) 0, size);
    return *this;
}

//==============================================================================
FirmwareImageBuilder::Layout FirmwareImageBuilder::computeLayout() const
{
    Layout l;
    // Options need the larger header for their length and offset fields, even when a test sets
    // another format byte.
    const bool bigHeader = header[FirmwareHeader::formatVersionOffset] == 2 || hasOptions;
    l.headerSize = bigHeader ? FirmwareHeader::version2Size : FirmwareHeader::version0Size;

    // The first position after everything placed so far, and the default place for the next block.
    int64_t next = l.headerSize;

    if (hasOptions)
    {
        l.optionsAt = optionsPlace.value_or (next);
        next = std::max (next, l.optionsAt + FirmwareOptions::size);
    }

    // If next is 400 and 20 bytes of notes are placed at 1000, the payload defaults to 1020.
    // Placed at 100, they overlap earlier data and next stays 400.
    l.notesAt = notesPlace.value_or (next);
    next = std::max (next, l.notesAt + (int64_t) notes.getSize());

    const int64_t payloadSize = zeroPayloadSize >= 0 ? zeroPayloadSize : (int64_t) payload.getSize();
    l.payloadAt = payloadPlace.value_or (next);
    next = std::max (next, l.payloadAt + payloadSize);

    // The furthest end of any block, which need not be the payload's when blocks are placed by
    // hand.
    l.end = next;
    return l;
}

// These three give where the data lies, whatever the overridden offset fields claim. The layout is
// worked out anew on each call, so ask after the setters that can move a block.
int64_t FirmwareImageBuilder::getNotesPosition() const    { return computeLayout().notesAt; }
int64_t FirmwareImageBuilder::getPayloadPosition() const  { return computeLayout().payloadAt; }
int64_t FirmwareImageBuilder::getOptionsPosition() const  { return computeLayout().optionsAt; }

// Returns the leading bytes and sets fullSize to the size of the whole image; the caller supplies
// the missing zeros. With data up to 2000 and a zero payload of 1000000 starting there, it returns
// 2000 bytes and a fullSize of 1002000.
juce::MemoryBlock FirmwareImageBuilder::buildWithoutZeroPayloadTail (int64_t& fullSize) const
{
    const auto l = computeLayout();

    // Everything that holds data; a zero payload adds nothing beyond its start.
    int64_t dataEnd = l.headerSize;

    if (hasOptions)
        dataEnd = std::max (dataEnd, l.optionsAt + FirmwareOptions::size);

    dataEnd = std::max (dataEnd, l.notesAt + (int64_t) notes.getSize());
    dataEnd = std::max (dataEnd, l.payloadAt + (zeroPayloadSize >= 0 ? 0 : (int64_t) payload.getSize()));

    fullSize = l.end;

    // A patch past the end makes the image longer: 4 bytes at 10000 bring both sizes to at least
    // 10004. One inside a zero payload extends only the stored part.
    for (auto& p : patches)
    {
        dataEnd = std::max (dataEnd, p.offset + (int64_t) p.bytes.getSize());
        fullSize = std::max (fullSize, p.offset + (int64_t) p.bytes.getSize());
    }

    // Comes after the patches, so it cuts them too. dataEnd stays uncut until the bytes are
    // written, which gives every copy below its full room.
    if (truncation)
        fullSize = std::min (fullSize, *truncation);

    // Zero-filled, so gaps between blocks placed apart read as zeros.
    juce::MemoryBlock data ((size_t) dataEnd, true);
    auto* bytes = static_cast<uint8_t*> (data.getData());

    // The computed fields go into a copy, because this method is const and the next call may have
    // another layout.
    uint8_t h[FirmwareHeader::version2Size];
    std::memcpy (h, header, sizeof (h));

    putU32 (h + FirmwareHeader::notesLengthOffset,   (uint32_t) notesLengthField.value_or ((int32_t) notes.getSize()));
    putU32 (h + FirmwareHeader::notesOffsetOffset,   (uint32_t) notesOffsetField.value_or ((int32_t) l.notesAt));
    putU32 (h + FirmwareHeader::payloadLengthOffset,
            payloadLengthField.value_or ((uint32_t) (zeroPayloadSize >= 0 ? zeroPayloadSize : (int64_t) payload.getSize())));
    putU32 (h + FirmwareHeader::payloadOffsetOffset, (uint32_t) payloadOffsetField.value_or ((int32_t) l.payloadAt));

    if (hasOptions)
    {
        putU32 (h + FirmwareHeader::optionsLengthOffset, (uint32_t) optionsLengthField.value_or (FirmwareOptions::size));
        putU32 (h + FirmwareHeader::optionsOffsetOffset, (uint32_t) optionsOffsetField.value_or ((int32_t) l.optionsAt));
    }
    else
    {
        // Without options nothing is computed for these fields, but a test may still fill them in,
        // for instance to point at options that are not there.
        if (optionsLengthField) putU32 (h + FirmwareHeader::optionsLengthOffset, (uint32_t) *optionsLengthField);
        if (optionsOffsetField) putU32 (h + FirmwareHeader::optionsOffsetOffset, (uint32_t) *optionsOffsetField);
    }

    // Copies only the chosen header size, so a field beyond the smaller header does not reach the
    // image. Where blocks overlap, the later copy wins, in the order header, options, notes,
    // payload, patches.
    std::memcpy (bytes, h, (size_t) l.headerSize);

    if (hasOptions)
    {
        // Bytes of the options block other than the finish wait stay zero.
        uint8_t block[FirmwareOptions::size] = {};
        putU32 (block + FirmwareOptions::finishWaitSecondsOffset, (uint32_t) finishWait);
        std::memcpy (bytes + l.optionsAt, block, sizeof (block));
    }

    // The size checks here and below keep memcpy away from the null pointer of an empty block.
    if (notes.getSize() > 0)
        std::memcpy (bytes + l.notesAt, notes.getData(), notes.getSize());

    if (zeroPayloadSize < 0 && payload.getSize() > 0)
        std::memcpy (bytes + l.payloadAt, payload.getData(), payload.getSize());

    for (auto& p : patches)
        if (p.bytes.getSize() > 0)
            std::memcpy (bytes + p.offset, p.bytes.getData(), p.bytes.getSize());

    // Truncation can end the image inside the stored data. Afterwards the data is never longer
    // than fullSize, which build() and writeTo() rely on.
    if ((int64_t) data.getSize() > fullSize)
        data.setSize ((size_t) fullSize);

    return data;
}

juce::MemoryBlock FirmwareImageBuilder::build() const
{
    int64_t fullSize = 0;
    auto data = buildWithoutZeroPayloadTail (fullSize);
    // Appends the missing zeros in memory; for a very large zero payload writeTo() avoids that.
    data.setSize ((size_t) fullSize, true);
    return data;
}

int64_t FirmwareImageBuilder::getFileSize() const
{
    int64_t fullSize = 0;
    // The bytes are built and dropped, so the size comes from the same steps as the image.
    buildWithoutZeroPayloadTail (fullSize);
    return fullSize;
}

juce::File FirmwareImageBuilder::writeTo (const juce::File& folder, const juce::String& fileName) const
{
    folder.createDirectory();
    // A given name overwrites an existing file; without one a free name is picked, starting with
    // image.bin.
    auto file = fileName.isNotEmpty() ? folder.getChildFile (fileName)
                                      : folder.getNonexistentChildFile ("image", ".bin", false);

    int64_t fullSize = 0;
    const auto data = buildWithoutZeroPayloadTail (fullSize);

    // The header always has bytes, so this happens only when the image is truncated to 0.
    if (data.getSize() == 0)
    {
        // replaceWithData() deletes the file for empty data.
        if (! (file.deleteFile() && file.create()))
            return {};
    }
    else if (! file.replaceWithData (data.getData(), data.getSize()))
    {
        // An invalid File tells the caller that writing failed, here as in the other failing
        // paths.
        return {};
    }

    // Extending by resize leaves a sparse hole on the file systems we run on.
    std::error_code error;
    // fullSize is at least the number of bytes just written, so this extends the file or leaves it
    // alone.
    std::filesystem::resize_file (file.getFullPathName().toStdString(), (std::uintmax_t) fullSize, error);

    return error ? juce::File() : file;
}

} // namespace testing_helpers
