#include "shell/DefaultTypeface.h"

#if JUCE_LINUX || JUCE_BSD
 #include <ft2build.h>
 #include FT_FREETYPE_H
#endif

namespace
{
    /** JUCE's FreeType typeface dereferences a face that FreeType could not open, and the
        first character map of a face that has none; so the data is tried here first.
    */
    bool isLoadableFont (const juce::MemoryBlock& data)
    {
       #if JUCE_LINUX || JUCE_BSD
        FT_Library library = nullptr;

        if (FT_Init_FreeType (&library) != 0)
            return false;

        FT_Face face = nullptr;
        const bool ok = FT_New_Memory_Face (library, static_cast<const FT_Byte*> (data.getData()),
                                            (FT_Long) data.getSize(), 0, &face) == 0
                        && face->num_charmaps > 0
                        && face->num_glyphs > 0;

        if (face != nullptr)
            FT_Done_Face (face);

        FT_Done_FreeType (library);
        return ok;
       #else
        return ! data.isEmpty();
       #endif
    }

    juce::Path outlineOf (const juce::Typeface::Ptr& typeface, const juce::String& character)
    {
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (juce::Font (typeface).withHeight (32.0f), character, 0.0f, 0.0f);

        juce::Path outline;
        glyphs.createPath (outline);
        return outline;
    }
}

DefaultTypeface::Choice DefaultTypeface::installOn (juce::LookAndFeel& lookAndFeel)
{
    return installOn (lookAndFeel, fallbackFontFiles());
}

DefaultTypeface::Choice DefaultTypeface::installOn (juce::LookAndFeel& lookAndFeel,
                                                    const juce::Array<juce::File>& fallbackFiles)
{
    if (isInstalled (preferredName))
    {
        lookAndFeel.setDefaultSansSerifTypefaceName (preferredName);
        return Choice::simSun;
    }

    for (auto& file : fallbackFiles)
    {
        if (auto typeface = loadChineseTypeface (file))
        {
            lookAndFeel.setDefaultSansSerifTypeface (typeface);
            return Choice::fromFile;
        }
    }

    // Naming a missing typeface would make JUCE draw no text at all.
    return Choice::unchanged;
}

bool DefaultTypeface::isInstalled (const juce::String& typefaceName)
{
    return juce::Font::findAllTypefaceNames().contains (typefaceName, true);
}

juce::Array<juce::File> DefaultTypeface::fallbackFontFiles()
{
    return { juce::File ("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"),
             juce::File ("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"),
             juce::File ("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"),
             juce::File ("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc") };
}

juce::Typeface::Ptr DefaultTypeface::loadChineseTypeface (const juce::File& fontFile)
{
    juce::MemoryBlock data;

    if (! fontFile.existsAsFile() || ! fontFile.loadFileAsData (data) || ! isLoadableFont (data))
        return nullptr;

    // For a font collection (.ttc) this is its first face, which is the regular one.
    auto typeface = juce::Typeface::createSystemTypefaceFor (data.getData(), data.getSize());

    if (typeface == nullptr || ! coversChinese (typeface))
        return nullptr;

    return typeface;
}

bool DefaultTypeface::coversChinese (const juce::Typeface::Ptr& typeface)
{
    if (typeface == nullptr)
        return false;

    // A font without these characters draws its one placeholder shape for all of them.
    const juce::String characters[] { juce::String (juce::CharPointer_UTF8 ("\xe8\xaf\xad")),     // simplified "language"
                                      juce::String (juce::CharPointer_UTF8 ("\xe8\xaa\x9e")),     // traditional "language"
                                      juce::String (juce::CharPointer_UTF8 ("\xe4\xb8\xad")) };   // "middle"
    juce::Array<juce::Path> outlines;

    for (auto& c : characters)
    {
        auto outline = outlineOf (typeface, c);

        if (outline.isEmpty())
            return false;

        for (auto& other : outlines)
            if (other == outline)
                return false;

        outlines.add (outline);
    }

    return true;
}
