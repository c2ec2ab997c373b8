#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/** One language the user can choose. */
struct LanguageEntry
{
    /** Number of the language; also its item id in the language chooser. */
    int id = 0;

    /** The language's name as shown to the user. */
    juce::String displayName;

    /** Locale codes that select this language, separated by "|", e.g. "zh-CN|zh-SG". */
    juce::String localeCodes;

    /** The code that chooses this language: the first of its locale codes. */
    juce::String code() const       { return localeCodes.upToFirstOccurrenceOf ("|", false, false); }

    /** The language's string table in JUCE's localised-strings format: UTF-8 text ending
        with a zero byte. Not owned; it must outlive every LanguageSettings that holds it
        (the embedded resources do).
    */
    const char* translations = nullptr;

    /** Texts added after the first table, in the same format; merged after it (its own
        header lines are ignored). Optional; not owned, like translations.
    */
    const char* moreTranslations = nullptr;
};

//==============================================================================
/**
    The language list of the program, the current language code and the settings file
    that keeps the code between runs.

    Construction reads the settings file, or, when there is no usable one, takes the
    system's language and region and writes them to it. setLanguage installs the chosen
    language's texts as JUCE's current localised strings, through which every TRANS
    lookup of the program goes.

    Used on the message thread only.
*/
class LanguageSettings
{
public:
    /** The settings record: the language code as UTF-8 at its start, zero bytes up to
        its end; the last byte is always zero, so a code keeps at most 31 bytes.
    */
    struct Record
    {
        static constexpr int codeOffset   = 0;
        static constexpr int maxCodeBytes = 31;
        static constexpr int size         = 32;
    };

    static_assert (Record::codeOffset + Record::maxCodeBytes + 1 == Record::size,
                   "the code and its terminating zero fill the record");

    /** Where the program keeps its settings: this folder of the documents folder, this file. */
    static constexpr const char* settingsSubFolder = "VYN/USB_HID_Updater";
    static constexpr const char* settingsFileName  = "config.cfg";

    /** The language code a LanguageSettings made with these arguments would start with,
        read without creating or writing anything: the settings file's code, or the
        system's language and region when there is no usable file.
    */
    static juce::String readLanguageCode (const juce::String& subFolder, const juce::String& fileName);

    /** findLanguage over a given list. */
    static LanguageEntry findLanguageIn (const juce::Array<LanguageEntry>& languages, const juce::String& code);

    /** Installs the entry's texts as JUCE's current localised strings (none without texts). */
    static void installTranslations (const LanguageEntry& entry);

    /** Makes subFolder of the documents folder the settings folder (creating it if need be)
        and reads the language code from fileName there.

        A file of exactly Record::size bytes or longer gives its code (its first bytes up
        to the first zero byte); nothing is written then. A missing or shorter file gives
        the system's language and region code, such as "zh-CN" or "en-US", which is written
        at once. Failures to create the folder or write the file are ignored.
    */
    LanguageSettings (const juce::String& subFolder, const juce::String& fileName);

    /** Appends a language to the list. The first one added is the fallback language. */
    void addLanguage (const LanguageEntry& entry);

    /** The languages in the order they were added. */
    const juce::Array<LanguageEntry>& getLanguages() const noexcept      { return languages; }

    /** The current language code, as read from or last written to the settings file. */
    juce::String getLanguageCode() const                                 { return languageCode; }

    /** The language a code selects: the first entry after the fallback one that has the
        code, compared case-sensitively, as one of its "|"-separated locale codes;
        otherwise the fallback (first) entry. With no languages added, an empty entry.
    */
    LanguageEntry findLanguage (const juce::String& code) const;

    /** Makes code the current language code, writes it to the settings file (every time,
        even when it is unchanged) and installs the texts of the language it selects as
        JUCE's current localised strings, with case-sensitive keys.

        Texts already shown do not change; their owners must set them again.
    */
    void setLanguage (const juce::String& code);

    /** setLanguage with the current code: the program calls it once, after adding its
        languages and before it builds anything that shows text.
    */
    void applyLanguage();

    /** Writes the settings record for the current code, cut to Record::maxCodeBytes bytes. */
    void saveLanguageCode();

private:
    static juce::String getSystemLanguageCode();

    juce::String configFileName;
    juce::String languageCode;
    juce::Array<LanguageEntry> languages;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LanguageSettings)
};
