#include "shell/LanguageSettings.h"
#include "shell/ConfigFile.h"

#include <cstring>

#if defined (__GLIBC__)
 #include <clocale>
 #include <langinfo.h>
#endif

namespace
{
    /** Length of the well-formed UTF-8 sequence at data (at most available bytes),
        or 0 if there is none.
    */
    int utf8SequenceLength (const uint8_t* data, int available)
    {
        const auto lead = data[0];

        if (lead < 0x80)
            return 1;

        int length = 0;
        uint8_t secondMin = 0x80, secondMax = 0xbf;

        if (lead >= 0xc2 && lead <= 0xdf)       length = 2;
        else if (lead >= 0xe0 && lead <= 0xef)  { length = 3; if (lead == 0xe0) secondMin = 0xa0; if (lead == 0xed) secondMax = 0x9f; }
        else if (lead >= 0xf0 && lead <= 0xf4)  { length = 4; if (lead == 0xf0) secondMin = 0x90; if (lead == 0xf4) secondMax = 0x8f; }
        else                                    return 0;

        if (length > available || data[1] < secondMin || data[1] > secondMax)
            return 0;

        for (int i = 2; i < length; ++i)
            if ((data[i] & 0xc0) != 0x80)
                return 0;

        return length;
    }

    /** The text of a settings record: its bytes up to the first zero byte (all of them if
        there is none). A record cut inside a character, or damaged, is not valid UTF-8;
        each byte that forms no character becomes U+FFFD, so a damaged code never passes
        for a valid one.
    */
    juce::String decodeRecordCode (const uint8_t* record, int size)
    {
        static constexpr uint8_t replacementCharacter[] = { 0xef, 0xbf, 0xbd };

        juce::MemoryOutputStream text;

        for (int i = 0; i < size && record[i] != 0;)
        {
            const auto length = utf8SequenceLength (record + i, size - i);

            if (length == 0)
            {
                text.write (replacementCharacter, sizeof (replacementCharacter));
                ++i;
                continue;
            }

            text.write (record + i, (size_t) length);
            i += length;
        }

        return text.toUTF8();
    }
}

//==============================================================================
LanguageSettings::LanguageSettings (const juce::String& subFolder, const juce::String& fileName)
{
    setConfigDirectory (subFolder, {});
    configFileName = fileName;

    uint8_t record[Record::size] = {};

    if (readConfigFile (record, Record::size, configFileName) == Record::size)
    {
        languageCode = decodeRecordCode (record + Record::codeOffset, Record::size - Record::codeOffset);
    }
    else
    {
        languageCode = getSystemLanguageCode();
        saveLanguageCode();
    }
}

void LanguageSettings::addLanguage (const LanguageEntry& entry)
{
    languages.add (entry);
}

LanguageEntry LanguageSettings::findLanguage (const juce::String& code) const
{
    return findLanguageIn (languages, code);
}

LanguageEntry LanguageSettings::findLanguageIn (const juce::Array<LanguageEntry>& languages, const juce::String& code)
{
    if (languages.isEmpty())
        return {};

    // The first entry is the fallback; its own codes are never looked at.
    for (int i = 1; i < languages.size(); ++i)
    {
        const auto& entry = languages.getReference (i);

        if (juce::StringArray::fromTokens (entry.localeCodes, "|", {}).contains (code, false))
            return entry;
    }

    return languages.getFirst();
}

void LanguageSettings::setLanguage (const juce::String& code)
{
    languageCode = code;
    saveLanguageCode();

    installTranslations (findLanguage (code));
}

void LanguageSettings::installTranslations (const LanguageEntry& entry)
{
    if (entry.translations == nullptr)
    {
        juce::LocalisedStrings::setCurrentMappings (nullptr);
        return;
    }

    juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (juce::String::fromUTF8 (entry.translations), false));
}

juce::String LanguageSettings::readLanguageCode (const juce::String& subFolder, const juce::String& fileName)
{
    const auto file = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                          .getChildFile (subFolder).getChildFile (fileName);

    uint8_t record[Record::size] = {};

    if (file.existsAsFile())
        if (auto in = file.createInputStream())
            if (in->read (record, Record::size) == Record::size)
                return decodeRecordCode (record + Record::codeOffset, Record::size - Record::codeOffset);

    return getSystemLanguageCode();
}

void LanguageSettings::applyLanguage()
{
    setLanguage (languageCode);
}

void LanguageSettings::saveLanguageCode()
{
    uint8_t record[Record::size] = {};

    const auto* utf8 = languageCode.toRawUTF8();
    const auto length = juce::jmin ((int) languageCode.getNumBytesAsUTF8(), Record::maxCodeBytes);

    // A longer code is cut at the limit, even inside a character.
    std::memcpy (record + Record::codeOffset, utf8, (size_t) length);
    record[Record::size - 1] = 0;

    writeConfigFile (record, Record::size, configFileName);
}

juce::String LanguageSettings::getSystemLanguageCode()
{
    juce::String language, region;

   #if defined (__GLIBC__)
    // On Linux JUCE's getUserLanguage and getUserRegion give the locale's English names
    // ("Chinese", "China"), which no language's codes contain. The locale's address
    // category holds the ISO 639 and ISO 3166 codes themselves. Reading it means switching
    // to the user's locale for a moment; the program's own locale is put back after.
    const std::string previousLocale (std::setlocale (LC_ALL, nullptr));

    if (std::setlocale (LC_ALL, "") != nullptr)
    {
        language = juce::String::fromUTF8 (nl_langinfo (_NL_ADDRESS_LANG_AB));
        region   = juce::String::fromUTF8 (nl_langinfo (_NL_ADDRESS_COUNTRY_AB2));
    }

    std::setlocale (LC_ALL, previousLocale.c_str());
   #else
    language = juce::SystemStats::getUserLanguage();
    region   = juce::SystemStats::getUserRegion();
   #endif

    if (language.isEmpty())
        language = "en";

    if (region.isEmpty())
        region = "US";

    return language + "-" + region;
}
