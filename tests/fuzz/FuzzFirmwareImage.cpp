// A firmware image file as the program reads it: header checks, the release notes in any
// encoding and the section for the current language, the options block, the pre-flight
// checks of a transfer and the bytes it reads into memory and sends.
#include "firmware/FirmwareSnapshot.h"
#include "FuzzScratch.h"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace
{
    juce::File& imageFile()
    {
        static juce::File file;
        return file;
    }

    void removeImageFolder()
    {
        imageFile().getParentDirectory().deleteRecursively();
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    const auto folder = fuzzing::createScratchFolder ("image");
    imageFile() = folder.getChildFile ("image.bin");
    std::atexit (removeImageFolder);

    // Release notes are cut to the section of the current language, found by its key.
    juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings ("\"langKey\" = \"zh-CN\"\n"
                                                                            "\"Product:\" = \"Product: \"\n", false));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto& file = imageFile();

    if (auto* out = std::fopen (file.getFullPathName().toRawUTF8(), "wb"))
    {
        if (size > 0)
            std::fwrite (data, 1, size, out);

        std::fclose (out);
    }

    FirmwareFile image;

    if (! image.load (file.getFullPathName()))
        return 0;

    [[maybe_unused]] const auto description = image.getDescription();
    [[maybe_unused]] const auto hasOptions = image.hasFormatVersion (2);
    [[maybe_unused]] const auto wait = image.getOptions().finishWaitSeconds();

    // What a transfer does before and while it writes.
    const auto holdsEveryBlock = image.holdsEveryBlock();

    if (! image.isUnchangedOnDisk())
        __builtin_trap();

    auto problem = FirmwareSnapshot::Problem::none;
    const auto snapshot = FirmwareSnapshot::read (image, problem);

    // The pre-flight and the snapshot agree on whether the image can be written whole.
    if ((snapshot != nullptr) != (holdsEveryBlock && problem != FirmwareSnapshot::Problem::tooLarge))
        __builtin_trap();

    if (snapshot != nullptr)
    {
        uint8_t block[FirmwareReportLayout::blockSize];

        for (uint32_t i = 0; i < snapshot->getBlockCount(); ++i)
            snapshot->copyBlock (i, block);
    }

    // A language change reads the file again.
    if (! image.parse())
        __builtin_trap();

    return 0;
}
