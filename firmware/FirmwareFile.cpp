#include "firmware/FirmwareFile.h"

#include "platform/OutsideText.h"

#include <cstring>
#include <vector>

#if ! (JUCE_WINDOWS || defined (_WIN32))
 #include <sys/stat.h>
#endif

//==============================================================================
bool FirmwareHeader::hasMagic() const noexcept
{
    return std::memcmp (bytes + magicOffset, magicText, (size_t) magicSize) == 0;
}

juce::String FirmwareHeader::readText (int offset, int size) const
{
    jassert (offset >= 0 && size >= 0 && offset + size <= version2Size);

    // One character per byte, so bytes 0x80..0xff become U+0080..U+00FF.
    juce::String text;
    text.preallocateBytes ((size_t) size * 2);

    for (int i = 0; i < size && bytes[offset + i] != 0; ++i)
        text += juce::String::charToString ((juce::juce_wchar) bytes[offset + i]);

    return text;
}

//==============================================================================
namespace
{
    using CodePoints = std::vector<juce::juce_wchar>;

    juce::String fromCodePoints (CodePoints points)
    {
        points.push_back (0);
        return juce::String (juce::CharPointer_UTF32 (points.data()));
    }

    juce::String decodeUtf16 (const uint8_t* data, size_t size, bool littleEndian)
    {
        CodePoints points;
        points.reserve (size / 2);

        auto unitAt = [&] (size_t i) -> uint32_t
        {
            return littleEndian ? (uint32_t) (data[i] | (data[i + 1] << 8))
                                : (uint32_t) ((data[i] << 8) | data[i + 1]);
        };

        // A trailing odd byte is not a whole code unit and is dropped.
        for (size_t i = 0; i + 1 < size; i += 2)
        {
            auto unit = unitAt (i);

            if (unit == 0)
                break;

            if (unit >= 0xd800 && unit <= 0xdbff && i + 3 < size)
            {
                auto low = unitAt (i + 2);

                if (low >= 0xdc00 && low <= 0xdfff)
                {
                    points.push_back ((juce::juce_wchar) (0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00)));
                    i += 2;
                    continue;
                }
            }

            // A lone surrogate cannot stand in a String.
            points.push_back (unit >= 0xd800 && unit <= 0xdfff ? (juce::juce_wchar) 0xfffd : (juce::juce_wchar) unit);
        }

        return fromCodePoints (std::move (points));
    }

    /** Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no cut sequences. */
    bool decodeUtf8 (const uint8_t* data, size_t size, CodePoints& points)
    {
        points.clear();
        points.reserve (size);

        for (size_t i = 0; i < size;)
        {
            const uint32_t lead = data[i];
            int extra;
            uint32_t value, minimum;

            if (lead < 0x80)            { extra = 0; value = lead;        minimum = 0; }
            else if ((lead & 0xe0) == 0xc0) { extra = 1; value = lead & 0x1f; minimum = 0x80; }
            else if ((lead & 0xf0) == 0xe0) { extra = 2; value = lead & 0x0f; minimum = 0x800; }
            else if ((lead & 0xf8) == 0xf0) { extra = 3; value = lead & 0x07; minimum = 0x10000; }
            else                        return false;

            if ((size_t) extra >= size - i)
                return false;

            for (int k = 1; k <= extra; ++k)
            {
                const uint32_t next = data[i + (size_t) k];

                if ((next & 0xc0) != 0x80)
                    return false;

                value = (value << 6) | (next & 0x3f);
            }

            if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
                return false;

            points.push_back ((juce::juce_wchar) value);
            i += (size_t) extra + 1;
        }

        return true;
    }

    /** The release notes in whichever encoding they use, up to the first NUL character. */
    juce::String decodeNotes (const uint8_t* data, size_t size)
    {
        if (data == nullptr || size == 0)
            return {};

        if (size >= 2 && data[0] == 0xff && data[1] == 0xfe)
            return decodeUtf16 (data + 2, size - 2, true);

        if (size >= 2 && data[0] == 0xfe && data[1] == 0xff)
            return decodeUtf16 (data + 2, size - 2, false);

        if (size >= 3 && data[0] == 0xef && data[1] == 0xbb && data[2] == 0xbf)
        {
            data += 3;
            size -= 3;
        }

        if (auto* nul = static_cast<const uint8_t*> (std::memchr (data, 0, size)))
            size = (size_t) (nul - data);

        CodePoints points;

        if (decodeUtf8 (data, size, points))
            return fromCodePoints (std::move (points));

        // Not UTF-8: one character per byte.
        points.assign (data, data + size);
        return fromCodePoints (std::move (points));
    }

    /** True when the notes hold their terminating NUL character at or after byte 'from'
        (the bytes before it have been looked at already).
    */
    bool notesEndAfter (const juce::MemoryBlock& notes, size_t from)
    {
        const auto* data = static_cast<const uint8_t*> (notes.getData());
        const auto size = notes.getSize();

        if (size < 2)
            return false;

        if ((data[0] == 0xff && data[1] == 0xfe) || (data[0] == 0xfe && data[1] == 0xff))
        {
            // UTF-16 code units sit at even offsets after the byte-order mark.
            for (size_t i = juce::jmax ((size_t) 2, from & ~(size_t) 1); i + 1 < size; i += 2)
                if (data[i] == 0 && data[i + 1] == 0)
                    return true;

            return false;
        }

        return from < size && std::memchr (data + from, 0, size - from) != nullptr;
    }

    /** Reads up to maxBytes of notes in chunks and stops after the chunk that ends the text,
        so a header that claims far more notes than there are costs no more than the text.
    */
    juce::MemoryBlock readNotes (juce::InputStream& in, juce::int64 maxBytes)
    {
        constexpr juce::int64 chunkSize = 64 * 1024;
        juce::MemoryBlock notes;

        while ((juce::int64) notes.getSize() < maxBytes)
        {
            const auto wanted = (int) juce::jmin (chunkSize, maxBytes - (juce::int64) notes.getSize());
            const auto oldSize = notes.getSize();
            notes.setSize (oldSize + (size_t) wanted);

            const auto got = juce::jmax (0, in.read (static_cast<char*> (notes.getData()) + oldSize, wanted));
            notes.setSize (oldSize + (size_t) got);

            if (got < wanted || notesEndAfter (notes, oldSize))
                break;
        }

        return notes;
    }

    /** The section between "[key]" and "[/key]", or the whole text when there is none. */
    juce::String sectionForLanguage (const juce::String& notes, const juce::String& key)
    {
        const auto start = notes.indexOf ("[" + key + "]");
        const auto end = notes.indexOf ("[/" + key + "]");

        if (start >= 0 && end > start)
        {
            const auto textStart = start + key.length() + 2;

            if (end >= textStart)
                return notes.substring (textStart, end);
        }

        return notes;
    }

    /** Only regular files are images: a directory, FIFO or device node is not, and opening
        some of those would block or read forever.
    */
    bool isRegularFile (const juce::File& file)
    {
       #if JUCE_WINDOWS || defined (_WIN32)
        return file.existsAsFile();
       #else
        struct stat info;
        return file.getFullPathName().isNotEmpty()
                && ::stat (file.getFullPathName().toRawUTF8(), &info) == 0
                && S_ISREG (info.st_mode);
       #endif
    }
}

//==============================================================================
DeviceFilter FirmwareHeader::deviceFilter() const
{
    return { effectiveVendorId(), effectiveProductId(), manufacturerName(), productName() };
}

bool FirmwareHeader::holdsEveryBlockIn (juce::int64 fileSize, int blockSize) const noexcept
{
    if (blockSize <= 0)
        return false;

    const auto numBlocks = (juce::int64) payloadLength() / blockSize;
    const auto offset = (juce::int64) payloadOffset();

    if (numBlocks == 0 || offset < 0 || offset > fileSize)
        return false;

    return fileSize - offset > (numBlocks - 1) * (juce::int64) blockSize;
}

bool readHeaderAndOptions (juce::InputStream& stream, juce::int64 fileSize, FirmwareHeader& header, FirmwareOptions& options)
{
    header.clear();
    options.clear();

    if (! stream.setPosition (0)
         || readFully (stream, header.bytes, FirmwareHeader::version0Size) != FirmwareHeader::version0Size
         || ! header.hasMagic())
    {
        header.clear();
        return false;
    }

    if (header.formatVersion() != 2)
        return true;

    FirmwareHeader full;

    if (! stream.setPosition (0)
         || readFully (stream, full.bytes, FirmwareHeader::version2Size) != FirmwareHeader::version2Size
         || ! full.hasMagic())
        return true;

    header = full;

    const auto optionsOffset = (juce::int64) header.optionsOffset();

    // Only a whole block counts; a cut one would give a made-up finish wait.
    if (header.optionsLength() == FirmwareOptions::size
         && optionsOffset >= 0
         && optionsOffset + FirmwareOptions::size <= fileSize
         && stream.setPosition (optionsOffset))
    {
        FirmwareOptions block;

        if (readFully (stream, block.bytes, FirmwareOptions::size) == FirmwareOptions::size)
            options = block;
    }

    return true;
}

//==============================================================================
bool FirmwareFile::load (const juce::String& newPath)
{
    if (! juce::File::isAbsolutePath (newPath) || ! isRegularFile (juce::File (newPath)))
    {
        valid = false;
        return valid;
    }

    path = newPath;
    valid = parse();
    return valid;
}

bool FirmwareFile::parse()
{
    const juce::File file (juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File());

    stream.reset();

    if (isRegularFile (file))
        stream = std::make_unique<juce::FileInputStream> (file);

    if (stream == nullptr || ! stream->openedOk())
        return fail();

    checkedIdentity = Identity::of (path);

    // The file's size bounds every read and allocation below, whatever the header claims.
    const auto fileSize = stream->getTotalLength();

    if (! readHeaderAndOptions (*stream, fileSize, header, options))
        return fail();

    juce::MemoryBlock notes;
    const auto notesOffset = (juce::int64) header.notesOffset();
    const auto notesLength = (juce::int64) header.notesLength();
    juce::int64 notesUnread = 0;

    if (notesOffset >= 0 && notesLength > 0 && notesOffset < fileSize
         && stream->setPosition (notesOffset))
    {
        const auto inFile = juce::jmin (notesLength, fileSize - notesOffset);
        notes = readNotes (*stream, juce::jmin (inFile, maxNotesReadBytes));

        if (inFile > (juce::int64) notes.getSize() && ! notesEndAfter (notes, 0))
            notesUnread = inFile - (juce::int64) notes.getSize();
    }

    const auto section = sectionForLanguage (decodeNotes (static_cast<const uint8_t*> (notes.getData()), notes.getSize()),
                                             TRANS ("langKey"));

    // Notes far longer than anyone reads must not cost the window (or a terminal) their size.
    const auto notesText = OutsideText::capped (section.toRawUTF8(), std::strlen (section.toRawUTF8()), maxNotesShownBytes,
                                                (juce::uint64) notesUnread);

    description = TRANS ("Product:") + header.productName() + "\n"
                + TRANS ("Version:") + header.versionText() + "\n"
                + "\n" + notesText;

    stream->setPosition (0);
    return true;
}

bool FirmwareFile::fail()
{
    // With its header cleared the image names no device and no payload, so it must not
    // count as valid either, or a transfer could report success for nothing written.
    header.clear();
    options.clear();
    checkedIdentity = {};
    valid = false;
    return false;
}

bool FirmwareFile::hasFormatVersion (int minimum) const noexcept
{
    return valid && (int) header.formatVersion() >= minimum;
}

int FirmwareFile::seekTo (int where)
{
    if (stream == nullptr || ! stream->openedOk())
        return 0;

    if (where != 1)
    {
        stream->setPosition (0);
        return 0;
    }

    // An offset outside the file leaves the stream at its end, so the payload reads as empty.
    const auto fileSize = stream->getTotalLength();
    const auto payloadOffset = (juce::int64) header.payloadOffset();

    stream->setPosition (payloadOffset >= 0 && payloadOffset <= fileSize ? payloadOffset : fileSize);
    return 0;
}

int FirmwareFile::read (void* destination, int count)
{
    if (stream == nullptr || ! stream->openedOk() || destination == nullptr || count <= 0)
        return 0;

    const auto got = readFully (*stream, destination, count);

    // FileInputStream reports a failed read(2) as 0 bytes and keeps the error in its status.
    return got < 0 || stream->getStatus().failed() ? -1 : got;
}

bool FirmwareFile::holdsEveryBlock (int blockSize) const
{
    return valid && stream != nullptr && header.holdsEveryBlockIn (stream->getTotalLength(), blockSize);
}

bool FirmwareFile::isUnchangedOnDisk() const
{
    return checkedIdentity.size >= 0 && Identity::of (path) == checkedIdentity;
}

//==============================================================================
bool FirmwareFile::Identity::operator== (const Identity& other) const noexcept
{
    return device == other.device && inode == other.inode && size == other.size
            && modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
}

FirmwareFile::Identity FirmwareFile::Identity::of (const juce::String& filePath)
{
    Identity identity;

   #if ! (JUCE_WINDOWS || defined (_WIN32))
    struct stat info;

    if (filePath.isNotEmpty() && ::stat (filePath.toRawUTF8(), &info) == 0)
    {
        identity.device = (juce::int64) info.st_dev;
        identity.inode = (juce::int64) info.st_ino;
        identity.size = (juce::int64) info.st_size;
        identity.modifiedSeconds = (juce::int64) info.st_mtim.tv_sec;
        identity.modifiedNanoseconds = (juce::int64) info.st_mtim.tv_nsec;
    }
   #else
    const juce::File file (filePath);

    if (file.existsAsFile())
    {
        identity.size = file.getSize();
        identity.modifiedSeconds = file.getLastModificationTime().toMilliseconds();
    }
   #endif

    return identity;
}

//==============================================================================
int readFully (juce::InputStream& in, void* destination, int count)
{
    auto* bytes = static_cast<char*> (destination);
    int total = 0;

    while (total < count)
    {
        const auto got = in.read (bytes + total, count - total);

        if (got < 0)
            return -1;

        if (got == 0)
            break;

        total += got;
    }

    return total;
}
