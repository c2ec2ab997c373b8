#include "firmware/FirmwareSnapshot.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cstring>

std::shared_ptr<const FirmwareSnapshot> FirmwareSnapshot::read (FirmwareFile& image, Problem& problem)
{
    problem = Problem::refused;

    if (! image.isValid())
        return {};

    if ((juce::int64) image.getHeader().payloadLength() > maxPayloadBytes)
    {
        problem = Problem::tooLarge;
        return {};
    }

    // The file as it was checked when chosen; the bytes read must be that file's.
    const auto before = FirmwareFile::Identity::of (image.getPath());

    // A file that is gone cannot be read: that is no other image.
    if (! juce::File (image.getPath()).existsAsFile())
    {
        problem = Problem::missing;
        return {};
    }

    // A file cut short since it was checked is told apart from one rewritten: the first
    // is an interrupted copy or download, which the user can tell by its cause.
    if (! image.isUnchangedOnDisk())
    {
        problem = image.getHeader().holdsEveryBlockIn (before.size) ? Problem::changed : Problem::incomplete;
        return {};
    }

    if (before.size > maxFileBytes)
    {
        problem = Problem::tooLarge;
        return {};
    }

    std::shared_ptr<FirmwareSnapshot> snapshot (new FirmwareSnapshot());
    snapshot->path = image.getPath();

    snapshot->bytes.setSize ((size_t) before.size, false);

    image.seekTo (0);
    const auto got = before.size > 0 ? image.read (snapshot->bytes.getData(), (int) before.size) : 0;

    if (got < 0)
    {
        problem = Problem::unreadable;
        return {};
    }

    if ((juce::int64) got != before.size || ! image.isUnchangedOnDisk())
    {
        problem = Problem::changed;
        return {};
    }

    juce::MemoryInputStream in (snapshot->bytes, false);

    if (! readHeaderAndOptions (in, before.size, snapshot->header, snapshot->options))
        return {};

    if (std::memcmp (snapshot->header.bytes, image.getHeader().bytes, sizeof (snapshot->header.bytes)) != 0)
    {
        problem = Problem::changed;
        return {};
    }

    if (! snapshot->header.holdsEveryBlockIn (before.size))
    {
        problem = snapshot->header.blockCount() == 0 || snapshot->header.payloadOffset() < 0 ? Problem::refused : Problem::incomplete;
        return {};
    }

    snapshot->sha256 = juce::SHA256 (snapshot->bytes).toHexString();
    problem = Problem::none;
    return snapshot;
}

void FirmwareSnapshot::copyBlock (uint32_t index, uint8_t* destination) const noexcept
{
    constexpr auto blockSize = (juce::int64) FirmwareReportLayout::blockSize;
    const auto start = (juce::int64) header.payloadOffset() + (juce::int64) index * blockSize;
    const auto available = juce::jlimit ((juce::int64) 0, blockSize, getFileSize() - start);

    if (available > 0)
        std::memcpy (destination, static_cast<const uint8_t*> (bytes.getData()) + start, (size_t) available);

    std::memset (destination + available, 0, (size_t) (blockSize - available));
}
