#include "firmware/SharedImageRead.h"

SharedImageRead::SharedImageRead (FirmwareFile& imageToRead)
    : image (&imageToRead)
{
}

SharedImageRead::SharedImageRead (std::shared_ptr<const FirmwareSnapshot> bytesRead)
    : done (true),
      problemFound (bytesRead != nullptr ? FirmwareSnapshot::Problem::none : FirmwareSnapshot::Problem::refused),
      bytes (std::move (bytesRead))
{
}

std::shared_ptr<const FirmwareSnapshot> SharedImageRead::get (FirmwareSnapshot::Problem& problem)
{
    // Held while reading: the image's stream is read by one thread at a time, and a second
    // transfer must not go on before the bytes it is to write are there.
    const std::lock_guard<std::mutex> g (lock);

    if (! done)
    {
        problemFound = FirmwareSnapshot::Problem::refused;
        bytes = image != nullptr ? FirmwareSnapshot::read (*image, problemFound) : nullptr;
        done = true;
    }

    problem = problemFound;
    return bytes;
}
