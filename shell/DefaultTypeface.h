#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/**
    Chooses the application's default sans-serif typeface so that English and both
    Chinese scripts show.

    JUCE on Linux does no per-character font fallback, skips .ttc files when it scans
    the font folders, and draws nothing for a typeface name it cannot find. So SimSun
    is used by name only where JUCE can find it; otherwise a Chinese-capable font is
    loaded from its file and installed as the typeface itself.
*/
class DefaultTypeface
{
public:
    /** What installOn chose. */
    enum class Choice
    {
        simSun,         /**< the system's SimSun, by name */
        fromFile,       /**< a Chinese-capable font loaded from one of fallbackFontFiles() */
        unchanged       /**< nothing suitable was found; JUCE's own default stays */
    };

    /** The typeface the application prefers where the system has it. */
    static constexpr const char* preferredName = "SimSun";

    /** Makes SimSun, or else the first usable file of fallbackFontFiles(), the default
        sans-serif typeface of the given look-and-feel.

        JUCE resolves default fonts through the process-wide default look-and-feel, so the
        application calls this on that one, on the message thread, before it draws text.
        Returns what was chosen.
    */
    static Choice installOn (juce::LookAndFeel& lookAndFeel);

    /** As installOn, with the fallback files given; the first usable one is taken. */
    static Choice installOn (juce::LookAndFeel& lookAndFeel, const juce::Array<juce::File>& fallbackFiles);

    /** True if JUCE finds a typeface of this family name on this system. */
    static bool isInstalled (const juce::String& typefaceName);

    /** The font files tried, in order, when SimSun is missing: WenQuanYi Micro Hei
        (Debian package fonts-wqy-microhei) first, then other common Chinese fonts.
    */
    static juce::Array<juce::File> fallbackFontFiles();

    /** Loads the first face of the font file, or returns null if the file cannot be read,
        is no font, or lacks Chinese characters of either script.
    */
    static juce::Typeface::Ptr loadChineseTypeface (const juce::File& fontFile);

    /** True if the typeface draws these Chinese characters (simplified and traditional)
        as distinct shapes rather than one placeholder.
    */
    static bool coversChinese (const juce::Typeface::Ptr& typeface);

private:
    DefaultTypeface() = delete;
};
