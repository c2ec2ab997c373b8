/*
 * Builds the table of the updater's languages from the embedded texts; the code list and the
 * registration both walk this one table, so their order cannot differ.
 */
#include "shell/UpdaterLanguages.h"

#include "BinaryData.h"

juce::Array<LanguageEntry> getUpdaterLanguages()
{
    // The names are written as UTF-8 bytes so the source reads the same to every compiler.
    juce::Array<LanguageEntry> languages;
    // The first field is the language's number and the third its codes, separated by '|'.
    languages.add ({ 1, "English", "en", BinaryData::languageEN_txt, BinaryData::moreEN_txt });
    languages.add ({ 2, juce::String (juce::CharPointer_UTF8 ("\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87")),  // 简体中文
                     "zh-CN|zh-SG", BinaryData::languageCN_txt, BinaryData::moreCN_txt });
    languages.add ({ 3, juce::String (juce::CharPointer_UTF8 ("\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87")),  // 繁體中文
                     "zh-TW|zh-HK|zh-MO", BinaryData::languageTW_txt, BinaryData::moreTW_txt });
    return languages;
}

// Builds the table anew and takes one code per entry, so index 0 here belongs to the first
// language there.
juce::StringArray getUpdaterLanguageCodes()
{
    juce::StringArray codes;

    for (const auto& entry : getUpdaterLanguages())
        codes.add (entry.code());

    return codes;
}

void addUpdaterLanguages (LanguageSettings& settings)
{
    for (const auto& entry : getUpdaterLanguages())
        settings.addLanguage (entry);
}
