/*
 * Finds font files through fontconfig, ranks them, and installs the first Chinese one that proves
 * to draw Chinese as the look-and-feel's sans-serif typeface. The lookups turn fontconfig's
 * patterns into plain ListedFace values, so their results stay valid after the library is closed.
 * installOn then walks the candidates in order, opens each from its file and tests its outlines,
 * since being listed for a language is not taken as proof. A Latin face, where one was found, is
 * attached to the chosen typeface before it is installed.
 */
#include "shell/DefaultTypeface.h"

#include "shell/FontFileTypeface.h"
#include "platform/LibraryFunction.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

// The fontconfig calls the lookup makes.
#define VYN_FONTCONFIG_FUNCTIONS(X) \
    X (FcInit) X (FcFini) X (FcFontList) X (FcFontSetDestroy) X (FcObjectSetBuild) X (FcObjectSetDestroy) \
    X (FcPatternCreate) X (FcPatternDestroy) X (FcPatternAddBool) X (FcPatternAddString) \
    X (FcPatternAddLangSet) X (FcPatternGetString) X (FcPatternGetInteger) X (FcPatternGetLangSet) \
    X (FcLangSetCreate) X (FcLangSetDestroy) X (FcLangSetAdd) X (FcLangSetHasLang)

namespace
{
    //==============================================================================
    /** fontconfig, opened for one question and closed after it. The window asks it once, at
        start; a library kept mapped would keep its pages (and expat's) for the whole run.
        Each use lets fontconfig's configuration go before the library is closed.
    */
    class Fontconfig
    {
    public:
        // After construction either every function pointer is set and fontconfig is initialised,
        // or isLoaded() is false and the pointers must not be called.
        Fontconfig()
        {
            if (! library.open ("libfontconfig.so.1"))
                return;

            loaded = true;

           // The lookup stands left of the &&, so the remaining functions are still looked up
           // after one is missing, and a single failure keeps loaded false to the end.
           #define VYN_RESOLVE_FONTCONFIG(name) \
            loaded = loadLibraryFunction (library, name, #name) && loaded;

            VYN_FONTCONFIG_FUNCTIONS (VYN_RESOLVE_FONTCONFIG)
           #undef VYN_RESOLVE_FONTCONFIG

            loaded = loaded && FcInit() != FcFalse;
        }

        // This body runs before the members are destroyed, so FcFini is called while the library
        // is still open. It is skipped when FcInit was never reached or failed.
        ~Fontconfig()
        {
            if (loaded)
                FcFini();
        }

        bool isLoaded() const noexcept     { return loaded; }

       // Each member has the name of the fontconfig function it points to and hides it inside the
       // class, so FcInit() above calls through the pointer. The global name is used just for its
       // type, which needs no linking to fontconfig.
       #define VYN_DECLARE_FONTCONFIG(name) decltype (&::name) name = nullptr;
        VYN_FONTCONFIG_FUNCTIONS (VYN_DECLARE_FONTCONFIG)
       #undef VYN_DECLARE_FONTCONFIG

    private:
        juce::DynamicLibrary library;
        bool loaded = false;

        JUCE_DECLARE_NON_COPYABLE (Fontconfig)
    };

    // The order in which the fonts are preferred; a family not listed comes after these.
    struct PreferredFamily
    {
        const char* name;
        // True when the name is matched by its beginning: "Noto Sans CJK" then also takes "Noto
        // Sans CJK SC" and the other regional families.
        bool prefix;
    };

    const PreferredFamily preferredFamilies[] { { DefaultTypeface::preferredName, false },
                                                { "WenQuanYi Micro Hei",           false },
                                                { "WenQuanYi Zen Hei",             false },
                                                { "Droid Sans Fallback",           false },
                                                { "Noto Sans CJK",                 true  } };

    // One past the last rank in the table, so that unlisted families sort behind the listed ones.
    constexpr int notPreferred = (int) std::size (preferredFamilies);

    int preferenceOf (const juce::StringArray& families)
    {
        // Ranks are the outer loop, so the best rank wins wherever its name stands in the font's
        // list: a font named first in Chinese and then "SimSun" still gets rank 0.
        for (int rank = 0; rank < notPreferred; ++rank)
            for (auto& family : families)
                if (preferredFamilies[rank].prefix ? family.startsWith (preferredFamilies[rank].name)
                                                   : family == preferredFamilies[rank].name)
                    return rank;

        return notPreferred;
    }

    // Lower sorts first: "Regular" gives 0, "Medium" 1, and "Bold" or an unknown style 2.
    int styleOrder (const juce::String& style)
    {
        if (style == "Regular" || style == "Book" || style == "Roman")   return 0;
        if (style == "Medium")                                           return 1;
        return 2;
    }

    juce::String fcString (const Fontconfig& fc, FcPattern* pattern, const char* object, int index = 0)
    {
        FcChar8* value = nullptr;

        // The string found belongs to the pattern and must not be freed here; the copy returned
        // outlives the pattern.
        if (fc.FcPatternGetString (pattern, object, index, &value) != FcResultMatch || value == nullptr)
            return {};

        return juce::String (juce::CharPointer_UTF8 (reinterpret_cast<const char*> (value)));
    }

    /** Every family name of the font: fontconfig lists the English one and localised ones. */
    juce::StringArray familiesOf (const Fontconfig& fc, FcPattern* pattern)
    {
        juce::StringArray families;

        // There is no count to ask for: the first index without a value comes back as an empty
        // string and ends the loop.
        for (int i = 0;; ++i)
        {
            const auto family = fcString (fc, pattern, FC_FAMILY, i);

            if (family.isEmpty())
                break;

            families.add (family);
        }

        return families;
    }

    bool coversLanguage (const Fontconfig& fc, FcPattern* pattern, const char* language)
    {
        FcLangSet* languages = nullptr;

        // Only an exact match counts. A font that has zh-cn but not zh-tw answers the second with
        // "different territory", which must not pass as covering it. The language set stays the
        // pattern's own.
        return fc.FcPatternGetLangSet (pattern, FC_LANG, 0, &languages) == FcResultMatch
                && fc.FcLangSetHasLang (languages, reinterpret_cast<const FcChar8*> (language)) == FcLangEqual;
    }

    /** The fonts fontconfig lists for this pattern, with the objects named; null on failure. */
    FcFontSet* listFonts (const Fontconfig& fc, FcPattern* pattern)
    {
        // The list has to end with a null pointer, as the function takes a variable number of
        // arguments. A property that is read from the listed fonts must be named here, or reading
        // it finds nothing.
        auto* objects = fc.FcObjectSetBuild (FC_FAMILY, FC_STYLE, FC_FILE, FC_INDEX, FC_LANG, FC_OUTLINE, nullptr);

        if (objects == nullptr)
            return nullptr;

        auto* fonts = fc.FcFontList (nullptr, pattern, objects);
        fc.FcObjectSetDestroy (objects);
        return fonts;
    }

    /** One face fontconfig lists, with what the lookups rank it by. */
    struct ListedFace
    {
        DefaultTypeface::FontFace face;
        juce::StringArray families;     // the English name and localised ones
        juce::String style;
        // Separates the two lookups: the Chinese one keeps faces with this set, the Latin one
        // skips them.
        bool chinese = false;           // covers both Simplified and Traditional Chinese
    };

    /** The outline faces fontconfig knows for this language, each with a file, an index
        and a family name.
    */
    std::vector<ListedFace> listFaces (const Fontconfig& fc, const char* language)
    {
        std::vector<ListedFace> result;
        auto* pattern = fc.FcPatternCreate();
        auto* languages = fc.FcLangSetCreate();

        // Either allocation may have succeeded alone, so each is released by itself.
        if (pattern == nullptr || languages == nullptr)
        {
            if (pattern != nullptr)    fc.FcPatternDestroy (pattern);
            if (languages != nullptr)  fc.FcLangSetDestroy (languages);
            return result;
        }

        // A listing pattern with a language set matches the fonts whose languages include it.
        fc.FcLangSetAdd (languages, reinterpret_cast<const FcChar8*> (language));
        // The pattern takes its own copy of the language set, which is why the set can be
        // destroyed before the listing is made.
        fc.FcPatternAddLangSet (pattern, FC_LANG, languages);
        fc.FcPatternAddBool (pattern, FC_OUTLINE, FcTrue);
        fc.FcLangSetDestroy (languages);

        if (auto* fonts = listFonts (fc, pattern))
        {
            for (int i = 0; i < fonts->nfont; ++i)
            {
                auto* font = fonts->fonts[i];
                const auto path = fcString (fc, font, FC_FILE);
                const auto families = familiesOf (fc, font);
                int index = 0;

                // Without a path or an index the face could not be opened later, and without a
                // family name it could not be ranked; such an entry is passed over and the rest
                // still count.
                if (path.isEmpty() || families.isEmpty() || fc.FcPatternGetInteger (font, FC_INDEX, 0, &index) != FcResultMatch)
                    continue;

                // Everything is copied out of the font here, before the set that owns it is
                // destroyed below. The first family name becomes the one the sorting uses.
                result.push_back ({ DefaultTypeface::FontFace (juce::File (path), index, families[0]), families,
                                    fcString (fc, font, FC_STYLE),
                                    coversLanguage (fc, font, "zh-cn") && coversLanguage (fc, font, "zh-tw") });
            }

            fc.FcFontSetDestroy (fonts);
        }

        fc.FcPatternDestroy (pattern);
        return result;
    }

    // Lays the character out at a fixed height and position, so that two outlines are equal
    // exactly when the shapes drawn are the same.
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
    return installOn (lookAndFeel, lookUpFonts());
}

DefaultTypeface::Choice DefaultTypeface::installOn (juce::LookAndFeel& lookAndFeel,
                                                    const juce::Array<FontFace>& candidates)
{
    // With no Latin face given, its file is empty, and the overload for Fonts then attaches none.
    return installOn (lookAndFeel, Fonts { candidates, {} });
}

DefaultTypeface::Fonts DefaultTypeface::lookUpFonts()
{
    return { lookUpChineseFonts(), lookUpLatinFont() };
}

DefaultTypeface::FontFace DefaultTypeface::lookUpLatinFont()
{
    const Fontconfig fc;

    if (! fc.isLoaded())
        return {};

    static constexpr const char* latinFamilies[] { "DejaVu Sans", "Liberation Sans", "Noto Sans" };
    constexpr int otherFamily = (int) std::size (latinFamilies);

    // The smallest key seen so far, compared from left to right: rank, family, style, path, face
    // index. "DejaVu Sans" in Book has (0, "DejaVu Sans", 0, ...) and so beats its Bold, which has
    // 2 in third place. The path and index settle what is left, so the choice does not depend on
    // the order of the listing.
    std::optional<std::tuple<int, juce::String, int, juce::String, int>> best;
    FontFace chosen;

    for (const auto& listed : listFaces (fc, "en"))
    {
        // A Chinese font's Latin characters are the ones this face is to replace.
        if (listed.chinese)
            continue;

        int rank = otherFamily;

        // Starts from the rank for other families and keeps the lowest match, as one font may
        // carry several names.
        for (int r = 0; r < otherFamily; ++r)
            if (listed.families.contains (latinFamilies[r]))
                rank = juce::jmin (rank, r);

        const auto key = std::make_tuple (rank, listed.face.family, styleOrder (listed.style),
                                          listed.face.file.getFullPathName(), listed.face.faceIndex);

        if (! best.has_value() || key < *best)
        {
            best = key;
            chosen = listed.face;
        }
    }

    return chosen;
}

DefaultTypeface::Choice DefaultTypeface::installOn (juce::LookAndFeel& lookAndFeel, const Fonts& fonts)
{
    for (auto& candidate : fonts.chinese)
    {
        // A candidate that cannot be opened or fails the outline test gives null, and the next one
        // is tried.
        if (auto typeface = loadChineseTypeface (candidate.file, candidate.faceIndex))
        {
            // The Latin face has to be attached before the typeface is installed and text is drawn
            // with it; an empty file means that there is none to attach.
            if (auto* fromFile = dynamic_cast<FontFileTypeface*> (typeface.get()); fromFile != nullptr && fonts.latin.file != juce::File())
                fromFile->useLatinFace (fonts.latin.file, fonts.latin.faceIndex);

            // Installed as the typeface itself: JUCE could not find a .ttc face by its name.
            lookAndFeel.setDefaultSansSerifTypeface (typeface);
            // Goes by the name the opened typeface reports, not by the candidate's family, which
            // may be empty when the caller gave just a file.
            return typeface->getName() == preferredName ? Choice::simSun : Choice::fromFile;
        }
    }

    // Naming a missing typeface would make JUCE draw no text at all.
    return Choice::unchanged;
}

juce::Array<DefaultTypeface::FontFace> DefaultTypeface::lookUpChineseFonts()
{
    juce::Array<FontFace> result;
    const Fontconfig fc;

    if (! fc.isLoaded())
        return result;

    struct Candidate
    {
        // For both, lower is better: the values of preferenceOf and styleOrder.
        int rank, style;
        FontFace face;
    };

    std::vector<Candidate> candidates;

    // The listing asks for Simplified Chinese alone; the flag then drops the faces that lack
    // Traditional.
    for (const auto& listed : listFaces (fc, "zh-cn"))
        if (listed.chinese)
            candidates.push_back ({ preferenceOf (listed.families), styleOrder (listed.style), listed.face });

    // fontconfig lists in no particular order; the order here does not change from run to run.
    std::sort (candidates.begin(), candidates.end(), [] (const Candidate& a, const Candidate& b)
    {
        // Family comes before style, so faces of one family stay together within a rank, with the
        // regular one leading. The path and face index make the order complete even for two copies
        // of the same font.
        return std::make_tuple (a.rank, a.face.family, a.style, a.face.file.getFullPathName(), a.face.faceIndex)
             < std::make_tuple (b.rank, b.face.family, b.style, b.face.file.getFullPathName(), b.face.faceIndex);
    });

    for (auto& c : candidates)
        result.add (c.face);

    return result;
}

bool DefaultTypeface::isInstalled (const juce::String& familyName)
{
    const Fontconfig fc;

    if (! fc.isLoaded())
        return false;

    auto* pattern = fc.FcPatternCreate();

    if (pattern == nullptr)
        return false;

    fc.FcPatternAddString (pattern, FC_FAMILY, reinterpret_cast<const FcChar8*> (familyName.toRawUTF8()));

    bool found = false;

    if (auto* fonts = listFonts (fc, pattern))
    {
        // The count has to be read before the set is destroyed.
        found = fonts->nfont > 0;
        fc.FcFontSetDestroy (fonts);
    }

    fc.FcPatternDestroy (pattern);
    return found;
}

juce::Typeface::Ptr DefaultTypeface::loadChineseTypeface (const juce::File& fontFile, int faceIndex)
{
    auto typeface = FontFileTypeface::open (fontFile, faceIndex);

    // Opening the file shows just that it is a font; the outlines decide whether it is of use
    // here.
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
        // Each outline is compared with those before it, so three characters make three
        // comparisons. An empty outline fails at once, and so does a repeated one, since two
        // different characters with one shape mean a placeholder.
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
