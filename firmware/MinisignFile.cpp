/*
 * Reads a whole file into a memory block, or returns a problem with its reason in words. One
 * descriptor serves the type check, the size check and the reads, and every path after a
 * successful open reaches the close at the end. The block is emptied first and holds bytes only
 * when the result is Problem::none.
 */
#include "firmware/MinisignFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

MinisignFile::Problem MinisignFile::read (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes,
                                          juce::String& error)
{
    bytes.reset();

    // Opened without blocking on a FIFO and checked through the descriptor, so that what is
    // measured is what is read.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);

    if (fd < 0)
    {
        // ENOTDIR means that a parent in the path is no folder, so nothing can exist there either.
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        error = missing ? juce::String ("no such file") : "cannot be read: " + juce::String (std::strerror (errno));
        return missing ? Problem::missing : Problem::unreadable;
    }

    struct stat info {};
    auto problem = Problem::none;

    if (::fstat (fd, &info) != 0)
    {
        error = "cannot be read";
        problem = Problem::unreadable;
    }
    else if (! S_ISREG (info.st_mode))
    {
        error = "is not a file";
        problem = Problem::notAFile;
    }
    else if (info.st_size > maxBytes)
    {
        error = "is larger than the " + juce::String (maxBytes) + " bytes such a file may have (not read)";
        problem = Problem::tooLarge;
    }
    else
    {
        // One byte more than the bound is asked for: a file that grew since is caught.
        bytes.setSize ((size_t) maxBytes + 1, false);
        size_t got = 0;

        // One read may return less than asked, so this goes on to the end of the file or a full
        // buffer.
        while (got < bytes.getSize())
        {
            const auto n = ::read (fd, static_cast<char*> (bytes.getData()) + got, bytes.getSize() - got);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
            {
                if (n < 0)
                    problem = Problem::unreadable;

                break;
            }

            got += (size_t) n;
        }

        // With a bound of 2048 the buffer has 2049 bytes: 2048 read is still accepted, 2049 is too
        // large.
        if (problem == Problem::none && got > (size_t) maxBytes)
            problem = Problem::tooLarge;

        if (problem != Problem::none)
        {
            error = problem == Problem::tooLarge ? "is larger than the " + juce::String (maxBytes) + " bytes such a file may have"
                                                 : juce::String ("cannot be read");
            bytes.reset();
        }
        else
        {
            // An empty file ends here too, with no bytes and no problem.
            bytes.setSize (got);
        }
    }

    ::close (fd);
    return problem;
}
