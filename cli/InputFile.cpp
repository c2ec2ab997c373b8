/*
 * Turns the FILE argument into a path that JUCE can open, whatever the argument was. An ordinary
 * name is opened once to test it and closed again; a name with bytes that are not UTF-8 keeps its
 * descriptor open, and standard input is copied into memory. The last two share memoryFd and are
 * reached through /proc/self/fd, so their path is valid only while the object lives. Failures are
 * recorded, not thrown, so callers must ask isOk() before using the path.
 */
#include "cli/InputFile.h"

#include "cli/ConsoleOutput.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

InputFile::InputFile (const juce::String& argument, juce::int64 maxBytes)
{
    if (argument == "-")
    {
        displayName = "standard input";
        readStandardInput (maxBytes);
        return;
    }

    // A relative argument is resolved here, so "fw/a.bin" in /data becomes "/data/fw/a.bin"; an
    // absolute one stays as it is.
    path = displayName = juce::File::getCurrentWorkingDirectory().getChildFile (argument).getFullPathName();
    const auto bytes = bytesOf (path);
    const auto shownName = ConsoleOutput::printable (displayName);

    // Non-blocking, so that a FIFO is refused instead of waiting for a writer.
    const auto fd = ::open (bytes.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);

    if (fd < 0)
    {
        // Saved at once, because building the messages could overwrite errno.
        const auto openError = errno;

        if (openError == ENOENT)
            fail ("No such file: " + shownName, "noSuchFile");
        else
            fail ("Cannot read " + shownName + ": " + juce::String (std::strerror (openError)), "cannotRead");

        return;
    }

    // The open descriptor is examined, not the name, so the answer is about the very file that was
    // opened. Opening a folder for reading succeeds, which is why folders have to be caught here.
    struct stat info {};
    const auto statusKnown = ::fstat (fd, &info) == 0;

    if (statusKnown && S_ISDIR (info.st_mode))
        fail ("Cannot read " + shownName + ": it is a folder, not a file", "notAFile");
    else if (! statusKnown || ! S_ISREG (info.st_mode))
        fail ("Cannot read " + shownName + ": it is not a regular file", "notAFile");

    // JUCE opens files by UTF-8 names: one that has other bytes is read through this
    // descriptor instead, which names the same file.
    if (isOk() && bytes != std::string (path.toRawUTF8()))
    {
        ::fcntl (fd, F_SETFL, 0);
        // The object now owns the descriptor, so this branch returns before the close below.
        // openedByBytes keeps isStandardInput() false although memoryFd is set.
        memoryFd = fd;
        openedByBytes = true;
        path = "/proc/self/fd/" + juce::String (fd);
        return;
    }

    ::close (fd);
}

juce::String InputFile::argumentText (const char* argument)
{
    return OutsideText::fromBytes (argument, std::strlen (argument));
}

namespace
{
    /** The text as bytes: each kept byte as writeByte writes it, every other character as UTF-8. */
    template <typename WriteByte>
    std::string withKeptBytes (const juce::String& text, WriteByte&& writeByte)
    {
        std::string bytes;
        bytes.reserve (text.getNumBytesAsUTF8());

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();

            if (const auto byte = OutsideText::rawByteOf (c); byte >= 0)
            {
                writeByte (bytes, byte);
                continue;
            }

            // The zeroed buffer supplies the terminator that the append below needs, since write()
            // stores only the character's own bytes, four at most.
            char utf8[8] = {};
            juce::CharPointer_UTF8 out (utf8);
            out.write (c);
            bytes += utf8;
        }

        return bytes;
    }
}

std::string InputFile::bytesOf (const juce::String& text)
{
    return withKeptBytes (text, [] (std::string& bytes, int byte) { bytes += (char) byte; });
}

juce::String InputFile::recordedNameOf (const juce::String& name)
{
    const auto text = withKeptBytes (name, [] (std::string& bytes, int byte)
    {
        // Bytes that are not UTF-8 are 0x80 or above, so the number has two digits: byte 0xE9
        // becomes \xe9.
        bytes += ("\\x" + juce::String::toHexString (byte)).toStdString();
    });

    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

juce::String InputFile::getRecordedName() const
{
    if (isStandardInput())
        return "-";

    return recordedNameOf (displayName);
}

InputFile::~InputFile()
{
    if (memoryFd >= 0)
        ::close (memoryFd);
}

void InputFile::fail (const juce::String& why, const char* jsonReason)
{
    error = why;
    reason = jsonReason;
}

void InputFile::readStandardInput (juce::int64 maxBytes)
{
    if (::isatty (0) == 1)
    {
        fail ("Cannot read the image from standard input: it is a terminal", "cannotRead");
        return;
    }

    memoryFd = ::memfd_create ("vyn-dfu-image", MFD_CLOEXEC);

    if (memoryFd < 0)
    {
        fail (juce::String ("Cannot keep standard input in memory: ") + juce::String (std::strerror (errno)), "cannotRead");
        return;
    }

    // One byte more than the largest image is enough to tell that it is too large.
    char buffer[65536];
    juce::int64 total = 0;

    // With maxBytes 100, the reads ask for 101 bytes in total: an image of 100 bytes ends at the
    // read that returns 0, a longer one when total reaches 101.
    while (total <= maxBytes)
    {
        const auto got = ::read (0, buffer, (size_t) juce::jmin ((juce::int64) sizeof (buffer), maxBytes + 1 - total));

        if (got < 0 && errno == EINTR)
            continue;

        if (got < 0)
        {
            fail (juce::String ("Cannot read standard input: ") + juce::String (std::strerror (errno)), "cannotRead");
            return;
        }

        if (got == 0)
            break;

        // A write may take fewer bytes than offered, so the rest is offered again until the block
        // is stored.
        for (ssize_t written = 0; written < got;)
        {
            const auto n = ::write (memoryFd, buffer + written, (size_t) (got - written));

            if (n < 0 && errno == EINTR)
                continue;

            if (n < 0)
            {
                fail (juce::String ("Cannot keep standard input in memory: ") + juce::String (std::strerror (errno)), "cannotRead");
                return;
            }

            written += n;
        }

        total += got;
    }

    // Set only after the whole copy succeeded. Opening this path starts at offset 0, so the copy
    // needs no rewinding.
    path = "/proc/self/fd/" + juce::String (memoryFd);
}
