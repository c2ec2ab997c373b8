#include "cli/InputFile.h"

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

    path = displayName = juce::File::getCurrentWorkingDirectory().getChildFile (argument).getFullPathName();

    // Non-blocking, so that a FIFO is refused instead of waiting for a writer.
    const auto fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);

    if (fd < 0)
    {
        const auto openError = errno;

        if (openError == ENOENT)
            fail ("No such file: " + displayName, "noSuchFile");
        else
            fail ("Cannot read " + displayName + ": " + juce::String (std::strerror (openError)), "cannotRead");

        return;
    }

    struct stat info {};
    const auto statusKnown = ::fstat (fd, &info) == 0;
    ::close (fd);

    if (statusKnown && S_ISDIR (info.st_mode))
        fail ("Cannot read " + displayName + ": it is a folder, not a file", "notAFile");
    else if (! statusKnown || ! S_ISREG (info.st_mode))
        fail ("Cannot read " + displayName + ": it is not a regular file", "notAFile");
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

    path = "/proc/self/fd/" + juce::String (memoryFd);
}
