// The language menu's own look, drawn into images and checked pixel by pixel.

#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "tests/shell/LooksTestHelpers.h"
#include "inhouse/CustomMenu.h"

using looks_test::countInkedPixels;
using looks_test::isNear;
using looks_test::samePixels;

namespace
{
    // The bar colour is fully opaque and can be compared exactly, while menuWhite has alpha 0xfe.
    // Blending it onto a transparent image can round a channel by a step, so the pixel checks for
    // it go through isNear.
    const juce::Colour blue (0xff328bfd);
    const juce::Colour menuWhite (0xfeffffff);

    // The arguments of one drawPopupMenuItem call. The defaults give an active item with no text,
    // no icon and no highlight, so a test sets only what it is about. The two pointers are not
    // owned and stay null in these tests.
    struct ItemDrawing
    {
        juce::Rectangle<int> area { 0, 0, 160, 24 };
        bool isSeparator = false, isActive = true, isHighlighted = false, isTicked = false, hasSubMenu = false;
        juce::String text, shortcut;
        const juce::Drawable* icon = nullptr;
        const juce::Colour* textColour = nullptr;
    };

    /** One item drawn on a transparent image of the item's size. */
    juce::Image drawItem (juce::CustomMenu::LookAndFeelLocal& lf, const ItemDrawing& item)
    {
        // Sized to the area's right and bottom edges, so an area that does not start at 0, 0 would
        // still fit. The last argument clears the image, which is what lets alpha 0 mean "nothing
        // was drawn here".
        juce::Image image (juce::Image::ARGB, item.area.getRight(), item.area.getBottom(), true);
        juce::Graphics g (image);
        lf.drawPopupMenuItem (g, item.area, item.isSeparator, item.isActive, item.isHighlighted,
                              item.isTicked, item.hasSubMenu, item.text, item.shortcut, item.icon, item.textColour);
        return image;
    }

    juce::Image drawBackground (juce::CustomMenu::LookAndFeelLocal& lf, int w, int h)
    {
        juce::Image image (juce::Image::ARGB, w, h, true);
        juce::Graphics g (image);
        lf.drawPopupMenuBackground (g, w, h);
        return image;
    }

    // The area is in the image's own coordinates, so a test can ask which part of an item was
    // inked.
    int inkedPixelsIn (const juce::Image& image, juce::Rectangle<int> area)
    {
        return countInkedPixels (image.getClippedImage (area));
    }

    // CharPointer_UTF8 is needed because a plain char pointer given to juce::String is taken as
    // ASCII, and these bytes are not.
    juce::String chinese()      { return juce::String (juce::CharPointer_UTF8 ("\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87")); }

    // A typeface that differs visibly from the default one. The height of 12 only serves to build
    // the Font for the lookup; the drawn size comes from the look's fontHeight.
    juce::Typeface::Ptr serifTypeface()
    {
        return juce::Font::getDefaultTypefaceForFont (juce::Font (juce::Font::getDefaultSerifFontName(), 12.0f, juce::Font::plain));
    }
}

//==============================================================================
TEST (CustomMenu, CarriesItsOwnLookWithTheMenuColours)
{
    juce::CustomMenu menu (6);
    auto& lf = menu.getLookAndFeelLocal();

    EXPECT_EQ (lf.cornerSize, 6);
    EXPECT_EQ (lf.fontHeight, 12);
    EXPECT_EQ (lf.typeface, nullptr);
    EXPECT_EQ (lf.findColour (juce::PopupMenu::highlightedBackgroundColourId), blue);
    EXPECT_EQ (lf.findColour (juce::PopupMenu::backgroundColourId), menuWhite);

    // The font is worked out from the public fields when it is asked for, so a change after
    // construction takes effect without rebuilding the menu.
    lf.fontHeight = 16;
    EXPECT_FLOAT_EQ (lf.getPopupMenuFont().getHeight(), 16.0f);

    // The height is checked again after the typeface is set, because a font built from a typeface
    // must still take fontHeight and not a height of its own.
    lf.typeface = serifTypeface();
    EXPECT_EQ (lf.getPopupMenuFont().getTypefaceName(), lf.typeface->getName());
    EXPECT_FLOAT_EQ (lf.getPopupMenuFont().getHeight(), 16.0f);
}

// Draws the same 120 x 80 background with square and with rounded corners. Only the four outermost
// pixels may differ between the two cases.
TEST (CustomMenu, BackgroundCornersFollowTheCornerSize)
{
    // With radius 6 the arc's centre is at (6, 6) and the centre of pixel (0, 0) at (0.5, 0.5).
    // That is 5.5 * 1.414 = 7.8 away, beyond the radius, so the pixel must stay fully transparent.
    const struct { int cornerSize; bool cornerFilled; } cases[] = { { 0, true }, { 6, false } };

    for (auto& c : cases)
    {
        juce::CustomMenu menu (c.cornerSize);
        const auto image = drawBackground (menu.getLookAndFeelLocal(), 120, 80);

        SCOPED_TRACE (c.cornerSize);
        EXPECT_TRUE (isNear (image.getPixelAt (60, 40), menuWhite, 2));
        // The first pixel past the corner square in both directions, filled with either radius.
        // The next check, in the middle of the top edge, shows that the background starts at row 0
        // without a margin.
        EXPECT_TRUE (isNear (image.getPixelAt (6, 6), menuWhite, 2));
        EXPECT_TRUE (isNear (image.getPixelAt (60, 0), menuWhite, 2));

        for (auto corner : { juce::Point<int> (0, 0), { 119, 0 }, { 0, 79 }, { 119, 79 } })
        {
            if (c.cornerFilled)
                EXPECT_TRUE (isNear (image.getPixelAt (corner.x, corner.y), menuWhite, 2));
            else
                EXPECT_EQ (image.getPixelAt (corner.x, corner.y).getAlpha(), 0);
        }
    }
}

TEST (CustomMenu, SeparatorIsInsetByTheCornerSize)
{
    for (int cornerSize : { 0, 6 })
    {
        juce::CustomMenu menu (cornerSize);
        ItemDrawing separator;
        separator.area = { 0, 0, 100, 10 };
        separator.isSeparator = true;

        const auto image = drawItem (menu.getLookAndFeelLocal(), separator);

        SCOPED_TRACE (cornerSize);
        // 10 / 2 - 1 = 4 rows down: a dark line, then a light one.
        EXPECT_EQ (image.getPixelAt (cornerSize, 4), juce::Colour (0x33000000));
        // For width 100 and inset 6 the last inked column is 93 and the first empty one is 94,
        // which is why the checks use 99 and 100 less the inset.
        EXPECT_EQ (image.getPixelAt (99 - cornerSize, 4), juce::Colour (0x33000000));
        // The light line gets a tolerance because JUCE stores ARGB pixels premultiplied, and
        // half-transparent white may not come back exactly. Black has no colour channels to round.
        EXPECT_TRUE (isNear (image.getPixelAt (50, 5), juce::Colour (0x66ffffff), 1));

        if (cornerSize > 0)
        {
            EXPECT_EQ (image.getPixelAt (cornerSize - 1, 4).getAlpha(), 0);
            EXPECT_EQ (image.getPixelAt (100 - cornerSize, 4).getAlpha(), 0);
        }

        // Two rows and nothing else: 200 pixels without an inset, 2 * 88 = 176 with an inset of 6.
        EXPECT_EQ (countInkedPixels (image), 2 * (100 - 2 * cornerSize));
    }
}

// In an item 100 wide the bar covers columns 2 to 97 and the full height, rows 0 to 23. The inset
// is the same for both corner sizes; only the bar's own corner pixel changes.
TEST (CustomMenu, HighlightBarIsInsetTwoPixelsAndRoundedByTheCornerSize)
{
    for (int cornerSize : { 0, 6 })
    {
        juce::CustomMenu menu (cornerSize);
        ItemDrawing item;
        item.area = { 0, 0, 100, 24 };
        item.isHighlighted = true;

        const auto image = drawItem (menu.getLookAndFeelLocal(), item);

        SCOPED_TRACE (cornerSize);
        EXPECT_EQ (image.getPixelAt (1, 12).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (98, 12).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (2, 12), blue);
        EXPECT_EQ (image.getPixelAt (97, 12), blue);
        EXPECT_EQ (image.getPixelAt (50, 0), blue);
        EXPECT_EQ (image.getPixelAt (50, 23), blue);

        if (cornerSize == 0)
            EXPECT_EQ (image.getPixelAt (2, 0), blue);
        else
            EXPECT_EQ (image.getPixelAt (2, 0).getAlpha(), 0);
    }
}

TEST (CustomMenu, DisabledHighlightedItemKeepsTheBarWithFaintText)
{
    looks_test::ScopedApplicationTypeface typeface;
    juce::CustomMenu menu (0);
    auto& lf = menu.getLookAndFeelLocal();
    lf.fontHeight = 16;

    ItemDrawing item;
    item.text = "English";
    item.isHighlighted = true;

    // Red tells the text from the bar: the bar's red is 0x32 = 50 and white's is 255, so the
    // highest red in the image belongs to the text.
    const auto brightestRed = [] (const juce::Image& image)
    {
        int red = 0;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                red = juce::jmax (red, (int) image.getPixelAt (x, y).getRed());

        return red;
    };

    const auto active = drawItem (lf, item);
    item.isActive = false;
    const auto disabled = drawItem (lf, item);

    // The bar is there either way; white text at full opacity, or at 0.3 over the blue.
    EXPECT_EQ (disabled.getPixelAt (3, 1), blue);
    EXPECT_GE (brightestRed (active), 240);

    // 50 + (int) (0.3 * 205) = 50 + 61 = 111. The margin of 6 leaves room for rounding and for
    // glyph pixels that are not fully covered.
    const auto faintRed = blue.getRed() + (int) (0.3f * (255 - blue.getRed()));
    EXPECT_NEAR (brightestRed (disabled), faintRed, 6);

    // A disabled item that is not highlighted gets no bar.
    item.isHighlighted = false;
    EXPECT_EQ (drawItem (lf, item).getPixelAt (3, 1).getAlpha(), 0);
}

TEST (CustomMenu, ChineseTextUsesTheDefaultTypefaceEvenWhenOneIsSet)
{
    looks_test::ScopedApplicationTypeface typeface;
    juce::CustomMenu menu (0);
    auto& lf = menu.getLookAndFeelLocal();
    lf.fontHeight = 16;

    ItemDrawing english, zh;
    english.text = "English";
    zh.text = chinese();

    // Both references are drawn before the typeface is set, since the look is shared and draws
    // with whatever its fields hold at that moment.
    const auto englishDefault = drawItem (lf, english);
    const auto chineseDefault = drawItem (lf, zh);

    lf.typeface = serifTypeface();
    ASSERT_NE (lf.typeface, nullptr);

    const auto englishSerif = drawItem (lf, english);
    const auto chineseSerif = drawItem (lf, zh);

    // The English text has to change, or the equal Chinese images would prove nothing about the
    // typeface. The ink count below rules out that the Chinese images are equal because both are
    // blank.
    EXPECT_FALSE (samePixels (englishDefault, englishSerif));
    EXPECT_TRUE (samePixels (chineseDefault, chineseSerif));
    EXPECT_GT (countInkedPixels (chineseDefault), 60);
}

TEST (CustomMenu, FontIsLimitedToTheItemHeightOver1Point3)
{
    juce::CustomMenu menu (0);
    auto& lf = menu.getLookAndFeelLocal();

    ItemDrawing item;
    item.area = { 0, 0, 160, 18 };
    item.text = "Hxg English";

    // Sets the height on the shared look before each drawing, so the calls below do not depend on
    // their order.
    const auto drawnWith = [&] (int fontHeight)
    {
        lf.fontHeight = fontHeight;
        return drawItem (lf, item);
    };

    // 18 / 1.3 = 13.85: 16 and 40 both shrink to it, 13 stays as it is.
    const auto at16 = drawnWith (16);
    EXPECT_TRUE (samePixels (at16, drawnWith (40)));
    EXPECT_FALSE (samePixels (at16, drawnWith (13)));
    // Below the limit a single step of height must show, which also proves that the pixel
    // comparison is fine enough for the checks above.
    EXPECT_FALSE (samePixels (drawnWith (13), drawnWith (12)));
}

TEST (CustomMenu, TickSubMenuArrowAndShortcutHaveTheirPlaces)
{
    juce::CustomMenu menu (0);
    auto& lf = menu.getLookAndFeelLocal();
    lf.fontHeight = 16;

    ItemDrawing item;
    item.area = { 0, 0, 200, 24 };

    // r = 1..198 x 1..22; the icon strip is 22 * 5 / 4 = 27 wide.
    const juce::Rectangle<int> iconStrip (1, 1, 27, 22);
    // Columns 180 to 198, ending at the right edge of r.
    const juce::Rectangle<int> rightEnd (180, 1, 19, 22);

    // A bare item leaves the image blank, so ink found below comes from the one feature that is
    // switched on. Each flag is therefore reset before the next is set.
    EXPECT_EQ (countInkedPixels (drawItem (lf, item)), 0);

    item.isTicked = true;
    EXPECT_GT (inkedPixelsIn (drawItem (lf, item), iconStrip.reduced (3)), 20);
    // The same strip moved to columns 40 to 66 stays empty, so the tick does not spill into the
    // text's space.
    EXPECT_EQ (inkedPixelsIn (drawItem (lf, item), iconStrip.withX (40)), 0);
    item.isTicked = false;

    item.hasSubMenu = true;
    const auto withArrow = drawItem (lf, item);
    EXPECT_GT (inkedPixelsIn (withArrow, rightEnd), 5);
    EXPECT_EQ (inkedPixelsIn (withArrow, iconStrip), 0);
    item.hasSubMenu = false;

    item.shortcut = "Ctrl+L";
    EXPECT_GT (inkedPixelsIn (drawItem (lf, item), rightEnd), 5);
}

TEST (CustomMenu, LongTextStaysOnOneLineAndLongShortcutEndsInAnEllipsis)
{
    juce::CustomMenu menu (0);
    auto& lf = menu.getLookAndFeelLocal();
    lf.fontHeight = 16;

    ItemDrawing item;
    item.area = { 0, 0, 120, 24 };
    // 12 * 9 = 108 characters, far more than 120 pixels can hold at this height.
    item.text = juce::String::repeatedString ("Language ", 12);

    const auto longText = drawItem (lf, item);
    // Nothing is drawn beyond r (1 in from the edges) less 3 on the right.
    EXPECT_EQ (inkedPixelsIn (longText, { 116, 0, 4, 24 }), 0);
    // Columns 80 to 115 must hold ink, so the text uses the width up to its limit instead of
    // stopping early or vanishing.
    EXPECT_GT (inkedPixelsIn (longText, { 80, 0, 36, 24 }), 10);

    item.text = {};
    item.shortcut = juce::String::repeatedString ("W", 40);

    const auto longShortcut = drawItem (lf, item);
    EXPECT_EQ (inkedPixelsIn (longShortcut, { 116, 0, 4, 24 }), 0);

    // The last inked columns are the dots of the ellipsis: two or three rows high, where
    // a "W" would be about ten.
    int right = -1;

    // Leaves the last inked column in right, or -1 for a blank image, which the assertion below
    // catches. That assertion also keeps right - 5 inside the image.
    for (int x = 0; x < longShortcut.getWidth(); ++x)
        if (inkedPixelsIn (longShortcut, { x, 0, 1, 24 }) > 0)
            right = x;

    ASSERT_GT (right, 60);
    const auto tail = longShortcut.getClippedImage ({ right - 5, 0, 6, 24 });
    int top = 24, bottom = -1;

    // Measures the height of the ink in the last six columns. Column right has ink, so at least
    // one row is found and the starting values 24 and -1 are replaced.
    for (int y = 0; y < 24; ++y)
        if (inkedPixelsIn (tail, { 0, y, tail.getWidth(), 1 }) > 0)
        {
            top = juce::jmin (top, y);
            bottom = y;
        }

    EXPECT_LE (bottom - top + 1, 4);
}
