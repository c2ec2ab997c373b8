// A language table in JUCE's localised-strings format, installed the way the program
// installs its embedded ones when the language is chosen.
#include "FuzzLanguages.h"
#include "../support/LocalisedStringsCheck.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzing::useOwnHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Tables are kept as text ending in a zero byte, as the embedded resources are.
    const std::string table (reinterpret_cast<const char*> (data), size);

    // The tables are UTF-8 (LanguageFilesTests checks it); JUCE's String::fromUTF8 requires
    // it and reads past the end of a cut multi-byte sequence.
    if (! juce::CharPointer_UTF8::isValidString (table.c_str(), (int) table.size()))
        return -1;

    // JUCE 7.0.5 reads past the end of a line that holds a quoted key and no text after it,
    // a defect of JUCE that this target found. The program's tables are embedded and never hold one (LanguageFilesTests checks it);
    // leaving them out lets the fuzzer go on looking at everything else.
    if (testing_helpers::juceReadsPastALine (juce::String::fromUTF8 (table.c_str())))
        return -1;

    LanguageSettings settings (fuzzing::settingsFolder, fuzzing::settingsFileName);
    fuzzing::addSmallLanguages (settings);
    settings.addLanguage ({ 4, "Fuzzed", "xx-FZ", table.c_str() });

    settings.setLanguage ("xx-FZ");
    fuzzing::translateProgramKeys();

    settings.setLanguage ("en");
    return 0;
}
