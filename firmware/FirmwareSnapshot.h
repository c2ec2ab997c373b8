#pragma once

#include "firmware/FirmwareFile.h"

#include <memory>

//==============================================================================
/**
    A firmware image file read whole into memory when a transfer starts, before the device
    is opened: the header, the completeness check, the payload that is written and the
    file's SHA-256 all come from these bytes, so a file that is removed, cut short or
    rewritten while the device is being written changes nothing it receives.

    Never changes once read, so any thread may use it.
*/
class FirmwareSnapshot
{
public:
    /** The largest payload the updater writes: 64 MiB, about 18 minutes at full-speed
        USB's 60 kB/s. A larger one is refused before the device is opened.
    */
    static constexpr juce::int64 maxPayloadBytes = 64 * 1024 * 1024;

    /** The largest file read into memory: the payload's bound and room for the header,
        the release notes and the options block.
    */
    static constexpr juce::int64 maxFileBytes = maxPayloadBytes + 16 * 1024 * 1024;

    /** Why no snapshot could be taken. */
    enum class Problem
    {
        none,
        refused,        // no valid image, or its payload holds no whole block
        changed,        // the file is not the one checked when it was chosen, or changed while read
        tooLarge,       // the payload is above maxPayloadBytes, or the file above maxFileBytes
        unreadable,     // reading the file failed
        incomplete,     // the file ends before the payload's last block (cut since it was checked)
        missing         // the file is gone
    };

    /** Reads the image's file once, through the stream the image keeps open on it, and checks
        that the file is still the one the image checked when it was loaded, before and after
        the read, and that its header is the same. Null, with the problem, when it is not or
        cannot be written whole. Any thread, while nothing loads or parses the image.
    */
    static std::shared_ptr<const FirmwareSnapshot> read (FirmwareFile& image, Problem& problem);

    const FirmwareHeader& getHeader() const noexcept       { return header; }
    const FirmwareOptions& getOptions() const noexcept     { return options; }

    /** The whole blocks a transfer sends: at least one. */
    uint32_t getBlockCount() const noexcept                { return header.blockCount(); }

    /** Copies block `index` (below getBlockCount()) into `destination`, blockSize bytes; a
        last block that the file ends inside gets zeros for its missing tail.
    */
    void copyBlock (uint32_t index, uint8_t* destination) const noexcept;

    /** The SHA-256 of the whole file's bytes, as 64 lower-case hex digits (as sha256sum prints it). */
    const juce::String& getSha256() const noexcept         { return sha256; }

    /** The whole file's bytes, as read: what a signature is checked against. */
    const juce::MemoryBlock& getBytes() const noexcept     { return bytes; }

    const juce::String& getPath() const noexcept           { return path; }
    juce::int64 getFileSize() const noexcept               { return (juce::int64) bytes.getSize(); }

private:
    FirmwareSnapshot() = default;

    juce::String path, sha256;
    juce::MemoryBlock bytes;
    FirmwareHeader header;
    FirmwareOptions options;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareSnapshot)
};
