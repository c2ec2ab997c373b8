/*
 * Draws glyphs from a font file by having FreeType decode outlines, which are turned into JUCE
 * paths one character at a time. openFace vets a face before any typeface is built on it, so later
 * code relies on a non-null face with positive height. When CustomTypeface lacks a glyph it calls
 * loadGlyphIfPossible, which picks the Latin or the main face; addGlyphFrom then loads the
 * outline, converts it with appendOutline and stores the result in the base class. FreeType reads
 * the file during these loads too, so each Face keeps its input stream open as long as it lives.
 */
#include "shell/FontFileTypeface.h"

#include <ft2build.h>
#include FT_FREETYPE_H

//==============================================================================
struct FontFileTypeface::Face
{
    // The face goes before the library that made it. Both go in the destructor's body, while the
    // stream record and the input that FreeType may still refer to exist.
    ~Face()
    {
        if (face != nullptr)
            FT_Done_Face (face);

        if (library != nullptr)
            FT_Done_FreeType (library);
    }

    /** FreeType's read callback; a count of 0 asks only to seek. */
    static unsigned long read (FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count)
    {
        auto& input = *static_cast<juce::FileInputStream*> (stream->descriptor.pointer);

        // The result means two things: for a seek, nonzero is an error; for a read, it is the
        // number of bytes delivered. A failed move is therefore 1 for the first and 0 for the
        // second.
        if (! input.setPosition ((juce::int64) offset))
            return count == 0 ? 1 : 0;

        if (count == 0)
            return 0;

        const auto got = input.read (buffer, (size_t) count);
        return got > 0 ? (unsigned long) got : 0;
    }

    FT_Library library = nullptr;
    FT_Face face = nullptr;

    // FreeType would map the whole file; a Chinese font is several megabytes, and mapped
    // pages come in large runs around each glyph. Reading just the bytes it asks for
    // keeps only the tables it holds on to, and the glyphs go once drawn.
    std::unique_ptr<juce::FileInputStream> input;
    // FreeType keeps a pointer to this record, so a Face stays where it was allocated and only its
    // unique_ptr is moved.
    FT_StreamRec stream {};
};

namespace
{
    // Outlines are scaled so that ascent plus descent is 1, as JUCE's typefaces are.
    bool appendOutline (juce::Path& shape, const FT_Outline& outline, float scale)
    {
        // Font coordinates grow upwards and JUCE's downwards, hence the negative y scale.
        const auto scaleX = scale, scaleY = -scale;
        const auto* contours = outline.contours;
        const auto* tags = outline.tags;
        const auto* points = outline.points;

        for (int c = 0; c < outline.n_contours; ++c)
        {
            // Each contours entry is the index of a contour's last point: with entries 3 and 7,
            // the second contour runs from point 4 to point 7.
            const int startPoint = c == 0 ? 0 : contours[c - 1] + 1;
            const int endPoint = contours[c];

            for (int p = startPoint; p <= endPoint; ++p)
            {
                const auto x = scaleX * (float) points[p].x;
                const auto y = scaleY * (float) points[p].y;

                if (p == startPoint)
                {
                    // A contour may begin with a control point, which the path does not pass
                    // through. It then starts at the last point if that is on the curve, otherwise
                    // halfway between the two.
                    if (FT_CURVE_TAG (tags[p]) == FT_CURVE_TAG_CONIC)
                    {
                        auto x2 = scaleX * (float) points[endPoint].x;
                        auto y2 = scaleY * (float) points[endPoint].y;

                        if (FT_CURVE_TAG (tags[endPoint]) != FT_CURVE_TAG_ON)
                        {
                            x2 = (x + x2) * 0.5f;
                            y2 = (y + y2) * 0.5f;
                        }

                        shape.startNewSubPath (x2, y2);
                    }
                    else
                    {
                        shape.startNewSubPath (x, y);
                    }
                }

                if (FT_CURVE_TAG (tags[p]) == FT_CURVE_TAG_ON)
                {
                    if (p != startPoint)
                        shape.lineTo (x, y);
                }
                else if (FT_CURVE_TAG (tags[p]) == FT_CURVE_TAG_CONIC)
                {
                    // A control point at the end of the contour curves back to its first point.
                    const int next = p == endPoint ? startPoint : p + 1;
                    auto x2 = scaleX * (float) points[next].x;
                    auto y2 = scaleY * (float) points[next].y;

                    // Two conic control points in a row imply an on-curve point midway: with x at
                    // 0 and 10 the curve ends at 5, and the second point stays to control the next
                    // curve. An on-curve point is the end itself and is skipped as used.
                    if (FT_CURVE_TAG (tags[next]) == FT_CURVE_TAG_CONIC)
                    {
                        x2 = (x + x2) * 0.5f;
                        y2 = (y + y2) * 0.5f;
                    }
                    else
                    {
                        ++p;
                    }

                    shape.quadraticTo (x, y, x2, y2);
                }
                else if (FT_CURVE_TAG (tags[p]) == FT_CURVE_TAG_CUBIC)
                {
                    const int next1 = p + 1;
                    // When the two controls are the contour's last points, the curve ends at its
                    // start. In a contour of points 0 to 5, controls 4 and 5 give end point 0.
                    const int next2 = p == endPoint - 1 ? startPoint : p + 2;

                    if (p >= endPoint
                         || FT_CURVE_TAG (tags[next1]) != FT_CURVE_TAG_CUBIC
                         || FT_CURVE_TAG (tags[next2]) != FT_CURVE_TAG_ON)
                        return false;

                    shape.cubicTo (x, y,
                                   scaleX * (float) points[next1].x, scaleY * (float) points[next1].y,
                                   scaleX * (float) points[next2].x, scaleY * (float) points[next2].y);
                    // With the loop's own increment this passes both controls and the end point.
                    p += 2;
                }
            }

            shape.closeSubPath();
        }

        return true;
    }
}

//==============================================================================
juce::Typeface::Ptr FontFileTypeface::open (const juce::File& fontFile, int faceIndex)
{
    auto face = openFace (fontFile, faceIndex);
    return face != nullptr ? new FontFileTypeface (fontFile, std::move (face)) : nullptr;
}

std::unique_ptr<FontFileTypeface::Face> FontFileTypeface::openFace (const juce::File& fontFile, int faceIndex)
{
    if (! fontFile.existsAsFile() || faceIndex < 0)
        return nullptr;

    auto face = std::make_unique<Face>();

    if (FT_Init_FreeType (&face->library) != 0)
    {
        // Null tells ~Face that there is nothing to release.
        face->library = nullptr;
        return nullptr;
    }

    face->input = std::make_unique<juce::FileInputStream> (fontFile);

    if (! face->input->openedOk() || face->input->getTotalLength() <= 0)
        return nullptr;

    face->stream.size = (unsigned long) face->input->getTotalLength();
    face->stream.descriptor.pointer = face->input.get();
    face->stream.read = &Face::read;

    FT_Open_Args args {};
    args.flags = FT_OPEN_STREAM;
    args.stream = &face->stream;

    if (FT_Open_Face (face->library, &args, (FT_Long) faceIndex, &face->face) != 0)
    {
        face->face = nullptr;
        return nullptr;
    }

    auto* f = face->face;

    // Outlines are what JUCE draws; a face without a character map cannot be asked for one.
    if ((f->face_flags & FT_FACE_FLAG_SCALABLE) == 0 || f->num_charmaps <= 0 || f->num_glyphs <= 0
         || f->ascender - f->descender <= 0)
        return nullptr;

    // Without a Unicode map the first one serves, and characters are looked up by its codes; at
    // least one exists, as checked above.
    if (FT_Select_Charmap (f, FT_ENCODING_UNICODE) != 0)
        FT_Set_Charmap (f, f->charmaps[0]);

    return face;
}

bool FontFileTypeface::useLatinFace (const juce::File& fontFile, int faceIndex)
{
    // Opened into a local first, so a failure leaves any earlier Latin face in place.
    auto opened = openFace (fontFile, faceIndex);

    if (opened == nullptr)
        return false;

    latinFace = std::move (opened);
    return true;
}

FontFileTypeface::FontFileTypeface (const juce::File& fontFile, std::unique_ptr<Face> openedFace)
    : file (fontFile), face (std::move (openedFace))
{
    auto* f = face->face;
    setCharacteristics (juce::String (juce::CharPointer_UTF8 (f->family_name)),
                        juce::String (juce::CharPointer_UTF8 (f->style_name)),
                        (float) f->ascender / (float) (f->ascender - f->descender),
                        L' ');
}

// Defined here because destroying the unique_ptr members needs the complete Face.
FontFileTypeface::~FontFileTypeface() = default;

juce::EdgeTable* FontFileTypeface::getEdgeTableForGlyph (int glyphNumber, const juce::AffineTransform& transform,
                                                         float fontHeight)
{
    auto* table = CustomTypeface::getEdgeTableForGlyph (glyphNumber, transform, fontHeight);

    // Made with room for 32 edges a line, a glyph's table holds a few kilobytes; a glyph
    // crosses a line a handful of times.
    if (table != nullptr)
        table->optimiseTable();

    return table;
}

bool FontFileTypeface::loadGlyphIfPossible (juce::juce_wchar character)
{
    // A Chinese face draws Latin punctuation (quote marks above all) full-width, with wide
    // gaps: what the Latin face has below the CJK blocks comes from it.
    if (latinFace != nullptr && character < firstCjkCharacter
         && FT_Get_Char_Index (latinFace->face, (FT_ULong) character) != 0
         && addGlyphFrom (*latinFace, character, false))
        return true;

    // Also reached when the Latin face has the character but its outline could not be added.
    return addGlyphFrom (*face, character, true);
}

bool FontFileTypeface::addGlyphFrom (Face& source, juce::juce_wchar character, bool withKerning)
{
    auto* f = source.face;
    // An index of 0 means the face lacks the character; it is not refused, so the main face
    // supplies its missing-glyph shape.
    const auto glyphIndex = FT_Get_Char_Index (f, (FT_ULong) character);

    // No size is set on the face, so outlines and advances are taken in unscaled font units.
    if (FT_Load_Glyph (f, glyphIndex, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM | FT_LOAD_NO_HINTING) != 0
         || f->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
        return false;

    // With ascender 880 and descender -120 the scale is 1/1000, and an advance of 500 becomes 0.5.
    const auto scale = 1.0f / (float) (f->ascender - f->descender);
    juce::Path shape;

    if (! appendOutline (shape, f->glyph->outline, scale))
        return false;

    addGlyph (character, shape, (float) f->glyph->metrics.horiAdvance * scale);

    // Pairs are attached to the stored glyph, so addGlyph must come first. The walk covers every
    // character the face maps and ends at glyph index 0.
    if (withKerning && (f->face_flags & FT_FACE_FLAG_KERNING) != 0)
    {
        FT_UInt rightGlyph = 0;
        auto rightCharacter = FT_Get_First_Char (f, &rightGlyph);

        while (rightGlyph != 0)
        {
            FT_Vector kerning;

            if (FT_Get_Kerning (f, glyphIndex, rightGlyph, FT_KERNING_UNSCALED, &kerning) == 0 && kerning.x != 0)
                addKerningPair (character, (juce::juce_wchar) rightCharacter, (float) kerning.x * scale);

            rightCharacter = FT_Get_Next_Char (f, rightCharacter, &rightGlyph);
        }
    }

    return true;
}
