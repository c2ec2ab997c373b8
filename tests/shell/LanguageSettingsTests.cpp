/*
 * Checks how the updater's language choice is kept in a small settings file and turned into
 * on-screen texts. The first tests call the config file functions directly; the later ones go
 * through LanguageSettings, comparing the bytes left on disk as hex. The SettingsTest fixture
 * redirects HOME and LC_ALL before a test body runs, and clears JUCE's process-wide text mappings
 * afterwards, so tests do not see each other's state. The LanguageFirstStart tests need other
 * system locales, so they start a separate probe program and parse the name=value lines it prints.
 */
#include <gtest/gtest.h>

#include "shell/ConfigFile.h"
#include "shell/LanguageSettings.h"
#include "shell/UpdaterLanguages.h"
#include "BinaryData.h"
#include "TestHelpers.h"

#include <cstdlib>
#include <cstring>

namespace
{
    // File contents as hex bytes, so that a failure shows them.
    std::string hexOf (const juce::MemoryBlock& block)
    {
        // The size is added because an empty block has no hex digits at all. "keep" gives "6b 65
        // 65 70 (4 bytes)".
        return (juce::String::toHexString (block.getData(), (int) block.getSize())
                 + " (" + juce::String (block.getSize()) + " bytes)").toStdString();
    }

    // JUCE's plain const char* constructor expects ASCII, so text with accents or Chinese
    // characters has to come through here.
    juce::String utf8 (const char* text)     { return juce::String::fromUTF8 (text); }

    const char* const subFolder = "VYN/USB_HID_Updater";
    const char* const fileName  = "config.cfg";

    // The block copies the bytes, so the source may be a temporary, as with the 31 bytes taken
    // from recordFor() in a table below.
    juce::MemoryBlock bytes (const void* data, size_t size)     { return { data, size }; }
    // The closing zero is not counted: "zh-TW" gives 5 bytes, which is a short file and not a
    // record.
    juce::MemoryBlock bytes (const char* text)                   { return { text, std::strlen (text) }; }

    /** The 32-byte settings record the program must write for a code. */
    juce::MemoryBlock recordFor (const juce::String& code)
    {
        // The block starts zero-filled and at most 31 bytes are copied, so the last byte stays
        // zero whatever the code is. "en-US" gives 5 bytes of text and 27 zeros; a 33-byte code
        // loses its last 2 bytes, even in the middle of a character.
        juce::MemoryBlock record (32, true);
        record.copyFrom (code.toRawUTF8(), 0, juce::jmin ((size_t) 31, code.getNumBytesAsUTF8()));
        return record;
    }

    /** A 32-byte record holding these bytes, which need not be valid UTF-8. */
    juce::MemoryBlock rawRecord (const char* code)
    {
        // Unlike recordFor(), this takes plain bytes and never passes them through a juce::String,
        // which could not carry an invalid byte such as 0xff unchanged.
        juce::MemoryBlock record (32, true);
        record.copyFrom (code, 0, std::strlen (code));
        return record;
    }

    /** Sets an environment variable for the life of the object. */
    struct ScopedEnvironmentVariable
    {
        // Only the pointer to the name is kept and the destructor uses it again, so the name must
        // outlive the object. The fixture passes string literals.
        ScopedEnvironmentVariable (const char* variableName, const juce::String& value)
            : name (variableName)
        {
            // The old value is copied before setenv runs, because the pointer from getenv may no
            // longer be valid once the variable changes.
            if (auto* old = std::getenv (name))
                previous = std::string (old), hadValue = true;

            ::setenv (name, value.toRawUTF8(), 1);
        }

        ~ScopedEnvironmentVariable()
        {
            // A variable that was set to an empty string is not the same as one that was not set.
            // The flag keeps the two apart, so the first is restored and the second removed.
            if (hadValue)
                ::setenv (name, previous.c_str(), 1);
            else
                ::unsetenv (name);
        }

        const char* name;
        std::string previous;
        bool hadValue = false;
    };

    //==============================================================================
    /** Runs every test with a fresh home folder of its own (so JUCE's documents folder is
        <home>/Documents) and the C locale, whose language and region are unknown: a code
        taken from the system is then "en-US".
    */
    class SettingsTest : public ::testing::Test
    {
    protected:
        // The mappings are global to the process. Without this reset, a language chosen in one
        // test would still translate texts in the next, and a lookup expected to return its own
        // key would fail.
        void TearDown() override
        {
            juce::LocalisedStrings::setCurrentMappings (nullptr);
        }

        // Member order matters. The folder must exist before its path goes into HOME, and since
        // members are destroyed in reverse, the environment is restored before the folder object
        // is destroyed.
        testing_helpers::TemporaryFolder home;
        ScopedEnvironmentVariable homeVariable { "HOME", home.folder.getFullPathName() };
        ScopedEnvironmentVariable localeVariable { "LC_ALL", "C" };

        // These paths are built from the temporary folder, not asked from the code under test, so
        // a settings file written elsewhere shows up as a failure.
        juce::File documents      = home.folder.getChildFile ("Documents");
        juce::File settingsFolder = documents.getChildFile ("VYN").getChildFile ("USB_HID_Updater");
        juce::File configFile     = settingsFolder.getChildFile (fileName);

        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // and is reported as failed.
        void writeConfig (const juce::MemoryBlock& content)
        {
            ASSERT_TRUE (settingsFolder.createDirectory().wasOk());
            // JUCE deletes the target when asked to replace it with zero bytes, so the result does
            // not matter for empty content. The create() below then makes a real zero-length file,
            // which is a different case from a missing one.
            ASSERT_TRUE (configFile.replaceWithData (content.getData(), content.getSize()) || content.isEmpty());

            if (content.isEmpty())
            {
                ASSERT_TRUE (configFile.create().wasOk());
            }
        }

        // A missing file and an empty file both give an empty block. Tests that care about the
        // difference must also ask whether the file exists.
        juce::MemoryBlock readConfig() const
        {
            juce::MemoryBlock content;
            configFile.loadFileAsData (content);
            return content;
        }

        /** Documents is made a regular file, so nothing can be created below it: a folder
            the program cannot write to, also for root.
        */
        void makeDocumentsUnwritable()
        {
            // This must come before anything creates Documents, since a folder of that name could
            // not be replaced by a file.
            ASSERT_TRUE (documents.replaceWithText ("not a folder"));
        }
    };

    // JUCE returns the key itself when there are no mappings or the key has no entry, so a result
    // equal to the key can mean that nothing was translated.
    juce::String trans (const char* key)     { return juce::LocalisedStrings::translateWithCurrentMappings (key); }
}

//==============================================================================
TEST_F (SettingsTest, SettingsFolderIsCreatedInsideTheDocumentsFolder)
{
    setConfigDirectory (subFolder, {});

    EXPECT_TRUE (settingsFolder.isDirectory());
    // The directory is returned with a slash at its end, which getFullPathName() does not give, so
    // the test adds it.
    EXPECT_EQ (getConfigDirectory(), settingsFolder.getFullPathName() + "/");
}

TEST_F (SettingsTest, SettingsFolderFollowsTheUsersDocumentsFolderSetting)
{
    const auto dokumente = home.folder.getChildFile ("Dokumente");
    // JUCE takes the folder named in user-dirs.dirs only if it exists, and otherwise falls back to
    // Documents, so it has to be made first.
    ASSERT_TRUE (dokumente.createDirectory().wasOk());
    // create() also makes the missing .config folder, which the text written on the next line
    // needs.
    ASSERT_TRUE (home.folder.getChildFile (".config/user-dirs.dirs").create().wasOk());
    ASSERT_TRUE (home.folder.getChildFile (".config/user-dirs.dirs").replaceWithText ("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"));

    setConfigDirectory (subFolder, {});
    writeConfigFile ("ab", 2, fileName);

    EXPECT_TRUE (dokumente.getChildFile ("VYN/USB_HID_Updater/config.cfg").existsAsFile());
    // If the setting were read but not followed, the default folder would have been created here.
    EXPECT_FALSE (documents.exists());
}

TEST_F (SettingsTest, ReadConfigFileGivesMinusOneForAMissingFileOrAFolder)
{
    setConfigDirectory (subFolder, {});
    char buffer[32] = {};

    EXPECT_EQ (readConfigFile (buffer, 32, fileName), -1);
    EXPECT_EQ (readConfigFile (buffer, 0, fileName), -1);

    // A folder now stands where the file should be. It must count as missing both for a read and
    // for the length query with size 0, because a folder can be opened, or report a size, on some
    // systems.
    ASSERT_TRUE (configFile.createDirectory().wasOk());
    EXPECT_EQ (readConfigFile (buffer, 32, fileName), -1);
    EXPECT_EQ (readConfigFile (buffer, 0, fileName), -1);
}

TEST_F (SettingsTest, ReadConfigFileReadsUpToTheSizeOrGivesTheFileLength)
{
    writeConfig (bytes ("0123456789"));
    setConfigDirectory (subFolder, {});

    // A positive size reads at most that many bytes and returns the number read: size 4 gives
    // "0123" and 4. Zero or a negative size returns the file's whole length, here 10, and leaves
    // the buffer untouched.
    struct Case { int size; int expectedResult; const char* expectedBuffer; };

    const Case cases[] =
    {
        { 32, 10, "0123456789" },
        {  4,  4, "0123" },
        {  0, 10, "" },
        { -5, 10, "" },
    };

    for (const auto& c : cases)
    {
        // One byte more than the largest read, and zero-filled, so the string comparison finds an
        // end even if all 32 bytes were used.
        char buffer[33] = {};
        EXPECT_EQ (readConfigFile (buffer, c.size, fileName), c.expectedResult) << "size " << c.size;
        EXPECT_STREQ (buffer, c.expectedBuffer) << "size " << c.size;
    }
}

TEST_F (SettingsTest, ReadConfigTextReadsASmallFileWholeAndNothingOfALargerOne)
{
    setConfigDirectory (subFolder, {});
    EXPECT_EQ (readConfigText (fileName, 8), juce::String()) << "no file";

    struct Case { const char* content; int maxBytes; const char* expected; };

    // The limit is inclusive: 8 bytes fit into a limit of 8, while 9 bytes give an empty string
    // and not the first 8. The last row shows that UTF-8 text and line breaks come through
    // unchanged.
    const Case cases[] =
    {
        { "",                                  8, "" },
        { "12345678",                          8, "12345678" },
        { "123456789",                         8, "" },        // one byte over: none of it
        { "key = \xc3\xa9t\xc3\xa9\nnext", 64, "key = \xc3\xa9t\xc3\xa9\nnext" },
    };

    for (const auto& c : cases)
    {
        writeConfig (bytes (c.content));
        EXPECT_EQ (readConfigText (fileName, c.maxBytes), juce::String (juce::CharPointer_UTF8 (c.expected))) << c.content;
    }
}

TEST_F (SettingsTest, WriteConfigFileReplacesTheWholeFileAndLeavesNoTemporaryFile)
{
    setConfigDirectory (subFolder, {});

    writeConfigFile ("a long first content", 20, fileName);
    // The second content is shorter on purpose: 5 bytes over 20. If the file were overwritten in
    // place, the tail of the first text would remain.
    writeConfigFile ("short", 5, fileName);

    EXPECT_EQ (hexOf (readConfig()), hexOf (bytes ("short")));
    // Counted once without and once with hidden files, since a leftover temporary file may have a
    // hidden name.
    EXPECT_EQ (settingsFolder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ (settingsFolder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

TEST_F (SettingsTest, WriteConfigFileOfZeroBytesDeletesAndOfNegativeSizeDoesNothing)
{
    setConfigDirectory (subFolder, {});
    writeConfigFile ("keep", 4, fileName);

    // The negative size is tried first, while there is still a file to lose; the zero size below
    // removes it.
    writeConfigFile ("ignored", -1, fileName);
    EXPECT_EQ (hexOf (readConfig()), hexOf (bytes ("keep")));

    writeConfigFile ("ignored", 0, fileName);
    EXPECT_FALSE (configFile.exists());
}

TEST_F (SettingsTest, WriteConfigFileCreatesAFolderRemovedInTheMeantime)
{
    setConfigDirectory (subFolder, {});
    // This removes the whole tree, so the write has to create Documents and both levels below it
    // again, although setConfigDirectory() is not called a second time.
    ASSERT_TRUE (documents.deleteRecursively());

    writeConfigFile ("back", 4, fileName);

    EXPECT_EQ (hexOf (readConfig()), hexOf (bytes ("back")));
}

TEST_F (SettingsTest, SettingsFunctionsSurviveAnUnwritableFolder)
{
    // Blocked before the directory is set, so both creating the folder and writing the file run
    // into the obstacle.
    makeDocumentsUnwritable();

    setConfigDirectory (subFolder, {});
    writeConfigFile ("data", 4, fileName);

    char buffer[32] = {};
    EXPECT_EQ (readConfigFile (buffer, 32, fileName), -1);
    EXPECT_TRUE (documents.existsAsFile());
    EXPECT_EQ (documents.loadFileAsString(), "not a folder");
}

//==============================================================================
TEST_F (SettingsTest, TheUpdaterRegistersItsThreeLanguagesInOrder)
{
    LanguageSettings settings (subFolder, fileName);
    addUpdaterLanguages (settings);

    const auto& languages = settings.getLanguages();
    // An ASSERT, since the loop below indexes three entries and must not run on a shorter list.
    ASSERT_EQ (languages.size(), 3);

    struct Expected { int id; juce::String name; const char* codes; const char* code; const char* translations; };

    // The codes of one language are joined with "|", and code() gives the first of them:
    // "zh-TW|zh-HK|zh-MO" gives "zh-TW". The order must agree with getUpdaterLanguageCodes(),
    // which is compared by index in the same loop.
    const Expected expected[] =
    {
        { 1, "English",              "en",                "en",    BinaryData::languageEN_txt },
        { 2, utf8 (u8"简体中文"),    "zh-CN|zh-SG",       "zh-CN", BinaryData::languageCN_txt },
        { 3, utf8 (u8"繁體中文"),    "zh-TW|zh-HK|zh-MO", "zh-TW", BinaryData::languageTW_txt },
    };

    const auto codes = getUpdaterLanguageCodes();
    ASSERT_EQ (codes.size(), 3);

    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (languages[i].id, expected[i].id);
        EXPECT_EQ (languages[i].displayName, expected[i].name);
        EXPECT_EQ (languages[i].localeCodes, expected[i].codes);
        EXPECT_EQ (languages[i].code(), expected[i].code);
        EXPECT_EQ (codes[i], expected[i].code);
        // Two pointers are compared here, not two texts: the entry must point at the embedded
        // table itself, and a copy with equal content would fail.
        EXPECT_EQ (languages[i].translations, expected[i].translations);
    }
}

TEST_F (SettingsTest, FindLanguageComparesWholeCodesCaseSensitively)
{
    LanguageSettings settings (subFolder, fileName);
    addUpdaterLanguages (settings);

    struct Case { const char* code; int id; };

    // Only an exact match with one of the joined codes counts. Other case, a bare "zh", a trailing
    // space or the whole joined list does not match and falls back to the first language, id 1.
    const Case cases[] =
    {
        { "en", 1 }, { "zh-CN", 2 }, { "zh-SG", 2 }, { "zh-TW", 3 }, { "zh-HK", 3 }, { "zh-MO", 3 },
        { "zh-cn", 1 }, { "ZH-TW", 1 }, { "zh", 1 }, { "CN", 1 }, { "zh-CN|zh-SG", 1 }, { "zh-CN ", 1 },
        { "", 1 }, { "en-US", 1 }, { "de-DE", 1 }, { "fr-FR", 1 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (settings.findLanguage (c.code).id, c.id) << "code \"" << c.code << "\"";
}

TEST_F (SettingsTest, WithoutLanguagesFindLanguageGivesAnEmptyEntryAndLookupsShowTheirKeys)
{
    LanguageSettings settings (subFolder, fileName);

    // With no first language to fall back on, the entry returned has no table, and setting a
    // language must cope with that.
    EXPECT_EQ (settings.findLanguage ("en").translations, nullptr);

    settings.setLanguage ("zh-CN");
    EXPECT_EQ (trans ("langKey"), "langKey");
}

TEST_F (SettingsTest, FirstStartWithoutAFileTakesTheSystemCodeAndWritesIt)
{
    LanguageSettings settings (subFolder, fileName);

    EXPECT_EQ (settings.getLanguageCode(), "en-US");
    // The record is already on disk before any language is registered or applied.
    EXPECT_EQ (hexOf (readConfig()), hexOf (recordFor ("en-US")));

    addUpdaterLanguages (settings);
    settings.applyLanguage();

    // The "en" comes from the chosen table, while the stored code stays "en-US": falling back to
    // English does not change what is saved.
    EXPECT_EQ (trans ("langKey"), "en");
    // Key and text differ here, so this passes only if the English table is really in use and the
    // key is not merely handed back.
    EXPECT_EQ (trans ("Manufacture:"), "Manufacturer: ");
    EXPECT_EQ (hexOf (readConfig()), hexOf (recordFor ("en-US")));
}

TEST_F (SettingsTest, ExistingFilesSelectTheirLanguageAndLeaveA32ByteRecord)
{
    struct Case
    {
        const char* name;
        juce::MemoryBlock content;
        juce::String expectedCode;
        const char* expectedLangKey;
        juce::MemoryBlock expectedFile;
    };

    // A complete record followed by 8 more bytes, 40 in all; the extra ones must be ignored on
    // reading and gone after the next write.
    juce::MemoryBlock record40 = recordFor ("zh-TW");
    record40.append ("trailing", 8);

    // A file under 32 bytes is replaced by the system's code. From 32 bytes on, the code is kept
    // as it stands, even if unknown, and only the texts fall back to English. With no zero byte,
    // all 32 characters are read but 31 written, so the final "5" is lost. The invalid byte 0xff
    // becomes U+FFFD, which is three bytes in UTF-8, so the text in the record grows from 4 to 6
    // bytes.
    const Case cases[] =
    {
        { "31 bytes count as missing", bytes (recordFor ("zh-TW").getData(), 31),
                                                              "en-US", "en",    recordFor ("en-US") },
        { "0 bytes count as missing",  {},                    "en-US", "en",    recordFor ("en-US") },
        { "40 bytes: the first 32",    record40,              "zh-TW", "zh-TW", recordFor ("zh-TW") },
        { "en",                        recordFor ("en"),      "en",    "en",    recordFor ("en") },
        { "zh-CN",                     recordFor ("zh-CN"),   "zh-CN", "zh-CN", recordFor ("zh-CN") },
        { "zh-SG",                     recordFor ("zh-SG"),   "zh-SG", "zh-CN", recordFor ("zh-SG") },
        { "zh-HK",                     recordFor ("zh-HK"),   "zh-HK", "zh-TW", recordFor ("zh-HK") },
        { "zh-MO",                     recordFor ("zh-MO"),   "zh-MO", "zh-TW", recordFor ("zh-MO") },
        { "lower case is another code", recordFor ("zh-cn"),  "zh-cn", "en",    recordFor ("zh-cn") },
        { "unknown code kept",         recordFor ("fr-FR"),   "fr-FR", "en",    recordFor ("fr-FR") },
        { "no zero byte",              bytes ("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"),
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "en",
                                       recordFor ("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234") },
        { "damaged bytes",             rawRecord ("zh-\xff"), "zh-" + utf8 (u8"\uFFFD"), "en", recordFor ("zh-" + utf8 (u8"\uFFFD")) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        writeConfig (c.content);

        {
            // The settings live in an inner block, so the file is checked after they are
            // destroyed, as a later start would find it.
            LanguageSettings settings (subFolder, fileName);
            addUpdaterLanguages (settings);
            settings.applyLanguage();

            EXPECT_EQ (settings.getLanguageCode(), c.expectedCode);
            EXPECT_EQ (trans ("langKey"), c.expectedLangKey);
        }

        EXPECT_EQ (readConfig().getSize(), (size_t) 32);
        EXPECT_EQ (hexOf (readConfig()), hexOf (c.expectedFile));
    }
}

TEST_F (SettingsTest, AFullRecordIsReadWithoutWritingUntilTheLanguageIsApplied)
{
    juce::MemoryBlock record = recordFor ("zh-TW");
    // The code takes bytes 0 to 4 and the first zero at byte 5 ends it, so "leftover" at bytes 10
    // to 17 is not part of it. Those bytes show whether the file was rewritten: they survive
    // reading the code and vanish when applyLanguage() writes a fresh record.
    record.copyFrom ("leftover", 10, 8);
    writeConfig (record);

    LanguageSettings settings (subFolder, fileName);
    addUpdaterLanguages (settings);

    EXPECT_EQ (settings.getLanguageCode(), "zh-TW");
    EXPECT_EQ (hexOf (readConfig()), hexOf (record));

    settings.applyLanguage();
    EXPECT_EQ (hexOf (readConfig()), hexOf (recordFor ("zh-TW")));
}

TEST_F (SettingsTest, SetLanguageWritesTheFileEveryTimeAndSwitchesTheTexts)
{
    LanguageSettings settings (subFolder, fileName);
    addUpdaterLanguages (settings);
    settings.applyLanguage();

    settings.setLanguage ("zh-CN");
    EXPECT_EQ (hexOf (readConfig()), hexOf (recordFor ("zh-CN")));
    EXPECT_EQ (trans ("Start Update"), utf8 (u8"开始升级"));
    EXPECT_EQ (trans ("Device"), "Device");

    // The same code is set again after the file is deleted. If writing were skipped for an
    // unchanged language, the file would stay missing.
    ASSERT_TRUE (configFile.deleteFile());
    settings.setLanguage ("zh-CN");
    EXPECT_EQ (hexOf (readConfig()), hexOf (recordFor ("zh-CN")));

    settings.setLanguage ("en");
    EXPECT_EQ (trans ("Start Update"), "Start Update");
    EXPECT_EQ (settings.getLanguageCode(), "en");
}

TEST_F (SettingsTest, TraditionalChosenInTheChooserIsShownAtTheNextStart)
{
    {
        LanguageSettings settings (subFolder, fileName);
        addUpdaterLanguages (settings);
        settings.applyLanguage();
        settings.setLanguage ("zh-TW");
    }

    EXPECT_EQ (hexOf (readConfig()), hexOf (recordFor ("zh-TW")));

    // A new object knows nothing of the earlier choice except through the file, so this stands for
    // a restart of the program.
    LanguageSettings settings (subFolder, fileName);
    addUpdaterLanguages (settings);
    settings.applyLanguage();

    EXPECT_EQ (settings.findLanguage (settings.getLanguageCode()).displayName, utf8 (u8"繁體中文"));
    EXPECT_EQ (trans ("step3"), utf8 (u8"3.設備已連接。點擊‘開始升級’按鈕繼續。"));
}

TEST_F (SettingsTest, ACodeLongerThan31BytesIsCutInsideACharacterAndReadBackSafely)
{
    // "zh-" and ten three-byte characters: 33 bytes; byte 31 falls inside the tenth one.
    const auto longCode = "zh-" + utf8 (u8"漢漢漢漢漢漢漢漢漢漢");
    ASSERT_EQ (longCode.getNumBytesAsUTF8(), (size_t) 33);

    {
        LanguageSettings settings (subFolder, fileName);
        addUpdaterLanguages (settings);
        settings.setLanguage (longCode);
    }

    const auto written = readConfig();
    ASSERT_EQ (written.getSize(), (size_t) 32);
    // The first 3 bytes are "zh-" and each character takes 3, so the tenth one covers bytes 30 to
    // 32. Only its first byte fits into the 31 stored, and byte 31 is the closing zero.
    EXPECT_EQ (std::memcmp (written.getData(), longCode.toRawUTF8(), 31), 0);
    EXPECT_EQ (written[31], 0);

    LanguageSettings settings (subFolder, fileName);
    addUpdaterLanguages (settings);
    settings.applyLanguage();

    // The nine whole characters come back, and the lone byte of the tenth is read as U+FFFD. The
    // code then matches no language, so the texts are English.
    EXPECT_EQ (settings.getLanguageCode(), "zh-" + utf8 (u8"漢漢漢漢漢漢漢漢漢\uFFFD"));
    EXPECT_EQ (trans ("langKey"), "en");
    EXPECT_EQ (readConfig().getSize(), (size_t) 32);
}

TEST_F (SettingsTest, AnUnwritableFolderDoesNotStopTheProgram)
{
    makeDocumentsUnwritable();

    LanguageSettings settings (subFolder, fileName);
    addUpdaterLanguages (settings);
    settings.applyLanguage();

    EXPECT_EQ (settings.getLanguageCode(), "en-US");
    EXPECT_EQ (trans ("langKey"), "en");

    // The choice still takes effect in memory for this run, although it cannot be saved.
    settings.setLanguage ("zh-CN");
    EXPECT_EQ (settings.getLanguageCode(), "zh-CN");
    EXPECT_EQ (trans ("langKey"), "zh-CN");
    EXPECT_EQ (documents.loadFileAsString(), "not a folder");
}

//==============================================================================
namespace
{
    struct ProbeResult
    {
        // True only if the child started, ended within the time limit and returned 0. The output
        // is kept in either case for the failure message.
        bool ran = false;
        juce::StringPairArray values;
        juce::String output;
    };

    /** Starts the updater's language settings in a child process with a clean environment:
        the given home folder and LANG, and the tests' compiled locales.
    */
    ProbeResult runProbe (const juce::File& homeFolder, const juce::String& lang)
    {
        // The -i option drops inherited variables, above all LC_ALL, which would take precedence
        // over LANG and hide the locale under test.
        juce::StringArray command { "env", "-i",
                                    "HOME=" + homeFolder.getFullPathName(),
                                    "LOCPATH=" UPDATER_TEST_LOCALE_DIR,
                                    "LANG=" + lang };

        // Sanitizer builds keep their settings in the child.
        for (auto* name : { "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS" })
            if (auto* value = std::getenv (name))
                command.add (juce::String (name) + "=" + juce::String (value));

        // This has to be the last argument: env takes name=value words as settings and the first
        // word without "=" as the program to run.
        command.add (UPDATER_LANGUAGE_PROBE);

        ProbeResult result;
        juce::ChildProcess child;

        if (! child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return result;

        // The output is read to its end before waiting. The other way round, a child with more
        // output than the pipe holds would block and run into the 60-second limit.
        result.output = child.readAllProcessOutput();
        result.ran = child.waitForProcessToFinish (60000) && child.getExitCode() == 0;

        // Lines are split at the first "=", so a value may contain further ones. Error output
        // shares the stream, and lines in it without "=" are skipped.
        for (const auto& line : juce::StringArray::fromLines (result.output))
            if (line.contains ("="))
                result.values.set (line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false));

        return result;
    }

    juce::File configFileIn (const juce::File& homeFolder)
    {
        return homeFolder.getChildFile ("Documents/VYN/USB_HID_Updater/config.cfg");
    }

    juce::MemoryBlock contentOf (const juce::File& file)
    {
        juce::MemoryBlock content;
        file.loadFileAsData (content);
        return content;
    }
}

TEST (LanguageFirstStart, TestLocalesAreCompiled)
{
    // Without the compiled locales the probe would fall back to "en-US", and the tests below would
    // fail for a reason hard to see. LC_ADDRESS is checked because glibc keeps a locale's language
    // and country codes there.
    for (auto* name : { "zh_CN", "zh_TW", "zh_HK", "zh_MO", "zh_SG", "de_DE" })
        EXPECT_TRUE (juce::File (UPDATER_TEST_LOCALE_DIR).getChildFile (juce::String (name) + ".UTF-8/LC_ADDRESS").existsAsFile()) << name;
}

TEST (LanguageFirstStart, SystemLocaleChoosesTheLanguageAndIsWrittenToTheFile)
{
    struct Case { const char* lang; const char* code; const char* language; const char* langKey; };

    const Case cases[] =
    {
        { "zh_CN.UTF-8", "zh-CN", "2", "zh-CN" },
        { "zh_SG.UTF-8", "zh-SG", "2", "zh-CN" },
        { "zh_TW.UTF-8", "zh-TW", "3", "zh-TW" },
        { "zh_HK.UTF-8", "zh-HK", "3", "zh-TW" },
        { "zh_MO.UTF-8", "zh-MO", "3", "zh-TW" },
        { "de_DE.UTF-8", "de-DE", "1", "en" },
        { "C",           "en-US", "1", "en" },   // a locale without language and region
        { "xx_YY.UTF-8", "en-US", "1", "en" },   // a locale the system does not have
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.lang);
        // A new home for each case: with a shared one, the file written in the first case would
        // decide all the later ones.
        testing_helpers::TemporaryFolder home;

        const auto result = runProbe (home.folder, c.lang);
        ASSERT_TRUE (result.ran) << result.output;

        EXPECT_EQ (result.values["code"], c.code);
        EXPECT_EQ (result.values["language"], c.language);
        EXPECT_EQ (result.values["langKey"], c.langKey);
        EXPECT_EQ (result.values["locale"], "C");     // the look at the system locale is undone
        EXPECT_EQ (hexOf (contentOf (configFileIn (home.folder))), hexOf (recordFor (c.code)));
    }
}

TEST (LanguageFirstStart, ALaterStartKeepsTheFilesChoiceWhateverTheLocale)
{
    testing_helpers::TemporaryFolder home;

    ASSERT_TRUE (runProbe (home.folder, "zh_CN.UTF-8").ran);
    // The same home with another locale. If the file were ignored, the code would be "de-DE" and
    // the texts English.
    const auto result = runProbe (home.folder, "de_DE.UTF-8");

    ASSERT_TRUE (result.ran) << result.output;
    EXPECT_EQ (result.values["code"], "zh-CN");
    EXPECT_EQ (result.values["langKey"], "zh-CN");
    EXPECT_EQ (hexOf (contentOf (configFileIn (home.folder))), hexOf (recordFor ("zh-CN")));
}

TEST_F (SettingsTest, AddedTextsAreMergedAfterEachLanguagesTable)
{
    LanguageSettings settings (subFolder, fileName);
    addUpdaterLanguages (settings);

    struct Expected { const char* code; const char* noPermission; const char* busy; const char* oldComment; };

    const Expected expected[] =
    {
        { "en",
          "This user may not open the device. Install the vyn-device-updater package, or its udev rule 70-vyn-updater.rules, then unplug the device and plug it in again.",
          "The device is being updated by another program. Wait until it has finished, then try again.",
          "Check your USB cable connection and try again." },
        { "zh-CN",
          u8"当前用户没有打开设备的权限。请安装 vyn-device-updater 软件包或其 udev 规则 70-vyn-updater.rules，然后拔下设备再重新插入。",
          u8"设备正在被另一个程序升级。请等它完成后再试一次。",
          u8"请检查您USB线缆的连接，然后再试一次" },
        { "zh-TW",
          u8"目前的使用者沒有打開設備的權限。請安裝 vyn-device-updater 套件或其 udev 規則 70-vyn-updater.rules，然後拔下設備再重新插入。",
          u8"設備正在被另一個程式升級。請等它完成後再試一次。",
          u8"請檢查您USB線纜的連接，然後再試一次" },
    };

    for (auto& e : expected)
    {
        settings.setLanguage (e.code);
        EXPECT_EQ (TRANS ("step.err.alert.noPermission"), utf8 (e.noPermission)) << e.code;
        EXPECT_EQ (TRANS ("step.err.alert.deviceBusy"), utf8 (e.busy)) << e.code;
        // The first table is all still there, and its header decides the language's name.
        EXPECT_EQ (TRANS ("step.err.alert.comment"), utf8 (e.oldComment)) << e.code;
        // Both Chinese tables name their language "Chinese", so this key is what tells them apart.
        EXPECT_EQ (TRANS ("langKey"), e.code);
        // The code is wrapped in a juce::String so that the text is compared, not the address of
        // the literal.
        EXPECT_EQ (juce::LocalisedStrings::getCurrentMappings()->getLanguageName(), juce::String (e.code) == "en" ? "English" : "Chinese");
    }

    const char* const moreTables[] { BinaryData::moreEN_txt, BinaryData::moreCN_txt, BinaryData::moreTW_txt };

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (settings.getLanguages()[i].moreTranslations, moreTables[i]);
}

//==============================================================================
TEST_F (SettingsTest, ReadLanguageCodeGivesWhatTheWindowWouldStartWithAndWritesNothing)
{
    // Both sides become strings, so the contents are compared and not the addresses of two
    // constants.
    EXPECT_EQ (juce::String (LanguageSettings::settingsSubFolder), juce::String (subFolder));
    EXPECT_EQ (juce::String (LanguageSettings::settingsFileName), juce::String (fileName));

    // No file: the system's code, and nothing is created.
    EXPECT_EQ (LanguageSettings::readLanguageCode (subFolder, fileName), "en-US");
    // Not even the Documents folder may appear, unlike with a LanguageSettings object, which
    // writes the record at first start.
    EXPECT_FALSE (documents.exists());

    struct Case
    {
        juce::MemoryBlock content;
        juce::String expected;
    };

    const Case cases[] =
    {
        { recordFor ("zh-TW"),                     "zh-TW" },
        { recordFor ("zh-CN"),                     "zh-CN" },
        { bytes ("zh-TW"),                         "en-US" },     // too short: not a record
        { rawRecord ("zh-\xff"),                   utf8 ("zh-\xef\xbf\xbd") },
    };

    for (const auto& c : cases)
    {
        writeConfig (c.content);
        EXPECT_EQ (LanguageSettings::readLanguageCode (subFolder, fileName), c.expected);

        // Exactly what the window's own settings start with, and the file is left as it was.
        LanguageSettings settings (subFolder, fileName);
        EXPECT_EQ (settings.getLanguageCode(), c.expected);
        // Creating the settings object may have replaced the content, as it does with the 5-byte
        // file, so it is put back before checking that readLanguageCode() alone changes nothing.
        writeConfig (c.content);
        EXPECT_EQ (LanguageSettings::readLanguageCode (subFolder, fileName), c.expected);
        EXPECT_EQ (hexOf (readConfig()), hexOf (c.content));
    }
}
