// The settings file as the program reads it at start: any bytes, any length.
#include "FuzzLanguages.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzing::useOwnHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto file = fuzzing::settingsFile();

    if (auto* out = std::fopen (file.getFullPathName().toRawUTF8(), "wb"))
    {
        if (size > 0)
            std::fwrite (data, 1, size, out);

        std::fclose (out);
    }

    LanguageSettings settings (fuzzing::settingsFolder, fuzzing::settingsFileName);
    fuzzing::addSmallLanguages (settings);

    // What the window does at its start: the code chosen by the file selects a language
    // whose texts are installed, and the record is written back.
    const auto entry = settings.findLanguage (settings.getLanguageCode());
    settings.applyLanguage();
    fuzzing::translateProgramKeys();

    // The record written back is always whole and ends in a zero byte.
    juce::MemoryBlock written;

    if (file.loadFileAsData (written) && written.getSize() == (size_t) LanguageSettings::Record::size
         && written[LanguageSettings::Record::size - 1] != 0)
        __builtin_trap();

    [[maybe_unused]] const auto id = entry.id;
    return 0;
}
