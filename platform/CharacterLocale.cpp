/*
 * Switches the process's character type to UTF-8, judged by the codeset name the C library
 * reports, and puts the earlier locale back when neither candidate yields it.
 */
#include "platform/CharacterLocale.h"

#include <clocale>
#include <cstring>
#include <string>

#if ! (JUCE_WINDOWS || defined (_WIN32))
 #include <langinfo.h>
#endif

bool isCharacterLocaleUtf8()
{
   #if JUCE_WINDOWS || defined (_WIN32)
    return false;
   #else
    const auto* codeset = nl_langinfo (CODESET);
    return codeset != nullptr && (std::strcmp (codeset, "UTF-8") == 0 || std::strcmp (codeset, "utf8") == 0);
   #endif
}

juce::String useUtf8CharacterLocale()
{
    const auto* current = std::setlocale (LC_CTYPE, nullptr);
    // Copied, because the setlocale calls below may overwrite the string returned here.
    const std::string previous (current != nullptr ? current : "C");

    for (const auto* candidate : { "", "C.UTF-8" })
        if (std::setlocale (LC_CTYPE, candidate) != nullptr && isCharacterLocaleUtf8())
            return juce::String::fromUTF8 (std::setlocale (LC_CTYPE, nullptr));

    // A candidate that was accepted but is not UTF-8 is still in force at this point.
    std::setlocale (LC_CTYPE, previous.c_str());
    return {};
}
