/*
 * Checks how a firmware image on disk is loaded, validated and read, mostly by building small
 * images with chosen header values and comparing what the loaded object reports. A typical test
 * sets up a FirmwareImageBuilder, passes it through the fixture's write() to get a real file in a
 * temporary folder, gives that path to FirmwareFile::load() and then looks at the header, options,
 * description or payload bytes. The description depends on JUCE's process-wide translation table,
 * so a language has to be installed before load() or parse() runs. Later tests change the file
 * behind a loaded image, and feed readFully() from an in-memory stream that gives short reads or
 * errors.
 */
#include <gtest/gtest.h>

#include "firmware/FirmwareFile.h"
#include "platform/OutsideText.h"
#include "FirmwareImageBuilder.h"
#include "TestHelpers.h"

#include <filesystem>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_helpers::FirmwareImageBuilder;

namespace
{
    // The values end in a space and the keys do not, so a test can tell translated text from a key
    // shown as itself: "Product: P-1" against "Product:P-1". The "langKey" value is the tag looked
    // for in the notes, here "[en]".
    const char* const englishTable =
        "language: English\n"
        "countries: *\n"
        "\n"
        "\"langKey\" = \"en\"\n"
        "\"Product:\" = \"Product: \"\n"
        "\"Version:\" = \"Version: \"\n";

    // The translations end in a full-width colon with no space after it, so the expected
    // description is "产品：P-1". The notes tag is "zh-CN", not the language name in the table's
    // first line.
    const char* const simplifiedChineseTable =
        "language: Chinese\n"
        "countries: CN SG\n"
        "\n"
        "\"langKey\" = \"zh-CN\"\n"
        "\"Product:\" = \"产品：\"\n"
        "\"Version:\" = \"版本：\"\n";

    // Replaces the process-wide table. JUCE takes ownership of the new object and deletes the one
    // before it, so nothing here may keep a pointer to it. The table is decoded explicitly as
    // UTF-8 because it can hold Chinese text.
    void installLanguage (const char* table)
    {
        juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (juce::String::fromUTF8 (table), false));
    }

    // Takes ints so that values such as 0xff can be written without a narrowing error; each one is
    // cut to its low 8 bits.
    juce::MemoryBlock bytesOf (std::initializer_list<int> values)
    {
        juce::MemoryBlock block;

        for (auto v : values)
        {
            const auto b = (uint8_t) v;
            block.append (&b, 1);
        }

        return block;
    }

    // The size is passed in because the samples contain NUL bytes: "ab\0cd" has to arrive as 5
    // bytes, not as the 2 that strlen would count.
    juce::MemoryBlock bytesOf (const char* text, size_t size)
    {
        return juce::MemoryBlock (text, size);
    }

    bool headerIsAllZero (const FirmwareHeader& h)
    {
        return std::all_of (std::begin (h.bytes), std::end (h.bytes), [] (uint8_t b) { return b == 0; });
    }

    /** The notes part of a description: everything after the blank line. */
    juce::String notesOf (const juce::String& description)
    {
        // A missing blank line gives a marker text and not an empty string, because empty notes
        // are a valid expected result and would hide the fault. Only the first blank line counts,
        // so notes may contain blank lines of their own.
        const auto blank = description.indexOf ("\n\n");
        return blank < 0 ? juce::String ("<no blank line>") : description.substring (blank + 2);
    }

    /** Runs the check in a child process that has given up root for the user "nobody", so
        that file permissions bind it as they bind any user. Gives the check's result, 98
        when the child could not drop its rights, or -1 when it did not end normally.
    */
    int runAsUnprivilegedUser (std::function<int()> check)
    {
        constexpr uid_t nobody = 65534;
        const auto child = ::fork();

        if (child == 0)
        {
            // The order matters: once setuid() has given up root, the process may no longer change
            // its groups. The child leaves through _exit() so that it does not run the parent's
            // exit handlers or flush a second copy of the test output buffered before the fork.
            if (::setgroups (0, nullptr) != 0 || ::setgid (nobody) != 0 || ::setuid (nobody) != 0)
                ::_exit (98);

            ::_exit (check());
        }

        int status = 0;

        // A failed fork must be caught before waitpid() is called, since a pid of -1 would mean
        // "wait for any child". WIFEXITED is false when a signal ended the child, for example
        // after a crash in the check.
        if (child < 0 || ::waitpid (child, &status, 0) != child || ! WIFEXITED (status))
            return -1;

        // Only the low 8 bits of the exit code survive, so a check has to return 0 to 255 and
        // leave 98 unused.
        return WEXITSTATUS (status);
    }

    // GoogleTest makes a new fixture object for each test, so the files of one test are not seen
    // by the next. The translation table is global and would outlive the fixture, which is why
    // TearDown() removes it.
    struct FirmwareFileTest : ::testing::Test
    {
        void SetUp() override     { installLanguage (englishTable); }
        void TearDown() override  { juce::LocalisedStrings::setCurrentMappings (nullptr); }

        // Uses EXPECT and not ASSERT because the ASSERT macros return without a value and so do
        // not compile in a function that returns one.
        juce::File write (const FirmwareImageBuilder& builder)
        {
            auto file = builder.writeTo (temp.folder);
            EXPECT_TRUE (file.existsAsFile());
            return file;
        }

        testing_helpers::TemporaryFolder temp;
    };
}

//==============================================================================
TEST_F (FirmwareFileTest, BuilderLaysOutHeaderFieldsAndBlocks)
{
    // The other tests rely on the builder, so its layout is checked here byte by byte without
    // using FirmwareFile.
    juce::MemoryBlock payload (1000);
    payload.fillWith (0xab);

    FirmwareImageBuilder builder;
    builder.setFormatVersion (2).setOptions (7).setNotesText ("notes").setPayload (payload)
           .setVendorId (0x1234).setProductId (0xabcd);

    const auto bytes = builder.build();
    const auto* b = static_cast<const uint8_t*> (bytes.getData());
    ASSERT_EQ ((int64_t) bytes.getSize(), builder.getFileSize());
    // A format-2 file is laid out as a 956-byte header, the 256-byte options block, the notes and
    // then the payload: 956 + 256 + 5 + 1000 = 2217 bytes.
    ASSERT_EQ (bytes.getSize(), (size_t) (956 + 256 + 5 + 1000));

    EXPECT_EQ (0, std::memcmp (b, "VYN DFU", 7));
    EXPECT_EQ (b[7], 2);
    // Numbers are stored low byte first, so 0x1234 is written as 0x34, 0x12.
    EXPECT_EQ (b[16], 0x34);  EXPECT_EQ (b[17], 0x12);
    EXPECT_EQ (b[18], 0xcd);  EXPECT_EQ (b[19], 0xab);
    // Two bytes are enough for the values used here: 956 + 256 = 1212 is 0x04bc, stored as 0xbc,
    // 0x04.
    EXPECT_EQ (b[556] | (b[557] << 8), 956 + 256);          // notes offset
    EXPECT_EQ (b[552], 5);                                  // notes length
    EXPECT_EQ (b[568] | (b[569] << 8), 956 + 256 + 5);      // payload offset
    EXPECT_EQ (b[564] | (b[565] << 8), 1000);               // payload length
    EXPECT_EQ (b[576] | (b[577] << 8), 256);                // options length
    EXPECT_EQ (b[580] | (b[581] << 8), 956);                // options offset
    EXPECT_EQ (b[956], 7);                                  // finish wait
    EXPECT_EQ (b[bytes.getSize() - 1], 0xab);
}

TEST_F (FirmwareFileTest, BuilderLeavesALargeZeroPayloadAsAHole)
{
    const int64_t size = 64 * 1024 * 1024;
    // Without a format set, the image has the 572-byte header and no options block, so the payload
    // starts at 572.
    auto file = write (FirmwareImageBuilder().setZeroPayload (size));

    EXPECT_EQ (file.getSize(), 572 + size);

    struct stat info;
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
    // st_blocks counts units of 512 bytes that are really allocated. A written-out payload would
    // take the full 64 MiB; anything under 32 MiB shows that the zeros were left as a hole.
    EXPECT_LT ((int64_t) info.st_blocks * 512, size / 2);
}

//==============================================================================
TEST_F (FirmwareFileTest, StartsEmptyAndInvalid)
{
    FirmwareFile image;

    EXPECT_FALSE (image.isValid());
    // A cleared header has format byte 0, so comparing that byte alone would answer true. Version
    // 0 must be refused as long as no image is loaded.
    EXPECT_FALSE (image.hasFormatVersion (0));
    EXPECT_TRUE (image.getPath().isEmpty());
    EXPECT_TRUE (image.getDescription().isEmpty());
    EXPECT_TRUE (headerIsAllZero (image.getHeader()));
    EXPECT_EQ (image.getOptions().finishWaitSeconds(), 0);

    char buffer[16];
    // seekTo() gives 0 even with nothing open, so its result does not tell whether there is data;
    // the read that follows does.
    EXPECT_EQ (image.seekTo (1), 0);
    EXPECT_EQ (image.read (buffer, sizeof (buffer)), 0);
    EXPECT_FALSE (image.parse());
}

TEST_F (FirmwareFileTest, A571ByteFileIsRejectedAnd572BytesAreEnough)
{
    const auto full = FirmwareImageBuilder().setVendorId (0x1111).build();
    ASSERT_EQ (full.getSize(), 572u);

    // The same object is used for both files, which also shows that a rejected file does not stop
    // a later load() from succeeding.
    FirmwareFile image;
    auto shortFile = write (FirmwareImageBuilder().setVendorId (0x1111).truncateTo (571));
    EXPECT_FALSE (image.load (shortFile.getFullPathName()));
    EXPECT_FALSE (image.isValid());
    EXPECT_TRUE (headerIsAllZero (image.getHeader()));

    auto exactFile = write (FirmwareImageBuilder().setVendorId (0x1111));
    EXPECT_TRUE (image.load (exactFile.getFullPathName()));
    EXPECT_TRUE (image.isValid());
    EXPECT_EQ (image.getPath(), exactFile.getFullPathName());
    EXPECT_EQ (image.getHeader().vendorId(), 0x1111);
    EXPECT_EQ (image.getOptions().finishWaitSeconds(), 0);
    EXPECT_TRUE (image.hasFormatVersion (0));
    EXPECT_FALSE (image.hasFormatVersion (2));
}

TEST_F (FirmwareFileTest, AnyWrongSignatureByteIsRejected)
{
    // Each pass changes one position of the signature, so a comparison that skipped any of the 7
    // bytes would accept one of these files.
    for (int i = 0; i < 7; ++i)
    {
        SCOPED_TRACE (i);

        juce::MemoryBlock magic ("VYN DFU", 7);
        static_cast<char*> (magic.getData())[i] ^= 0x20;   // e.g. "vYN DFU", "VYN\0DFU"

        FirmwareFile image;
        EXPECT_FALSE (image.load (write (FirmwareImageBuilder().setMagic (magic)).getFullPathName()));
        EXPECT_TRUE (headerIsAllZero (image.getHeader()));
        EXPECT_FALSE (image.hasFormatVersion (0));
    }
}

TEST_F (FirmwareFileTest, TheOptionsBlockCountsOnlyWhenWhole256BytesAreInTheFile)
{
    // Each image is a valid format-2 image whose options block says 15 seconds; only a
    // block of exactly 256 bytes that lies inside the file gives that wait.
    auto image15 = [] { return FirmwareImageBuilder().setFormatVersion (2).setOptions (15); };

    // The expected length is kept apart from the expected wait because the header reports the
    // stored number even when the block it describes is refused: a length of 255 reads back as 255
    // while the wait is 0.
    struct Case { juce::String what; FirmwareImageBuilder builder; int expectedWait; int32_t expectedOptionsLength; };
    std::vector<Case> cases;

    for (int32_t length : { 256, 255, 257, 0, -256 })
        cases.push_back ({ "options length " + juce::String (length), image15().overrideOptionsLength (length),
                           length == 256 ? 15 : 0, length });

    // The file is 956 + 256 = 1212 bytes long. Offset 957 makes the block end at 1213, one byte
    // too far; 1212 starts right at the end; and INT32_MAX would overflow a 32-bit sum of offset
    // and length.
    for (int32_t offset : { -1, INT32_MIN, 956 + 256 - 255, 956 + 256, INT32_MAX })
        cases.push_back ({ "options offset " + juce::String (offset), image15().overrideOptionsOffset (offset), 0, 256 });

    // Only the first 572 bytes of a file shorter than a format-2 header are taken.
    cases.push_back ({ "file of 900 bytes", image15().truncateTo (900), 0, 0 });

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        FirmwareFile image;
        ASSERT_TRUE (image.load (write (c.builder).getFullPathName()));
        EXPECT_EQ (image.getOptions().finishWaitSeconds(), c.expectedWait);
        EXPECT_EQ (image.getHeader().optionsLength(), c.expectedOptionsLength);
        EXPECT_TRUE (image.hasFormatVersion (2));
    }
}

TEST_F (FirmwareFileTest, FormatByteIsASigned8BitNumber)
{
    // Every image carries a full options block; only format 2 may use it.
    struct Case { uint8_t formatByte; bool atLeast2; int wait; };

    for (auto c : { Case { 0x82, false, 0 }, Case { 0xff, false, 0 }, Case { 3, true, 0 },
                    Case { 0x7f, true, 0 }, Case { 2, true, 15 }, Case { 1, false, 0 } })
    {
        SCOPED_TRACE ((int) c.formatByte);

        FirmwareFile image;
        ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setFormatVersion (c.formatByte).setOptions (15))
                                    .getFullPathName()));
        EXPECT_EQ (image.hasFormatVersion (2), c.atLeast2);
        EXPECT_EQ (image.getOptions().finishWaitSeconds(), c.wait);
        EXPECT_EQ (image.getHeader().formatVersion(), (int8_t) c.formatByte);

        // A format other than 2 keeps the 572-byte header: nothing past it is taken.
        if (c.formatByte != 2)
        {
            EXPECT_EQ (image.getHeader().optionsLength(), 0);
        }
    }

    FirmwareFile negative;
    ASSERT_TRUE (negative.load (write (FirmwareImageBuilder().setFormatVersion (0x82)).getFullPathName()));
    // Checks both sides of the limit below zero: -126 is at least -126 but not at least -125.
    EXPECT_TRUE (negative.hasFormatVersion (-126));
    EXPECT_FALSE (negative.hasFormatVersion (-125));
}

TEST_F (FirmwareFileTest, DescriptionPicksTheSectionOfTheCurrentLanguage)
{
    // shown is the expected notes part only; the product and version lines are cut off by
    // notesOf().
    struct Case { const char* language; const char* notes; const char* shown; };

    // A section counts only when the opening tag is followed by its closing tag, in the exact case
    // of the language key. If there is no such section, the notes are shown whole, tags included,
    // as in "[/en]x[en]y". If there are several, the first one wins, and text around it is
    // dropped. An empty section gives empty notes and does not fall back to the whole text.
    const Case cases[] =
    {
        { englishTable,           "[en]Fixes.[/en][zh-CN]修复。[/zh-CN]",  "Fixes." },
        { simplifiedChineseTable, "[en]Fixes.[/en][zh-CN]修复。[/zh-CN]",  "修复。" },
        { englishTable,           "Plain notes\nsecond line",              "Plain notes\nsecond line" },
        { englishTable,           "before[/en]after",                      "before[/en]after" },
        { simplifiedChineseTable, "[en]Fixes.[/en]",                       "[en]Fixes.[/en]" },
        { englishTable,           "[/en]x[en]y",                           "[/en]x[en]y" },
        { englishTable,           "[EN]upper[/EN]",                        "[EN]upper[/EN]" },
        { englishTable,           "intro [en]one[/en] mid [en]two[/en]",   "one" },
        { englishTable,           "[en][/en]",                             "" },
        { englishTable,           "",                                      "" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String::fromUTF8 (c.notes));
        // Has to come before load(), which builds the description with the table installed at that
        // moment.
        installLanguage (c.language);

        FirmwareFile image;
        ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setProductName ("P-1").setVersionText ("1.2.0")
                                            .setNotesText (juce::String::fromUTF8 (c.notes))).getFullPathName()));
        EXPECT_EQ (notesOf (image.getDescription()), juce::String::fromUTF8 (c.shown));
    }
}

TEST_F (FirmwareFileTest, DescriptionHasProductVersionBlankLineAndNotes)
{
    FirmwareFile image;
    ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setProductName ("P-1").setVersionText ("1.2.0")
                                        .setNotesText (juce::String::fromUTF8 ("[en]Fixes.[/en][zh-CN]修复。[/zh-CN]")))
                                .getFullPathName()));
    EXPECT_EQ (image.getDescription(), "Product: P-1\nVersion: 1.2.0\n\nFixes.");

    // Keys missing from the table show as themselves.
    juce::LocalisedStrings::setCurrentMappings (nullptr);
    // Without a table, "langKey" also translates to itself. No section has that name, so the notes
    // appear whole with both languages and their tags.
    ASSERT_TRUE (image.parse());
    EXPECT_EQ (image.getDescription(), "Product:P-1\nVersion:1.2.0\n\n[en]Fixes.[/en][zh-CN]" + juce::String::fromUTF8 ("修复。") + "[/zh-CN]");
}

TEST_F (FirmwareFileTest, ReParsingAfterALanguageChangeShowsTheNewSection)
{
    FirmwareFile image;
    ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setProductName ("P-1").setVersionText ("1.2.0")
                                        .setNotesText (juce::String::fromUTF8 ("[en]Fixes.[/en][zh-CN]修复。[/zh-CN]")))
                                .getFullPathName()));
    ASSERT_EQ (notesOf (image.getDescription()), "Fixes.");

    installLanguage (simplifiedChineseTable);
    // The file has not changed; parse() alone is enough to rebuild the description in the new
    // language, without another load().
    EXPECT_TRUE (image.parse());
    EXPECT_TRUE (image.isValid());
    EXPECT_EQ (image.getDescription(), juce::String::fromUTF8 ("产品：P-1\n版本：1.2.0\n\n修复。"));
}

TEST_F (FirmwareFileTest, NotesAreDecodedInEveryEncoding)
{
    // Covers sequences of two, three and four bytes in UTF-8. The last character lies above
    // U+FFFF, so in UTF-16 it also needs a surrogate pair.
    const auto text = juce::String::fromUTF8 ("Caf\xc3\xa9 \xe4\xbf\xae\xe5\xa4\x8d \xf0\x9f\x98\x80");   // Café 修复 😀

    struct Case { const char* name; juce::MemoryBlock notes; juce::String shown; };

    auto utf16 = [] (const juce::String& s, bool le) { return FirmwareImageBuilder().setNotesUtf16 (s, le); };
    // Gets the encoded notes by building a whole image and keeping what follows the notes
    // position. This works only because the builder has no payload, so the notes run to the end of
    // the image.
    auto notesBytes = [] (FirmwareImageBuilder b)
    {
        auto all = b.build();
        return juce::MemoryBlock (static_cast<const char*> (all.getData()) + b.getNotesPosition(),
                                  all.getSize() - (size_t) b.getNotesPosition());
    };

    juce::MemoryBlock utf8WithBom = bytesOf ({ 0xef, 0xbb, 0xbf });
    utf8WithBom.append (text.toRawUTF8(), text.getNumBytesAsUTF8());

    juce::MemoryBlock utf16WithNul = notesBytes (utf16 ("ab", true));
    // Adds a 16-bit NUL, then "cd" as one more unit and a stray byte. None of it may show, since
    // the text ends at the first NUL unit.
    utf16WithNul.append ("\0\0cd\0", 5);

    // Notes that are not valid UTF-8 as a whole are taken as 8-bit text, where each byte becomes
    // the character with the same number: the cut sequence "a", 0xe4, 0xbf gives "aä¿". A lone
    // UTF-16 surrogate such as 0xd800 becomes U+FFFD and decoding goes on with the "x" after it.
    // An odd byte at the end of UTF-16 notes is dropped.
    const std::vector<Case> cases
    {
        { "UTF-16LE",               notesBytes (utf16 (text, true)),                 text },
        { "UTF-16BE",               notesBytes (utf16 (text, false)),                text },
        { "UTF-16 ends at NUL",     utf16WithNul,                                    "ab" },
        { "UTF-16 odd byte",        bytesOf ({ 0xff, 0xfe, 'h', 0, 'i', 0, 'x' }),   "hi" },
        { "UTF-16 lone surrogate",  bytesOf ({ 0xff, 0xfe, 0x00, 0xd8, 'x', 0 }),    juce::String::fromUTF8 ("\xef\xbf\xbdx") },
        { "UTF-8 with BOM",         utf8WithBom,                                     text },
        { "UTF-8",                  juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()), text },
        { "UTF-8 ends at NUL",      bytesOf ("ab\0cd", 5),                           "ab" },
        { "8-bit",                  bytesOf ("Caf\xe9 \xff", 6),                     juce::String::fromUTF8 ("Caf\xc3\xa9 \xc3\xbf") },
        { "overlong is not UTF-8",  bytesOf ("\xc0\xaf", 2),                         juce::String::fromUTF8 ("\xc3\x80\xc2\xaf") },
        { "cut sequence is 8-bit",  bytesOf ("a\xe4\xbf", 3),                        juce::String::fromUTF8 ("a\xc3\xa4\xc2\xbf") },
        { "8-bit ends at NUL",      bytesOf ("\xe9\0\xe9", 3),                       juce::String::fromUTF8 ("\xc3\xa9") },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        FirmwareFile image;
        ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setNotes (c.notes)).getFullPathName()));
        EXPECT_EQ (notesOf (image.getDescription()), c.shown);
    }
}

TEST_F (FirmwareFileTest, LongNotesAreReadUpToTheirEndAndShownUpToTheirCap)
{
    // Longer than any single read, to cover notes that span several, and than what is shown.
    const auto longText = juce::String::repeatedString ("abcdefghi\n", 20000);   // 200,000 characters
    const auto shown = OutsideText::capped (longText, FirmwareFile::maxNotesShownBytes);
    // The expected text comes from the program's own capping function, so its ending is checked
    // here against a number worked out separately: 200000 - 65536 = 134464 more bytes.
    ASSERT_TRUE (shown.endsWith (juce::String::fromUTF8 (" \xe2\x80\xa6 (") + juce::String (200000 - 65536) + " more bytes)"));

    // The same text takes two bytes per character here, yet the expected result is the same. The
    // cap and the count of remaining bytes therefore apply to the decoded text and not to the
    // bytes stored in the file.
    juce::MemoryBlock utf16Notes = [&]
    {
        FirmwareImageBuilder b;
        b.setNotesUtf16 (longText, true);
        const auto all = b.build();
        juce::MemoryBlock n (static_cast<const char*> (all.getData()) + b.getNotesPosition(),
                             all.getSize() - (size_t) b.getNotesPosition());
        n.append ("\0\0zz", 4);   // terminator, then bytes that are not shown
        return n;
    }();

    FirmwareImageBuilder utf8;
    utf8.setNotesText (longText);

    FirmwareImageBuilder utf8Claiming;
    // Claims far more notes than the file holds. Reading has to stop where the file ends, and the
    // count of remaining bytes has to come from the text found, not from the claimed length.
    utf8Claiming.setNotesText (longText).overrideNotesLength (INT32_MAX);

    FirmwareImageBuilder utf16;
    // Here the 16-bit NUL ends the notes, before the file does, so the "zz" after it must be
    // neither shown nor counted.
    utf16.setNotes (utf16Notes).overrideNotesLength (INT32_MAX);

    for (auto* c : { &utf8, &utf8Claiming, &utf16 })
    {
        FirmwareFile image;
        ASSERT_TRUE (image.load (write (*c).getFullPathName()));
        EXPECT_EQ (notesOf (image.getDescription()), shown);
    }
}

TEST_F (FirmwareFileTest, NotesFarPastTheirCapAreReadOnlyToItAndTheRestIsCounted)
{
    // 8 MiB of notes without an end: 1 MiB is read, 64 KiB shown, and the rest counted.
    constexpr size_t size = 8 * 1024 * 1024;
    // The block holds no NUL, so nothing in the text itself ends the notes before the read limit.
    juce::MemoryBlock notes (size);
    notes.fillWith ('n');

    FirmwareFile image;
    ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setNotes (notes)).getFullPathName()));
    // Since reading stops before the notes end, the rest can only be counted from the length in
    // the header. With a length of 8388608, the note has to say 8388608 - 65536 = 8323072 more
    // bytes.
    const auto total = (juce::uint64) image.getHeader().notesLength();
    ASSERT_GE (total, (juce::uint64) size);

    EXPECT_EQ (notesOf (image.getDescription()),
               juce::String::repeatedString ("n", (int) FirmwareFile::maxNotesShownBytes)
                   + OutsideText::moreBytesNote (total - FirmwareFile::maxNotesShownBytes));
}

TEST_F (FirmwareFileTest, DeviceFilterUsesDefaultIdsForZero)
{
    struct Case { uint16_t vendor, product, wantVendor, wantProduct; };

    // The two ids are replaced independently of each other, so an image with only one of them set
    // keeps that one and gets the default for the other. The plain getters still give the stored
    // 0.
    for (auto c : { Case { 0, 0, 0x9527, 0xC157 }, Case { 0x0483, 0, 0x0483, 0xC157 },
                    Case { 0, 0x5550, 0x9527, 0x5550 }, Case { 0xfedc, 0x8001, 0xfedc, 0x8001 } })
    {
        SCOPED_TRACE (c.vendor);

        FirmwareFile image;
        ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setVendorId (c.vendor).setProductId (c.product))
                                    .getFullPathName()));
        EXPECT_EQ (image.getHeader().vendorId(), c.vendor);
        EXPECT_EQ (image.getHeader().productId(), c.product);
        EXPECT_EQ (image.getHeader().effectiveVendorId(), c.wantVendor);
        EXPECT_EQ (image.getHeader().effectiveProductId(), c.wantProduct);
    }
}

TEST_F (FirmwareFileTest, TextFieldsAreEightBitAndMayFillTheirField)
{
    // Fills the whole 256-byte field so that no NUL ends it; reading must stop at the field's size
    // and not run on into the next one. The last byte, 0xe9, shows that the final position is
    // kept, and that it is read as 8-bit text, because alone it is not valid UTF-8.
    juce::MemoryBlock name (256);
    name.fillWith ('A');
    static_cast<uint8_t*> (name.getData())[255] = 0xe9;

    FirmwareFile image;
    ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setProductNameBytes (name)
                                        .setManufacturerName (juce::String::fromUTF8 ("M\xc3\xbcller"))
                                        .setVersionText ("12345678901234567890")).getFullPathName()));

    const auto product = image.getHeader().productName();
    EXPECT_EQ (product.length(), 256);
    EXPECT_EQ (product.getLastCharacter(), (juce::juce_wchar) 0xe9);
    EXPECT_EQ (product.substring (0, 255), juce::String::repeatedString ("A", 255));
    EXPECT_EQ (image.getHeader().manufacturerName(), juce::String::fromUTF8 ("M\xc3\xbcller"));
    EXPECT_EQ (image.getHeader().versionText(), "12345678901234567890");   // all 20 bytes, no NUL
    EXPECT_TRUE (image.getDescription().startsWith ("Product: " + product + "\nVersion: 12345678901234567890\n"));
}

TEST_F (FirmwareFileTest, SeekToAndReadGiveThePayloadOrTheFileStart)
{
    juce::MemoryBlock payload (1500);

    // Since 7 is odd, the pattern repeats only after 256 bytes, and blocks of 540 do not line up
    // with that. A block read twice or from a shifted position would therefore not match.
    for (size_t i = 0; i < payload.getSize(); ++i)
        payload[i] = (char) (i * 7);

    FirmwareFile image;
    ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setNotesText ("notes").setPayload (payload)).getFullPathName()));

    juce::MemoryBlock got (1500);
    // Three requests of 540 cover 1500 bytes as 540 + 540 + 420. Reads carry on from where the
    // last one stopped, and the short third count is the sign that the payload is used up.
    EXPECT_EQ (image.seekTo (1), 0);
    EXPECT_EQ (image.read (got.getData(), 540), 540);
    EXPECT_EQ (image.read (static_cast<char*> (got.getData()) + 540, 540), 540);
    EXPECT_EQ (image.read (static_cast<char*> (got.getData()) + 1080, 540), 420);
    EXPECT_EQ (got, payload);
    EXPECT_EQ (image.read (got.getData(), 540), 0);

    // Only 1 selects the payload; these other values go to the start of the file, where the
    // signature is.
    for (int where : { 0, 2, -1 })
    {
        char start[7] = {};
        EXPECT_EQ (image.seekTo (where), 0);
        EXPECT_EQ (image.read (start, 7), 7);
        EXPECT_EQ (0, std::memcmp (start, "VYN DFU", 7));
    }

    // The position is now 7, with bytes left to read, so these zeros come from the arguments and
    // not from the end of the file.
    EXPECT_EQ (image.read (got.getData(), 0), 0);
    EXPECT_EQ (image.read (got.getData(), -5), 0);
    EXPECT_EQ (image.read (nullptr, 10), 0);
}

//==============================================================================
TEST_F (FirmwareFileTest, NotesOutsideTheFileGiveNoNotesButTheImageLoads)
{
    // length and offset replace what the header says about the notes; the ten bytes of notes in
    // the file stay where they are.
    struct Case { const char* name; int32_t length; int32_t offset; const char* shown; };

    // The notes "0123456789" sit at the end of the file, after the 572-byte header.
    const Case cases[] =
    {
        { "as written",               10,          572,           "0123456789" },
        { "negative length",          -1,          572,           "" },
        { "most negative length",     INT32_MIN,   572,           "" },
        { "huge length",              INT32_MAX,   572,           "0123456789" },
        { "longer than the file",     20,          572,           "0123456789" },
        { "cut by the file end",      10,          577,           "56789" },
        { "negative offset",          10,          -5,            "" },
        { "most negative offset",     10,          INT32_MIN,     "" },
        { "offset at the end",        10,          582,           "" },
        { "offset beyond the end",    10,          INT32_MAX,     "" },
        { "zero length",              0,           572,           "" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        FirmwareFile image;
        ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setProductName ("P").setVersionText ("V")
                                            .setNotesText ("0123456789")
                                            .overrideNotesLength (c.length).overrideNotesOffset (c.offset))
                                    .getFullPathName()));
        EXPECT_EQ (image.getDescription(), juce::String ("Product: P\nVersion: V\n\n") + c.shown);
    }
}

TEST_F (FirmwareFileTest, PayloadOutsideTheFileReadsAsEmpty)
{
    juce::MemoryBlock payload (540);
    payload.fillWith (0x5a);

    // The file ends at 572 + 540 = 1112, so 1113 is the first offset past the end.
    for (int32_t offset : { -1, INT32_MIN, 572 + 540 + 1, INT32_MAX })
    {
        SCOPED_TRACE (offset);

        FirmwareFile image;
        ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setPayload (payload).overridePayloadOffset (offset))
                                    .getFullPathName()));

        char buffer[540];
        // seekTo() gives 0 here as well, so a payload that cannot be reached shows only as a read
        // of 0 bytes.
        EXPECT_EQ (image.seekTo (1), 0);
        EXPECT_EQ (image.read (buffer, sizeof (buffer)), 0);
    }

    // A length beyond the file reads only what is there.
    FirmwareFile image;
    ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setPayload (payload).overridePayloadLength (0xffffffffu))
                                .getFullPathName()));
    char buffer[1080];
    image.seekTo (1);
    // Asks for twice the payload: the read is limited by the end of the file, while the header
    // goes on reporting the length as stored.
    EXPECT_EQ (image.read (buffer, sizeof (buffer)), 540);
    EXPECT_EQ (image.getHeader().payloadLength(), 0xffffffffu);
}

TEST_F (FirmwareFileTest, WhatIsNotARegularFileIsRefusedAndChangesNothing)
{
    FirmwareFile image;
    const auto good = write (FirmwareImageBuilder().setProductName ("Good").setNotesText ("kept"));
    ASSERT_TRUE (image.load (good.getFullPathName()));
    const auto description = image.getDescription();

    const auto fifo = temp.folder.getChildFile ("pipe.bin");
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here. A load() that opened it that way would hang the test.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    const auto directory = temp.folder.getChildFile ("folder.bin");
    ASSERT_TRUE (directory.createDirectory());

    // Besides things that are not regular files, the list has an empty path and a bare file name:
    // "Good" exists in the temporary folder, but a path that is not absolute is refused.
    for (auto path : { directory.getFullPathName(), temp.folder.getChildFile ("missing.bin").getFullPathName(),
                       fifo.getFullPathName(), juce::String ("/dev/zero"), juce::String(),
                       juce::String (good.getFileName()) })
    {
        SCOPED_TRACE (path);

        EXPECT_FALSE (image.load (path));
        // isValid() turns false although path, description and header still belong to the earlier
        // image. Code that uses the object must ask isValid() and not go by a filled header.
        EXPECT_FALSE (image.isValid());
        EXPECT_EQ (image.getPath(), good.getFullPathName());
        EXPECT_EQ (image.getDescription(), description);
        EXPECT_EQ (image.getHeader().productName(), "Good");
    }
}

TEST_F (FirmwareFileTest, ARejectedFileZerosTheHeaderButKeepsTheLastDescription)
{
    FirmwareFile image;
    ASSERT_TRUE (image.load (write (FirmwareImageBuilder().setProductName ("Good").setNotesText ("kept")).getFullPathName()));
    const auto description = image.getDescription();

    const auto bad = write (FirmwareImageBuilder().setMagic ("XYN DFU"));
    EXPECT_FALSE (image.load (bad.getFullPathName()));
    // In contrast to a path that is not a regular file, this one could be opened and read, so the
    // object has moved on to it: the path is the new one and the header is cleared. Only the
    // description is left from the image before.
    EXPECT_EQ (image.getPath(), bad.getFullPathName());
    EXPECT_TRUE (headerIsAllZero (image.getHeader()));
    EXPECT_EQ (image.getDescription(), description);
    EXPECT_EQ (image.getOptions().finishWaitSeconds(), 0);
}

TEST_F (FirmwareFileTest, AFileThatShrinksAfterLoadingIsReadOnlyAsFarAsItGoes)
{
    juce::MemoryBlock payload (1080);
    payload.fillWith (0x11);

    FirmwareFile image;
    const auto file = write (FirmwareImageBuilder().setFormatVersion (2).setOptions (3).setPayload (payload));
    ASSERT_TRUE (image.load (file.getFullPathName()));
    ASSERT_EQ (image.getOptions().finishWaitSeconds(), 3);

    const auto payloadAt = (int64_t) image.getHeader().payloadOffset();
    // Leaves 100 of the 1080 payload bytes while the loaded header still promises them all, so the
    // read has to follow the file and not the header.
    std::filesystem::resize_file (file.getFullPathName().toStdString(), (std::uintmax_t) payloadAt + 100);

    char buffer[540];
    image.seekTo (1);
    EXPECT_EQ (image.read (buffer, sizeof (buffer)), 100);
    EXPECT_EQ (image.read (buffer, sizeof (buffer)), 0);

    // Cut into the options block: it no longer counts.
    std::filesystem::resize_file (file.getFullPathName().toStdString(), 1000);
    // The options block lies at 956 to 1212 and the file now ends at 1000, so the wait drops from
    // 3 to 0. The 956-byte header is still complete, which is why parse() succeeds. The payload
    // would start at 1212, past the end, and so reads as empty.
    EXPECT_TRUE (image.parse());
    EXPECT_EQ (image.getOptions().finishWaitSeconds(), 0);
    image.seekTo (1);
    EXPECT_EQ (image.read (buffer, sizeof (buffer)), 0);

    // Cut into the header: parse fails and the header is cleared.
    std::filesystem::resize_file (file.getFullPathName().toStdString(), 100);
    EXPECT_FALSE (image.parse());
    EXPECT_TRUE (headerIsAllZero (image.getHeader()));
    EXPECT_FALSE (image.isValid());               // a cleared header must not pass for an image
    EXPECT_FALSE (image.hasFormatVersion (0));
    // The stream stays open on what is left; the cleared header places the payload at 0.
    EXPECT_EQ (image.seekTo (1), 0);
    EXPECT_EQ (image.read (buffer, sizeof (buffer)), 100);
    EXPECT_EQ (juce::String (buffer, 7), "VYN DFU");

    // Gone altogether.
    ASSERT_TRUE (file.deleteFile());
    // On this platform a deleted file stays readable through a handle that is still open. The
    // failed parse() and the empty read show that the object does not go on using the old one.
    EXPECT_FALSE (image.parse());
    EXPECT_EQ (image.read (buffer, sizeof (buffer)), 0);
}

TEST_F (FirmwareFileTest, AnUnreadableFileIsRejected)
{
    // A regular file whose reads fail for every user, root included.
    FirmwareFile image;
    EXPECT_FALSE (image.load ("/proc/self/mem"));
    EXPECT_EQ (image.getPath(), "/proc/self/mem");
    EXPECT_TRUE (headerIsAllZero (image.getHeader()));

    // A valid image without read permission. Root is not bound by permissions, so as root
    // the check runs in a child that has become an ordinary user.
    const auto file = write (FirmwareImageBuilder());
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0), 0);
    // The child must be able to enter the folder. Otherwise the file would be out of reach because
    // of the folder, and the test would pass without ever meeting the file's own permissions.
    ASSERT_EQ (::chmod (temp.folder.getFullPathName().toRawUTF8(), 0755), 0);

    const auto path = file.getFullPathName();
    // The result has to be a plain number because it may come back as the exit code of a child
    // process: 0 for a pass, 1 and 2 as explained in the failure message below.
    auto check = [path]
    {
        if (::access (path.toRawUTF8(), R_OK) == 0)
            return 2;                               // the permission would not bind: no test

        FirmwareFile unreadable;
        return ! unreadable.load (path) && headerIsAllZero (unreadable.getHeader()) ? 0 : 1;
    };

    EXPECT_EQ (::geteuid() == 0 ? runAsUnprivilegedUser (check) : check(), 0)
        << "1: the unreadable file loaded, 2: it was readable after all, 98: no unprivileged user";
}

//==============================================================================
namespace
{
    /** A stream that hands out at most a few bytes per read, as a network or FUSE file
        system may, and can report an error after a number of bytes.
    */
    class TrickleStream  : public juce::InputStream
    {
    public:
        // The stream keeps its own bytes, so a temporary can be passed in. failAfter is the
        // position at which reads begin to fail; the default of -1 means they do not fail.
        TrickleStream (juce::MemoryBlock data, int chunk, int failAfter = -1)
            : bytes (std::move (data)), chunkSize (chunk), errorAt (failAfter) {}

        juce::int64 getTotalLength() override           { return (juce::int64) bytes.getSize(); }
        bool isExhausted() override                      { return position >= (int) bytes.getSize(); }
        juce::int64 getPosition() override               { return position; }
        bool setPosition (juce::int64 p) override        { position = (int) p; return true; }

        int read (void* destination, int maxBytes) override
        {
            // Tested before anything is copied, so the error comes back on every further read from
            // that position and does not turn into an end of file.
            if (errorAt >= 0 && position >= errorAt)
                return -1;

            auto n = juce::jmin (maxBytes, chunkSize, (int) bytes.getSize() - position);

            // Cuts the last good read so that it ends exactly at the error. With chunks of 7 and
            // an error at 100, fourteen reads reach 98, the next gives 2 bytes and the one after
            // gives -1.
            if (errorAt >= 0)
                n = juce::jmin (n, errorAt - position);

            if (n > 0)
                std::memcpy (destination, static_cast<const char*> (bytes.getData()) + position, (size_t) n);

            position += n;
            return n;
        }

    private:
        juce::MemoryBlock bytes;
        int chunkSize, errorAt, position = 0;
    };

    juce::MemoryBlock countingBytes (int size)
    {
        juce::MemoryBlock block ((size_t) size);

        // Values run from 0 to 255 and start again, so data from a wrong place differs unless it
        // is off by a multiple of 256.
        for (int i = 0; i < size; ++i)
            block[i] = (char) (i & 0xff);

        return block;
    }
}

TEST_F (FirmwareFileTest, ReadingFullyAsksAgainAfterShortReadsUntilTheEnd)
{
    // expected is the smaller of available and asked: chunks of 7 do not divide 540, so the last
    // request has to be shortened to what is still wanted, and a stream of 300 bytes gives 300 and
    // not an error.
    struct Case { int available, chunk, asked, expected; };
    const Case cases[] = { { 1000, 7, 540, 540 }, { 1000, 1, 540, 540 }, { 300, 7, 540, 300 },
                           { 1000, 540, 540, 540 }, { 0, 7, 540, 0 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.available) + " bytes in chunks of " + juce::String (c.chunk));
        const auto data = countingBytes (c.available);
        TrickleStream stream (data, c.chunk);
        // Filled with a value that differs from the data at nearly every position, so a part that
        // was not written fails the comparison.
        std::vector<char> buffer ((size_t) c.asked, 'z');

        EXPECT_EQ (readFully (stream, buffer.data(), c.asked), c.expected);
        // With nothing read there is nothing to compare, and an empty block may have no data
        // pointer to give to memcmp.
        if (c.expected > 0)
        {
            EXPECT_EQ (std::memcmp (buffer.data(), data.getData(), (size_t) c.expected), 0);
        }
    }
}

TEST_F (FirmwareFileTest, ReadingFullyReportsAnErrorInsteadOfAShortBlock)
{
    TrickleStream stream (countingBytes (1000), 7, 100);
    char buffer[540];
    // 100 bytes arrive before the error, but the result is -1 and not 100, so a caller cannot
    // mistake a failed read for the end of the file.
    EXPECT_EQ (readFully (stream, buffer, 540), -1);
}

TEST_F (FirmwareFileTest, HoldsEveryBlockUnlessTheFileEndsBeforeTheLastOne)
{
    constexpr int block = 540;
    // payloadLength is what the header claims and bytesInFile is how much of it the file really
    // has. A payloadOffset of 0 keeps the offset the builder wrote.
    struct Case { const char* what; int payloadLength; juce::int64 bytesInFile; int payloadOffset; bool holds; };
    // Only whole blocks of the claimed length count, and the file must reach at least one byte
    // into the last of them. For 1620 that is three blocks, the last starting at 1080, so 1081
    // bytes are enough and 1080 are not. For 1000 it is a single block starting at 0; the 460
    // bytes after it may be missing. Fewer than 540 claimed bytes make no block, and the answer is
    // then false.
    const Case cases[] =
    {
        { "three whole blocks",                    1620, 1620, 0, true },
        { "one byte of the last block",            1620, 1081, 0, true },
        { "nothing of the last block",             1620, 1080, 0, false },
        { "one block of three",                    1620,  540, 0, false },
        { "a remainder that is not sent is missing", 1000, 540, 0, true },
        { "less than a block",                      539,  539, 0, false },
        { "no payload",                               0,    0, 0, false },
        { "payload offset past the end",           1080, 1080, 1 << 20, false },
        { "negative payload offset",               1080, 1080, -4, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        FirmwareImageBuilder builder;
        builder.setPayload (countingBytes (c.payloadLength));
        // Cuts the file but leaves the claimed payload length in the header, which is the mismatch
        // being tested.
        builder.truncateTo (builder.getPayloadPosition() + c.bytesInFile);

        if (c.payloadOffset != 0)
            builder.overridePayloadOffset (c.payloadOffset);

        FirmwareFile image;
        ASSERT_TRUE (image.load (write (builder).getFullPathName()));
        EXPECT_EQ (image.holdsEveryBlock (block), c.holds);
    }

    FirmwareFile notLoaded;
    EXPECT_FALSE (notLoaded.holdsEveryBlock (block));
}

TEST_F (FirmwareFileTest, TheFileIsUnchangedOnDiskUntilItIsRewrittenReplacedOrRemoved)
{
    FirmwareFile image;
    EXPECT_FALSE (image.isUnchangedOnDisk());

    const auto file = write (FirmwareImageBuilder().setPayload (countingBytes (1080)));
    ASSERT_TRUE (image.load (file.getFullPathName()));
    EXPECT_TRUE (image.isUnchangedOnDisk());

    // A later modification time alone (a rewrite with the same bytes and size) counts.
    ASSERT_TRUE (file.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (5)));
    EXPECT_FALSE (image.isUnchangedOnDisk());

    // Checking it again takes the file as it is now.
    ASSERT_TRUE (image.parse());
    EXPECT_TRUE (image.isUnchangedOnDisk());

    const auto copy = file.getSiblingFile ("copy.bin");
    ASSERT_TRUE (file.copyFileTo (copy));
    // The copy gets the same bytes, size and modification time as the file it replaces, so
    // comparing only size and time would not notice the swap.
    ASSERT_TRUE (copy.setLastModificationTime (file.getLastModificationTime()));
    ASSERT_TRUE (copy.moveFileTo (file));
    EXPECT_FALSE (image.isUnchangedOnDisk());   // another file under the same name

    // Takes the replacement as the current file, so that the last check fails because of the
    // deletion and not because of the earlier swap.
    ASSERT_TRUE (image.parse());
    ASSERT_TRUE (file.deleteFile());
    EXPECT_FALSE (image.isUnchangedOnDisk());
}
