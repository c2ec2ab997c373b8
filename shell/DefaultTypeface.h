#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/**
    Chooses the application's default sans-serif typeface so that English and both
    Chinese scripts show.

    JUCE on Linux does no per-character font fallback, skips .ttc files when it scans
    the font folders, and draws nothing for a typeface name it cannot find. So the font
    is looked up through fontconfig, which knows every font the system (or the user's
    configuration) offers and which languages each covers, and it is drawn straight from
    its file.
*/
class DefaultTypeface
{
public:
    /** What installOn chose. */
    enum class Choice
    {
        simSun,         /**< SimSun */
        fromFile,       /**< another font that covers Chinese of both scripts */
        unchanged       /**< nothing suitable was found; JUCE's own default stays */
    };

    /** The typeface the application prefers where the system has it. */
    static constexpr const char* preferredName = "SimSun";

    /** One face of a font file. */
    struct FontFace
    {
        FontFace() = default;
        FontFace (const juce::File& f, int index = 0, const juce::String& name = {})
            : file (f), faceIndex (index), family (name) {}

        juce::File file;
        int faceIndex = 0;
        juce::String family;
    };

    /** The faces the application draws with: the Chinese ones, in order of preference, and a
        Latin one for the characters it has (an empty file when there is none).
    */
    struct Fonts
    {
        juce::Array<FontFace> chinese;
        FontFace latin;
    };

    /** Makes the first usable face of lookUpChineseFonts() the default sans-serif typeface
        of the given look-and-feel, drawing what lookUpLatinFont() has from that.

        JUCE resolves default fonts through the process-wide default look-and-feel, so the
        application calls this on that one, on the message thread, before it draws text.
        Returns what was chosen.
    */
    static Choice installOn (juce::LookAndFeel& lookAndFeel);

    /** As installOn, with the candidates given; the first usable one is taken. Every
        character comes from it.
    */
    static Choice installOn (juce::LookAndFeel& lookAndFeel, const juce::Array<FontFace>& candidates);

    /** As installOn, with the faces given: the first usable Chinese one, drawing the
        characters below the CJK blocks that the Latin face has from that face
        (FontFileTypeface::useLatinFace).
    */
    static Choice installOn (juce::LookAndFeel& lookAndFeel, const Fonts& fonts);

    /** lookUpChineseFonts() and lookUpLatinFont(), with one opening of fontconfig. Any
        thread, but not two at a time.
    */
    static Fonts lookUpFonts();

    /** The regular face of a sans-serif font for English that covers no Chinese, in order of
        preference DejaVu Sans, Liberation Sans, Noto Sans, then any other by family name;
        an empty file when fontconfig knows none. Any thread, but not two at a time.
    */
    static FontFace lookUpLatinFont();

    /** The faces that fontconfig says cover both Simplified (zh-cn) and Traditional (zh-tw)
        Chinese, in order of preference: SimSun, WenQuanYi Micro Hei, WenQuanYi Zen Hei,
        Droid Sans Fallback, Noto Sans CJK, then any other by family name; regular styles
        before others. Empty when fontconfig knows none.

        fontconfig is opened for the lookup and let go afterwards, configuration and library,
        as the program asks it nothing else. Any thread, but not two at a time.
    */
    static juce::Array<FontFace> lookUpChineseFonts();

    /** True if fontconfig knows a font of this family name; fontconfig is let go afterwards. */
    static bool isInstalled (const juce::String& familyName);

    /** Opens the face from its file, or returns null if the file cannot be read, is no
        font, or lacks Chinese characters of either script.
    */
    static juce::Typeface::Ptr loadChineseTypeface (const juce::File& fontFile, int faceIndex = 0);

    /** True if the typeface draws these Chinese characters (simplified and traditional)
        as distinct shapes rather than one placeholder.
    */
    static bool coversChinese (const juce::Typeface::Ptr& typeface);

private:
    DefaultTypeface() = delete;
};
