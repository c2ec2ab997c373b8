// An image whose notes block is far larger than any notes: the fuzzer's bytes, repeated past
// the most that is read, after a header that claims all of them. Whatever they hold, the
// notes shown stay within their cap (and its note of what was left out).
#include "firmware/FirmwareFile.h"
#include "platform/OutsideText.h"
#include "FirmwareImageBuilder.h"
#include "FuzzScratch.h"

#include <cstdint>
#include <cstdlib>

namespace
{
    juce::File& folder()
    {
        static juce::File f;
        return f;
    }

    void removeFolder()
    {
        folder().deleteRecursively();
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    folder() = fuzzing::createScratchFolder ("notes");
    std::atexit (removeFolder);
    juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings ("\"langKey\" = \"en\"\n", false));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    // Just past the most that is read, so the cut and the unread rest both count.
    const auto notesSize = (size_t) FirmwareFile::maxNotesReadBytes + size;
    juce::MemoryBlock notes (notesSize);

    for (size_t i = 0; i < notesSize; ++i)
        notes[i] = (char) data[i % size];

    testing_helpers::FirmwareImageBuilder builder;
    builder.setFormatVersion (2).setNotes (notes).setPayload (juce::MemoryBlock (540));

    const auto file = builder.writeTo (folder(), "image.bin");
    FirmwareFile image;

    if (! image.load (file.getFullPathName()))
        std::abort();   // a well-formed header is always an image

    // "Product:...\nVersion:...\n\n" and the notes: at most the cap, each shown character of
    // it (a byte read as one character) at most three bytes of UTF-8, and the note.
    const auto bound = (size_t) 1024 + 3 * FirmwareFile::maxNotesShownBytes + 64;

    if (image.getDescription().getNumBytesAsUTF8() > bound)
        std::abort();

    return 0;
}
