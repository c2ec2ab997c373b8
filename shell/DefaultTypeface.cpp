#include "shell/DefaultTypeface.h"

#include "shell/FontFileTypeface.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <tuple>

namespace
{
    // The order in which the fonts are preferred; a family not listed comes after these.
    struct PreferredFamily
    {
        const char* name;
        bool prefix;
    };

    const PreferredFamily preferredFamilies[] { { DefaultTypeface::preferredName, false },
                                                { "WenQuanYi Micro Hei",           false },
                                                { "WenQuanYi Zen Hei",             false },
                                                { "Droid Sans Fallback",           false },
                                                { "Noto Sans CJK",                 true  } };

    constexpr int notPreferred = (int) std::size (preferredFamilies);

    int preferenceOf (const juce::StringArray& families)
    {
        for (int rank = 0; rank < notPreferred; ++rank)
            for (auto& family : families)
                if (preferredFamilies[rank].prefix ? family.startsWith (preferredFamilies[rank].name)
                                                   : family == preferredFamilies[rank].name)
                    return rank;

        return notPreferred;
    }

    int styleOrder (const juce::String& style)
    {
        if (style == "Regular" || style == "Book" || style == "Roman")   return 0;
        if (style == "Medium")                                           return 1;
        return 2;
    }

    juce::String fcString (FcPattern* pattern, const char* object, int index = 0)
    {
        FcChar8* value = nullptr;

        if (FcPatternGetString (pattern, object, index, &value) != FcResultMatch || value == nullptr)
            return {};

        return juce::String (juce::CharPointer_UTF8 (reinterpret_cast<const char*> (value)));
    }

    /** Every family name of the font: fontconfig lists the English one and localised ones. */
    juce::StringArray familiesOf (FcPattern* pattern)
    {
        juce::StringArray families;

        for (int i = 0;; ++i)
        {
            const auto family = fcString (pattern, FC_FAMILY, i);

            if (family.isEmpty())
                break;

            families.add (family);
        }

        return families;
    }

    bool coversLanguage (FcPattern* pattern, const char* language)
    {
        FcLangSet* languages = nullptr;

        return FcPatternGetLangSet (pattern, FC_LANG, 0, &languages) == FcResultMatch
                && FcLangSetHasLang (languages, reinterpret_cast<const FcChar8*> (language)) == FcLangEqual;
    }

    /** The fonts fontconfig lists for this pattern, with the objects named; null on failure. */
    FcFontSet* listFonts (FcPattern* pattern)
    {
        auto* objects = FcObjectSetBuild (FC_FAMILY, FC_STYLE, FC_FILE, FC_INDEX, FC_LANG, FC_OUTLINE, nullptr);

        if (objects == nullptr)
            return nullptr;

        auto* fonts = FcFontList (nullptr, pattern, objects);
        FcObjectSetDestroy (objects);
        return fonts;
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

//==============================================================================
DefaultTypeface::Choice DefaultTypeface::installOn (juce::LookAndFeel& lookAndFeel)
{
    return installOn (lookAndFeel, lookUpChineseFonts());
}

DefaultTypeface::Choice DefaultTypeface::installOn (juce::LookAndFeel& lookAndFeel,
                                                    const juce::Array<FontFace>& candidates)
{
    for (auto& candidate : candidates)
    {
        if (auto typeface = loadChineseTypeface (candidate.file, candidate.faceIndex))
        {
            // Installed as the typeface itself: JUCE could not find a .ttc face by its name.
            lookAndFeel.setDefaultSansSerifTypeface (typeface);
            return typeface->getName() == preferredName ? Choice::simSun : Choice::fromFile;
        }
    }

    // Naming a missing typeface would make JUCE draw no text at all.
    return Choice::unchanged;
}

juce::Array<DefaultTypeface::FontFace> DefaultTypeface::findChineseFonts()
{
    juce::Array<FontFace> result;

    if (FcInit() == FcFalse)
        return result;

    auto* pattern = FcPatternCreate();
    auto* languages = FcLangSetCreate();

    if (pattern == nullptr || languages == nullptr)
    {
        if (pattern != nullptr)    FcPatternDestroy (pattern);
        if (languages != nullptr)  FcLangSetDestroy (languages);
        return result;
    }

    // A listing pattern with a language set matches the fonts whose languages include all of it.
    FcLangSetAdd (languages, reinterpret_cast<const FcChar8*> ("zh-cn"));
    FcLangSetAdd (languages, reinterpret_cast<const FcChar8*> ("zh-tw"));
    FcPatternAddLangSet (pattern, FC_LANG, languages);
    FcPatternAddBool (pattern, FC_OUTLINE, FcTrue);
    FcLangSetDestroy (languages);

    struct Candidate
    {
        int rank, style;
        FontFace face;
    };

    std::vector<Candidate> candidates;

    if (auto* fonts = listFonts (pattern))
    {
        for (int i = 0; i < fonts->nfont; ++i)
        {
            auto* font = fonts->fonts[i];

            if (! coversLanguage (font, "zh-cn") || ! coversLanguage (font, "zh-tw"))
                continue;

            const auto path = fcString (font, FC_FILE);
            const auto families = familiesOf (font);
            int index = 0;

            if (path.isEmpty() || families.isEmpty() || FcPatternGetInteger (font, FC_INDEX, 0, &index) != FcResultMatch)
                continue;

            candidates.push_back ({ preferenceOf (families), styleOrder (fcString (font, FC_STYLE)),
                                    FontFace (juce::File (path), index, families[0]) });
        }

        FcFontSetDestroy (fonts);
    }

    FcPatternDestroy (pattern);

    // fontconfig lists in no particular order; the order here does not change from run to run.
    std::sort (candidates.begin(), candidates.end(), [] (const Candidate& a, const Candidate& b)
    {
        return std::make_tuple (a.rank, a.face.family, a.style, a.face.file.getFullPathName(), a.face.faceIndex)
             < std::make_tuple (b.rank, b.face.family, b.style, b.face.file.getFullPathName(), b.face.faceIndex);
    });

    for (auto& c : candidates)
        result.add (c.face);

    return result;
}

juce::Array<DefaultTypeface::FontFace> DefaultTypeface::lookUpChineseFonts()
{
    const auto candidates = findChineseFonts();

    // Nothing asks fontconfig again, so the configuration it loaded for the lookup goes.
    FcFini();

    return candidates;
}

bool DefaultTypeface::isInstalled (const juce::String& familyName)
{
    if (FcInit() == FcFalse)
        return false;

    auto* pattern = FcPatternCreate();

    if (pattern == nullptr)
        return false;

    FcPatternAddString (pattern, FC_FAMILY, reinterpret_cast<const FcChar8*> (familyName.toRawUTF8()));

    bool found = false;

    if (auto* fonts = listFonts (pattern))
    {
        found = fonts->nfont > 0;
        FcFontSetDestroy (fonts);
    }

    FcPatternDestroy (pattern);
    return found;
}

juce::Typeface::Ptr DefaultTypeface::loadChineseTypeface (const juce::File& fontFile, int faceIndex)
{
    auto typeface = FontFileTypeface::open (fontFile, faceIndex);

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
