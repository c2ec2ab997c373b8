/*
 * Compares the three embedded language files with one table of expected texts, both as raw bytes
 * and through juce::LocalisedStrings. The constants english, simplified and traditional serve as
 * test parameter, as index into languageFiles and as column in Entry::texts, so these orders have
 * to agree. expectedFile() rebuilds a whole file from the table, which pins the header, the key
 * order and the blank lines, while the lookup tests check what the parser makes of the same bytes.
 * A text changed in a file has to change in the table too, and in expectedSize if its length in
 * bytes differs.
 */
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include "BinaryData.h"
#include "LocalisedStringsCheck.h"

#include <cstring>

namespace
{
    // Needed for text beyond ASCII, which juce::String's plain const char* constructor does not
    // decode as UTF-8.
    juce::String utf8 (const char* text)     { return juce::String::fromUTF8 (text); }

    struct LanguageFile
    {
        const char* resourceName;
        const char* fileName;
        const char* data;
        int size;
        // In bytes, without the zero that follows the data. Being a literal, it checks the
        // embedded size and the text built by expectedFile() independently of each other.
        int expectedSize;
        const char* languageName;
        // Codes separated by single spaces, the form in which the header test joins the parsed
        // ones.
        const char* countries;
    };

    const LanguageFile languageFiles[] =
    {
        { "languageEN_txt", "languageEN.txt", BinaryData::languageEN_txt, BinaryData::languageEN_txtSize, 1759, "English", "*" },
        { "languageCN_txt", "languageCN.txt", BinaryData::languageCN_txt, BinaryData::languageCN_txtSize, 1753, "Chinese", "CN SG" },
        { "languageTW_txt", "languageTW.txt", BinaryData::languageTW_txt, BinaryData::languageTW_txtSize, 1726, "Chinese", "TW HK" },
    };

    enum { english, simplified, traditional };

    // Every key in file order with its text in English, Simplified and Traditional Chinese,
    // as the lookup returns it ("\n" being a real line break here).
    struct Entry
    {
        const char* key;
        const char* texts[3];
    };

    // The texts repeat the files to the letter, spelling and trailing spaces included, since one
    // differing byte fails the comparison. Positions matter as well: expectedFile() places its
    // blank lines by index, so an entry added or moved shifts the 10, 18 and 28 used below.
    const Entry entries[] =
    {
        { "langKey",            { "en", "zh-CN", "zh-TW" } },
        { "device",             { "Device", u8"设备", u8"設備" } },
        { "fresh",              { "Refresh", u8"刷新", u8"刷新" } },
        { "Start Update",       { "Start Update", u8"开始升级", u8"開始升級" } },
        { "Select File...",     { "Select File...", u8"选择文件...", u8"選擇文件..." } },
        { "Product:",           { "Product: ", u8"产品：", u8"產品：" } },
        { "Manufacture:",       { "Manufacturer: ", u8"厂商：", u8"廠商：" } },
        { "Version:",           { "Version: ", u8"版本：", u8"版本：" } },
        { "(no device found)",  { "(No device found)", u8"(没有找到设备)", u8"(沒有找到設備)" } },
        { "connected",          { "Connected", u8"已经连接", u8"已連接" } },
        { "waiting for file",   { "Device connected. ", u8"设备已经连接", u8"設備已連接。" } },

        { "step1.ok",           { "1. Click the 'Select file' button to select a firmware file.",
                                  u8"1.点‘选择文件’按钮选择一个固件文件。",
                                  u8"1.點‘選擇文件’按鈕選擇一個韌體文件。" } },
        { "step1.err",          { "1. The file you had selected is not a firmware file.",
                                  u8"1.你选择的不是固件文件。",
                                  u8"1.你選擇的不是韌體文件。" } },
        { "step2",              { "2. Turn the device to DFU mode and connect to the computer.\nEnsure the firmware is match the device.",
                                  u8"2.使设备进入DFU模式，然后连接到电脑。\n并确保固件和设备是对应的。",
                                  u8"2.使設備進入DFU模式，然後連接到電腦。並確保韌體和設備是對應的。" } },
        { "step3",              { u8"3. Device found. Click ‘Start Update’ and continue.",
                                  u8"3.设备已连接。点击‘开始升级’按钮继续。",
                                  u8"3.設備已連接。點擊‘開始升級’按鈕繼續。" } },
        { "step4.ok",           { "4. Device successfully updated. You can close this software.",
                                  u8"4.升级完成。你可以关闭本软件了。",
                                  u8"4.升級完成。你可以關閉本軟體了。" } },
        { "step4.err",          { "4. Update failed. Try again or select another firmware file.",
                                  u8"4.升级失败，再次尝试或者选择其他固件文件。",
                                  u8"4.升級失敗，再次嘗試或者選擇其他韌體文件。" } },
        { "step3.wait",         { "3. Updating, please wait.",
                                  u8"3.正在升级，请耐心等待。",
                                  u8"3.正在升級，請耐心等待。" } },
        { "step2.notMatch",     { "2.Device and firmware do not match. Please select the corresponding firmware. Connect the right device to the computer then enter the DFU mode according to the instructions.",
                                  u8"2.设备和固件不匹配。请选择对应的固件。\n并把相应设备连接到电脑，按照说明书提示进入DFU模式。",
                                  u8"2.設備和固件不匹配。請選擇對應的固件。\n並把相應設備連接到電腦，按照說明書提示進入DFU模式。" } },

        { "auto update",        { "Automatic upgrade new device", u8"新设备自动升级", u8"新設備自動升級" } },
        { "finish info",        { "Make sure to turn off the power first,when you use automatic upgrade",
                                  u8"使用了自动升级功能，务必最后要关电源再拔线，防止拔线过程状态改变的瞬间又刷了设备。",
                                  u8"使用了自動升級功能，務必最後要關電源再拔線，防止拔線過程狀態改變的瞬間又刷了設備。" } },
        { "step.cell.start.label",      { "Start updating", u8"开始升级", u8"開始升級" } },
        { "step.cell.writting.label",   { "Writting flash", u8"正在写入", u8"正在寫入" } },
        { "step.cell.fail.label",       { "Update fail", u8"升级失败", u8"升級失敗" } },
        { "step.cell.waitfinish.label", { "waitting to finish", u8"还差一点", u8"還差一點" } },
        { "step.cell.finish.label",     { "success", u8"升级成功", u8"升級成功" } },
        { "step.cell.notmatch.label",   { "Device not match", u8"设备不匹配", u8"設備不匹配" } },
        { "step.cell.match.label",      { "Device matched", u8"设备匹配", u8"設備匹配" } },
        { "step.cell.disconnect.label", { "disconnected", u8"已断开", u8"已斷開" } },

        { "step.err.alert.title",       { "Upgrade failure!", u8"升级失败!", u8"升級失敗!" } },
        { "step.err.alert.comment",     { "Check your USB cable connection and try again.",
                                          u8"请检查您USB线缆的连接，然后再试一次",
                                          u8"請檢查您USB線纜的連接，然後再試一次" } },
        { "step.finish.alert.title",    { "Upgrade finished!", u8"升级完成!", u8"升級完成!" } },
        { "step.finish.alert.comment",  { "You can restart the upgraded device and turn off this software.",
                                          u8"你可以重启升级的机器，并关掉这个软件。",
                                          u8"你可以重啟升級的機器，並關掉這個軟件。" } },
    };

    // Also the number of mappings the parser must end up with, which holds only while no key
    // occurs twice and no text in the table is empty.
    constexpr int numEntries = (int) (sizeof (entries) / sizeof (entries[0]));

    // Indexes of the entries after which a blank line separates the groups.
    bool endsGroup (int index)      { return index == 10 || index == 18 || index == 28; }

    juce::String textOf (const LanguageFile& file)
    {
        return juce::String::fromUTF8 (file.data, file.size);
    }

    /** The file as it must be, byte for byte, built from the table above. */
    juce::String expectedFile (int language)
    {
        const auto& file = languageFiles[language];

        juce::String text;
        text << "language: " << file.languageName << "\n"
             << "countries: " << file.countries << "\n"
             << "\n";

        for (int i = 0; i < numEntries; ++i)
        {
            // Gives lines such as "device"="Device". A real line break, as in step2, goes back to
            // a backslash and an n, which keeps the entry on a single line of the file.
            text << "\"" << entries[i].key << "\"=\""
                 << utf8 (entries[i].texts[language]).replace ("\n", "\\n") << "\"\n";

            // This line follows "waiting for file" and comes before the blank line of that group.
            // It is written here and not listed in the table because its text is empty, and the
            // table also serves as the list of mappings that must resolve.
            if (i == 10 && language == simplified)
                text << "\"closeAndRestart\"=\"\"\n";

            // A group ends with one blank line, but the Simplified Chinese file has two after
            // "step2.notMatch", index 18.
            if (endsGroup (i))
                text << (i == 18 && language == simplified ? "\n\n" : "\n");
        }

        // The last entry ends no group, so a file stops right after that entry's line feed; the
        // English one has a blank line more.
        if (language == english)
            text << "\n";

        return text;
    }

    class LanguageFileTest : public ::testing::TestWithParam<int>
    {
    protected:
        const LanguageFile& file() const     { return languageFiles[GetParam()]; }
    };
}

//==============================================================================
TEST_P (LanguageFileTest, HasItsExactLengthAndEndsWithAZeroByte)
{
    EXPECT_EQ (file().size, file().expectedSize);
    // One past the counted data: in the 1759 bytes of languageEN.txt the last line feed is at
    // index 1758 and this zero at 1759.
    EXPECT_EQ (file().data[file().size], 0);
}

TEST_P (LanguageFileTest, EmbeddedBytesAreTheFileInTheResourceFolder)
{
    juce::MemoryBlock onDisk;
    // Reads the source tree at run time, so the folder in UPDATER_SOURCE_DIR has to exist where
    // the test runs. A file edited without embedding it again shows up here.
    ASSERT_TRUE (juce::File (UPDATER_SOURCE_DIR).getChildFile ("resources").getChildFile (file().fileName).loadFileAsData (onDisk));

    // Has to stop the test on a mismatch: memcmp() reads onDisk.getSize() bytes from both buffers
    // and would run past a shorter embedded one.
    ASSERT_EQ ((int) onDisk.getSize(), file().size);
    EXPECT_EQ (std::memcmp (onDisk.getData(), file().data, onDisk.getSize()), 0);
}

TEST_P (LanguageFileTest, IsUtf8WithoutBomWithLineFeedsOnly)
{
    EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (file().data, file().size));
    // 0xef is the first byte of the UTF-8 byte order mark, EF BB BF. Without the cast a signed
    // char would hold -17 and never equal it.
    EXPECT_NE ((unsigned char) file().data[0], 0xef);
    EXPECT_EQ (std::memchr (file().data, '\r', (size_t) file().size), nullptr);
    EXPECT_EQ (file().data[file().size - 1], '\n');
}

TEST_P (LanguageFileTest, MatchesTheTableByteForByte)
{
    const auto expected = expectedFile (GetParam());

    // Measures the table alone. If this fails while the length test passes, the table has moved
    // away from the file and not the other way round.
    EXPECT_EQ ((int) expected.getNumBytesAsUTF8(), file().expectedSize);
    EXPECT_EQ (textOf (file()), expected);
}

TEST_P (LanguageFileTest, EveryKeyResolvesToItsTextWithCaseSensitiveKeys)
{
    // The second argument is ignoreCaseOfKeys; false keeps "device" and "Device" apart.
    const juce::LocalisedStrings strings (textOf (file()), false);

    // translate() hands back the key when it has no mapping, and for "Start Update" in English
    // that equals the expected text. The count after the loop catches such a missing entry.
    for (const auto& entry : entries)
        EXPECT_EQ (strings.translate (entry.key), utf8 (entry.texts[GetParam()])) << "key " << entry.key;

    // Nothing else: the empty "closeAndRestart" of the Simplified Chinese file is dropped.
    EXPECT_EQ (strings.getMappings().size(), numEntries);
}

// The answer false carries weight because the next test shows the same check returning true for
// malformed lines.
TEST_P (LanguageFileTest, EveryQuotedKeyHasATextSoJuceNeverReadsPastALine)
{
    EXPECT_FALSE (testing_helpers::juceReadsPastALine (textOf (file())));
}

TEST (LanguageFiles, TheCheckForLinesJuceReadsPastFindsThem)
{
    // The rows with true lack a quoted text after the key or leave a quote unclosed. The lone
    // quote in the // row is accepted, as that line does not begin with one.
    struct Case { const char* table; bool readsPast; };
    const Case cases[] =
    {
        { "\"key\" = \"text\"\n",           false },
        { "\"key\"=\"\"\n",                  false },   // an empty text is dropped, safely
        { "\"\" = \"text\"\n",               false },   // an empty key is skipped
        { "language: x\n// \"note\n",       false },
        { "\"a\\\"b\" = \"c\"\n",            false },   // an escaped quote inside the key
        { "\"key\"\n",                       true },
        { "\"key\" = text\n",                true },
        { "\"key = \"text\"\n\"unclosed\n", true },
    };

    for (auto& c : cases)
        EXPECT_EQ (testing_helpers::juceReadsPastALine (c.table), c.readsPast) << c.table;
}

TEST_P (LanguageFileTest, HeaderNamesTheLanguageAndCountries)
{
    const juce::LocalisedStrings strings (textOf (file()), false);

    EXPECT_EQ (strings.getLanguageName(), file().languageName);
    // The header's list is parsed into separate codes: "CN SG" becomes two and is joined again for
    // the comparison, while "*" stays one.
    EXPECT_EQ (strings.getCountryCodes().joinIntoString (" "), file().countries);
}

TEST_P (LanguageFileTest, CloseAndRestartShowsAsItself)
{
    const juce::LocalisedStrings strings (textOf (file()), false);

    // Two routes give the same result: the English and Traditional files have no such key, and in
    // the Simplified one the parser drops the entry for its empty text.
    EXPECT_EQ (strings.translate ("closeAndRestart"), "closeAndRestart");
    // Looks at the raw text, since the parsed strings cannot tell a dropped entry from one that
    // was never there.
    EXPECT_EQ (textOf (file()).contains ("\"closeAndRestart\"=\"\"\n"), GetParam() == simplified);
}

TEST_P (LanguageFileTest, KeysInAnotherLetterCaseAreNotFound)
{
    const juce::LocalisedStrings strings (textOf (file()), false);

    // Each key differs from one in the table by letter case alone, as "STEP3" does from "step3".
    // Getting the key itself back is how translate() reports a miss.
    for (auto* key : { "Device", "LangKey", "start update", "STEP3", "Step2", "manufacture:" })
        EXPECT_EQ (strings.translate (key), key);
}

// The suffix of each test name is the file name up to the dot, "languageEN" for "languageEN.txt",
// because GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P (AllLanguages, LanguageFileTest, ::testing::Values (english, simplified, traditional),
                          [] (const auto& paramInfo) { return juce::String (languageFiles[paramInfo.param].fileName).upToFirstOccurrenceOf (".", false, false).toStdString(); });

//==============================================================================
TEST (LanguageFiles, Step2HasTwoLinesInEnglishAndSimplifiedAndOneInTraditional)
{
    struct Case { int language; juce::StringArray lines; };

    const Case cases[] =
    {
        { english,     { "2. Turn the device to DFU mode and connect to the computer.", "Ensure the firmware is match the device." } },
        { simplified,  { utf8 (u8"2.使设备进入DFU模式，然后连接到电脑。"), utf8 (u8"并确保固件和设备是对应的。") } },
        { traditional, { utf8 (u8"2.使設備進入DFU模式，然後連接到電腦。並確保韌體和設備是對應的。") } },
    };

    for (const auto& c : cases)
    {
        const juce::LocalisedStrings strings (textOf (languageFiles[c.language]), false);
        // fromLines() splits at real line breaks, so two elements show that the parser has turned
        // the file's backslash and n into one.
        EXPECT_EQ (juce::StringArray::fromLines (strings.translate ("step2")), c.lines) << languageFiles[c.language].fileName;
    }
}

TEST (LanguageFiles, EnglishSpellsOutTheManufacturerAndUsesTypographicQuotesOnlyInStep3)
{
    const juce::LocalisedStrings strings (textOf (languageFiles[english]), false);

    EXPECT_EQ (strings.translate ("Manufacture:"), "Manufacturer: ");
    // These quotes are U+2018 and U+2019, so the text to find has to go through utf8(); the ones
    // in step1.ok are ASCII apostrophes.
    EXPECT_TRUE (strings.translate ("step3").contains (utf8 (u8"‘Start Update’")));
    EXPECT_TRUE (strings.translate ("step1.ok").contains ("'Select file'"));
}

TEST (LanguageFiles, EveryEmbeddedResourceIsFollowedByAZeroByte)
{
    // Goes by the generated list, so a resource added later is covered without a change here.
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        // Starts below zero so that a lookup which left it untouched would fail the size check.
        int size = -1;
        const auto* data = BinaryData::getNamedResource (BinaryData::namedResourceList[i], size);

        // Ends the test before data[size] is read through a null pointer, which is what an unknown
        // name returns.
        ASSERT_NE (data, nullptr) << BinaryData::namedResourceList[i];
        EXPECT_GT (size, 0);
        EXPECT_EQ (data[size], 0) << BinaryData::namedResourceList[i];
    }
}
