#pragma once

#include <juce_graphics/juce_graphics.h>

//==============================================================================
/**
    A typeface drawn from one face of a font file that FreeType reads from the file as it
    needs, so that only the parts of the file that are used are read and the file is not
    copied into memory. Unlike JUCE's own font scan, this takes font collections (.ttc),
    which is how most Chinese fonts come. Glyphs are loaded when first drawn, the way
    JUCE's FreeType typefaces load them.
*/
class FontFileTypeface  : public juce::CustomTypeface
{
public:
    /** Opens the face; returns null when the file cannot be opened as a scalable font
        with a character map.
    */
    static juce::Typeface::Ptr open (const juce::File& fontFile, int faceIndex);

    ~FontFileTypeface() override;

    /** The file this typeface draws from. */
    const juce::File& getFile() const noexcept      { return file; }

    /** Draws every character below the CJK blocks that this other face has from it instead,
        at the same height: a Chinese face's Latin letters and punctuation (its quote marks are
        full-width, with wide gaps) look out of place in English text. False, changing
        nothing, when the file cannot be opened as a scalable font. Call before the typeface
        draws anything.
    */
    bool useLatinFace (const juce::File& fontFile, int faceIndex);

    /** The first character of the CJK blocks (CJK Radicals Supplement, U+2E80). */
    static constexpr juce::juce_wchar firstCjkCharacter = 0x2e80;

    /** As CustomTypeface's, with each line of the table only as wide as its edges need.
        JUCE's renderer keeps the table of every glyph it has drawn for the rest of the run.
    */
    juce::EdgeTable* getEdgeTableForGlyph (int glyphNumber, const juce::AffineTransform& transform,
                                           float fontHeight) override;

protected:
    bool loadGlyphIfPossible (juce::juce_wchar character) override;

private:
    struct Face;

    FontFileTypeface (const juce::File& fontFile, std::unique_ptr<Face> face);
    static std::unique_ptr<Face> openFace (const juce::File& fontFile, int faceIndex);
    bool addGlyphFrom (Face& source, juce::juce_wchar character, bool withKerning);

    juce::File file;
    std::unique_ptr<Face> face, latinFace;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FontFileTypeface)
};
