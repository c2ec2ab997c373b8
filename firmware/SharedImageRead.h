#pragma once

#include "firmware/FirmwareSnapshot.h"

#include <memory>
#include <mutex>

//==============================================================================
/**
    One reading of an image's file shared by several transfers: the first transfer that
    asks reads it (FirmwareSnapshot::read), on its own thread; the others wait for that
    reading and get the same bytes, or the same problem. The file is read once however
    many devices are written, and all of them receive exactly the same bytes.
*/
class SharedImageRead
{
public:
    /** Reads this image when first asked. The image must outlive every get(). */
    explicit SharedImageRead (FirmwareFile& imageToRead);

    /** Bytes read already: get() returns them without reading anything. */
    explicit SharedImageRead (std::shared_ptr<const FirmwareSnapshot> bytesRead);

    /** The image's bytes, read by the first call; null, with the problem, when they cannot
        be written. Any thread; a call made while another reads waits for that reading.
    */
    std::shared_ptr<const FirmwareSnapshot> get (FirmwareSnapshot::Problem& problem);

private:
    FirmwareFile* image = nullptr;
    std::mutex lock;
    bool done = false;
    FirmwareSnapshot::Problem problemFound = FirmwareSnapshot::Problem::none;
    std::shared_ptr<const FirmwareSnapshot> bytes;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SharedImageRead)
};
