// The default typeface must draw English and both Chinese scripts.

#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "tests/shell/LooksTestHelpers.h"
#include "shell/DefaultTypeface.h"

#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <string>

using looks_test::countInkedPixels;
using looks_test::samePixels;

namespace
{
    /** The text drawn in JUCE's default sans-serif font, black on transparent. */
    juce::Image drawDefaultFont (const juce::String& text)
    {
        juce::Image image (juce::Image::ARGB, 120, 40, true);
        juce::Graphics g (image);
        g.setColour (juce::Colours::black);
        g.setFont (juce::Font (28.0f));
        g.drawText (text, image.getBounds(), juce::Justification::centredLeft, false);
        return image;
    }

    juce::String utf8 (const char* text)     { return juce::String (juce::CharPointer_UTF8 (text)); }
}

TEST (DefaultTypeface, ChineseOfBothScriptsDrawsAsDistinctGlyphs)
{
    looks_test::ScopedApplicationTypeface typeface;
    ASSERT_NE (typeface.choice, DefaultTypeface::Choice::unchanged)
        << "no Chinese font: install fonts-wqy-microhei (tools/install-deps.sh)";

    const auto zhong     = drawDefaultFont (utf8 ("\xe4\xb8\xad"));     // U+4E2D, both scripts
    const auto yuSimple  = drawDefaultFont (utf8 ("\xe8\xaf\xad"));     // U+8BED, simplified
    const auto yuTrad    = drawDefaultFont (utf8 ("\xe8\xaa\x9e"));     // U+8A9E, traditional
    const auto english   = drawDefaultFont ("Update");

    EXPECT_GT (countInkedPixels (zhong), 50);
    EXPECT_GT (countInkedPixels (yuSimple), 50);
    EXPECT_GT (countInkedPixels (yuTrad), 50);
    EXPECT_GT (countInkedPixels (english), 50);

    // A font without the characters would draw one placeholder (or nothing) for each.
    EXPECT_FALSE (samePixels (zhong, yuSimple));
    EXPECT_FALSE (samePixels (yuSimple, yuTrad));
    EXPECT_FALSE (samePixels (zhong, yuTrad));
}

TEST (DefaultTypeface, PrefersSimSunByNameAndOtherwiseAFontFile)
{
    juce::LookAndFeel_V4 lf;
    const auto choice = DefaultTypeface::installOn (lf);

    if (DefaultTypeface::isInstalled ("SimSun"))
    {
        EXPECT_EQ (choice, DefaultTypeface::Choice::simSun);
        EXPECT_EQ (lf.getTypefaceForFont (juce::Font (12.0f))->getName(), "SimSun");
    }
    else
    {
        EXPECT_EQ (choice, DefaultTypeface::Choice::fromFile);
        EXPECT_TRUE (DefaultTypeface::coversChinese (lf.getTypefaceForFont (juce::Font (12.0f))));
    }

    juce::Typeface::clearTypefaceCache();
}

TEST (DefaultTypeface, WithoutSimSunOrAUsableFileTheDefaultStays)
{
    if (DefaultTypeface::isInstalled ("SimSun"))
        GTEST_SKIP() << "SimSun is installed here";

    testing_helpers::TemporaryFolder temp;
    const auto notAFont = temp.folder.getChildFile ("junk.ttf");
    ASSERT_TRUE (notAFont.replaceWithText ("not a font"));

    juce::LookAndFeel_V4 lf;
    const auto before = lf.getTypefaceForFont (juce::Font (12.0f));

    EXPECT_EQ (DefaultTypeface::installOn (lf, { notAFont, temp.folder.getChildFile ("missing.ttc") }),
               DefaultTypeface::Choice::unchanged);
    EXPECT_EQ (lf.getTypefaceForFont (juce::Font (12.0f))->getName(), before->getName());
}

TEST (DefaultTypeface, LoadsOnlyFontFilesWithChinese)
{
    testing_helpers::TemporaryFolder temp;
    const auto empty = temp.folder.getChildFile ("empty.ttc");
    ASSERT_TRUE (empty.create().wasOk());

    EXPECT_EQ (DefaultTypeface::loadChineseTypeface (temp.folder.getChildFile ("missing.ttc")), nullptr);
    EXPECT_EQ (DefaultTypeface::loadChineseTypeface (empty), nullptr);
    EXPECT_EQ (DefaultTypeface::loadChineseTypeface (temp.folder), nullptr);

    // A Latin-only font is a font, but draws no Chinese.
    const juce::File latinOnly ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");

    if (latinOnly.existsAsFile())
    {
        EXPECT_EQ (DefaultTypeface::loadChineseTypeface (latinOnly), nullptr);
    }

    // The font collection of fonts-wqy-microhei, which JUCE's own font scan skips.
    const juce::File microHei ("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
    ASSERT_TRUE (microHei.existsAsFile()) << "install fonts-wqy-microhei (tools/install-deps.sh)";

    const auto typeface = DefaultTypeface::loadChineseTypeface (microHei);
    ASSERT_NE (typeface, nullptr);
    EXPECT_EQ (typeface->getName(), "WenQuanYi Micro Hei");
}

//==============================================================================
namespace
{
    const juce::File debianMicroHei ("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");

    /** Points fontconfig at a configuration that knows only one folder, while it lives. */
    struct PrivateFontConfiguration
    {
        explicit PrivateFontConfiguration (const juce::File& fontFolder)
        {
            const auto config = temp.folder.getChildFile ("fonts.conf");
            config.replaceWithText ("<?xml version=\"1.0\"?>\n<fontconfig>\n"
                                    "  <dir>" + fontFolder.getFullPathName() + "</dir>\n"
                                    "  <cachedir>" + temp.folder.getChildFile ("cache").getFullPathName() + "</cachedir>\n"
                                    "</fontconfig>\n");

            if (auto* previous = std::getenv ("FONTCONFIG_FILE"))
                previousFile = previous;

            setenv ("FONTCONFIG_FILE", config.getFullPathName().toRawUTF8(), 1);
            FcInitReinitialize();
        }

        ~PrivateFontConfiguration()
        {
            if (previousFile.empty())
                unsetenv ("FONTCONFIG_FILE");
            else
                setenv ("FONTCONFIG_FILE", previousFile.c_str(), 1);

            FcInitReinitialize();
        }

        testing_helpers::TemporaryFolder temp;
        std::string previousFile;
    };

    /** True if this process holds the file open, i.e. reads glyphs from it as it draws. */
    bool isHeldOpen (const juce::File& file)
    {
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/fd"), false, "*",
                                                                 juce::File::findFilesAndDirectories))
            if (entry.getFile().getLinkedTarget() == file)
                return true;

        return false;
    }
}

TEST (DefaultTypeface, FindsTheChineseFontWhereverFontconfigKnowsIt)
{
    ASSERT_TRUE (debianMicroHei.existsAsFile()) << "install fonts-wqy-microhei (tools/install-deps.sh)";

    // A copy under a name and in a folder that only the private configuration knows.
    testing_helpers::TemporaryFolder fonts;
    const auto privateCopy = fonts.folder.getChildFile ("private-cjk.ttc");
    ASSERT_TRUE (debianMicroHei.copyFileTo (privateCopy));
    PrivateFontConfiguration configuration (fonts.folder);

    const auto found = DefaultTypeface::lookUpChineseFonts();
    ASSERT_EQ (found.size(), 2);

    // Both faces of the collection; the preferred family before the one not on the list.
    EXPECT_EQ (found[0].file, privateCopy);
    EXPECT_EQ (found[0].faceIndex, 0);
    EXPECT_EQ (found[0].family, "WenQuanYi Micro Hei");
    EXPECT_EQ (found[1].file, privateCopy);
    EXPECT_EQ (found[1].faceIndex, 1);
    EXPECT_EQ (found[1].family, "WenQuanYi Micro Hei Mono");

    juce::LookAndFeel_V4 lf;
    EXPECT_EQ (DefaultTypeface::installOn (lf), DefaultTypeface::Choice::fromFile);
    auto typeface = lf.getTypefaceForFont (juce::Font (12.0f));
    EXPECT_TRUE (DefaultTypeface::coversChinese (typeface));
    EXPECT_EQ (typeface->getName(), "WenQuanYi Micro Hei");

    // Drawn from the private copy itself, read from the file rather than copied into memory.
    EXPECT_TRUE (isHeldOpen (privateCopy));
    typeface = nullptr;
    lf.setDefaultSansSerifTypeface (nullptr);
    juce::Typeface::clearTypefaceCache();
}

TEST (DefaultTypeface, FontconfigWithoutAChineseFontLeavesTheDefault)
{
    testing_helpers::TemporaryFolder fonts;
    const juce::File latinOnly ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");

    if (latinOnly.existsAsFile())
    {
        ASSERT_TRUE (latinOnly.copyFileTo (fonts.folder.getChildFile ("latin.ttf")));
    }

    PrivateFontConfiguration configuration (fonts.folder);
    EXPECT_TRUE (DefaultTypeface::lookUpChineseFonts().isEmpty());
    EXPECT_FALSE (DefaultTypeface::isInstalled ("WenQuanYi Micro Hei"));

    juce::LookAndFeel_V4 lf;
    const auto before = lf.getTypefaceForFont (juce::Font (12.0f));
    EXPECT_EQ (DefaultTypeface::installOn (lf), DefaultTypeface::Choice::unchanged);
    EXPECT_EQ (lf.getTypefaceForFont (juce::Font (12.0f))->getName(), before->getName());
}

TEST (DefaultTypeface, EnglishPunctuationAndLettersComeFromTheLatinFace)
{
    const auto fonts = DefaultTypeface::lookUpFonts();
    ASSERT_FALSE (fonts.chinese.isEmpty()) << "no Chinese font: install fonts-wqy-microhei (tools/install-deps.sh)";
    ASSERT_NE (fonts.latin.file, juce::File()) << "no Latin font: fontconfig comes with fonts-dejavu-core";

    // Each typeface is opened afresh: the cache would hand back the one installed first.
    juce::Typeface::clearTypefaceCache();
    juce::LookAndFeel_V4 chineseOnly;
    ASSERT_EQ (DefaultTypeface::installOn (chineseOnly, fonts.chinese), DefaultTypeface::Choice::fromFile);
    juce::Typeface::clearTypefaceCache();
    juce::LookAndFeel_V4 withLatin;
    ASSERT_EQ (DefaultTypeface::installOn (withLatin, fonts), DefaultTypeface::Choice::fromFile);

    auto widthOf = [] (juce::LookAndFeel& lf, const juce::String& text)
    {
        return juce::Font (lf.getTypefaceForFont (juce::Font (20.0f))).withHeight (20.0f).getStringWidthFloat (text);
    };

    const auto step = utf8 ("3. Device found. Click \xe2\x80\x98Start Update\xe2\x80\x99 and continue.");
    const auto quotes = utf8 ("\xe2\x80\x98\xe2\x80\x99");
    const auto zhong = utf8 ("\xe4\xb8\xad");

    // A Chinese face draws the quote marks a full em wide; the Latin face, as narrow marks.
    EXPECT_GT (widthOf (chineseOnly, quotes), 1.5f * widthOf (chineseOnly, zhong));
    EXPECT_LT (widthOf (withLatin, quotes), 0.75f * widthOf (withLatin, zhong));

    // Chinese characters still come from the Chinese face, at the same width.
    EXPECT_FLOAT_EQ (widthOf (withLatin, zhong), widthOf (chineseOnly, zhong));

    // The two side by side, for a person to compare.
    juce::Image image (juce::Image::ARGB, 420, 60, true);
    {
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);
        g.setColour (juce::Colours::black);

        // As outlines: the renderer's glyph cache knows typefaces by name, and both have the
        // Chinese face's.
        auto drawLine = [&] (juce::LookAndFeel& lf, float baseline)
        {
            juce::GlyphArrangement glyphs;
            glyphs.addLineOfText (juce::Font (lf.getTypefaceForFont (juce::Font (16.0f))).withHeight (16.0f), step, 4.0f, baseline);
            juce::Path outline;
            glyphs.createPath (outline);
            g.fillPath (outline);
        };

        drawLine (chineseOnly, 22.0f);
        drawLine (withLatin, 50.0f);
    }

    const auto file = testing_helpers::artefactFolder().getChildFile ("quotes_chinese_face_then_latin_face.png");
    file.deleteFile();
    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk());
    juce::PNGImageFormat png;
    EXPECT_TRUE (png.writeImageToStream (image, out));

    juce::Typeface::clearTypefaceCache();
}
