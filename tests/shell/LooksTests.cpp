// The window frame and the control looks, drawn into images and checked pixel by pixel.

#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "tests/shell/LooksTestHelpers.h"
#include "shell/CustomLookAndFeel.h"
#include "shell/MyDocumentWindow.h"

using looks_test::isNear;
using looks_test::snapshot;

namespace
{
    // The 43, 5, 6 and 24 x 28 expected in HasOnlyAnImageCloseButtonInsideItsSlot are worked out
    // for this height and must change with it.
    constexpr int barHeight = 40;
    const juce::Colour titleBarFill (0xffc0c0c0);
    const juce::Colour titleText (0xff676767);

    // Kept off the desktop, so the tests need no display. Such a window is never active, which the
    // tests on the name's grey and the faint close button rely on.
    struct TestWindow  : public MyDocumentWindow
    {
        explicit TestWindow (const juce::String& name, int width = 420)
            : MyDocumentWindow (name, juce::Colours::lightgrey, juce::DocumentWindow::closeButton, false)
        {
            setTitleBarHeight (barHeight);
            setSize (width, 160);
            setVisible (true);
        }
    };

    // Counts over a half-open area: the right and bottom edges are excluded, so neighbouring areas
    // share no pixel and an empty area gives 0.
    int countPixels (const juce::Image& image, juce::Rectangle<int> area, std::function<bool (juce::Colour)> test)
    {
        int count = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (test (image.getPixelAt (x, y)))
                    ++count;

        return count;
    }

    /** The smallest rectangle of the area that holds all its text (anything that is not the
        flat title-bar fill); empty when there is none.
    */
    juce::Rectangle<int> textBounds (const juce::Image& image, juce::Rectangle<int> area)
    {
        juce::Rectangle<int> bounds;
        bool found = false;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (! isNear (image.getPixelAt (x, y), titleBarFill, 3))
                {
                    // One pixel wide and high, so the union ends one past the last text pixel:
                    // text in columns 10 to 19 gives the range 10 to 20, of length 10.
                    const juce::Rectangle<int> pixel (x, y, 1, 1);
                    bounds = found ? bounds.getUnion (pixel) : pixel;
                    found = true;
                }

        return bounds;
    }

    // The area must leave out the close button, since its cross differs from the fill and would be
    // taken for text. Without text the range is empty, so callers check that before they use its
    // ends.
    juce::Range<int> textColumns (const juce::Image& image, juce::Rectangle<int> area)
    {
        return textBounds (image, area).getHorizontalRange();
    }

    // Gives the rows as a range whose end is one below the lowest text pixel, which lets the
    // ellipsis test compare heights and baselines.
    juce::Range<int> textRows (const juce::Image& image, juce::Rectangle<int> area)
    {
        return textBounds (image, area).getVerticalRange();
    }
}

//==============================================================================
TEST (MyDocumentWindow, TitleBarIsFlatSilverWithAGreyCentredName)
{
    TestWindow window ("VYN Device Updater");

    // Colours set on the window must not change the frame's own colours.
    window.setBackgroundColour (juce::Colours::red);
    window.setColour (juce::DocumentWindow::textColourId, juce::Colours::blue);

    const auto image = snapshot (window);
    const auto bar = window.getTitleBarArea();
    ASSERT_EQ (bar.getHeight(), barHeight);

    // Near the top, near the bottom and in the middle of the top edge, with tolerance 0: a
    // gradient, an outline or the red background set above would show in at least one of them.
    EXPECT_TRUE (isNear (image.getPixelAt (bar.getX() + 3, bar.getY() + 2), titleBarFill, 0));
    EXPECT_TRUE (isNear (image.getPixelAt (bar.getX() + 3, bar.getBottom() - 2), titleBarFill, 0));
    EXPECT_TRUE (isNear (image.getPixelAt (bar.getCentreX(), bar.getY() + 1), titleBarFill, 0));

    // Cut at the close button's left edge, to keep the cross out of the text measurements.
    const auto textArea = bar.withTrimmedRight (bar.getRight() - window.getCloseButton()->getX());

    // Blended edge pixels of the letters mostly miss the tolerance of 2, so the count rests on the
    // solid strokes.
    EXPECT_GT (countPixels (image, textArea, [] (juce::Colour c) { return isNear (c, titleText, 2); }), 30);
    // The greys have equal channels and never pass this test; the blue set above, 255 against a
    // red of 0, would.
    EXPECT_EQ (countPixels (image, bar, [] (juce::Colour c) { return c.getBlue() > c.getRed() + 40; }), 0);

    // Not active (no desktop here): the name is the same grey, not a dimmed one.
    EXPECT_FALSE (window.isActiveWindow());

    // Centred in the whole bar: as much room on its left as on its right.
    const auto columns = textColumns (image, textArea);
    ASSERT_FALSE (columns.isEmpty());
    // The range's end is one past the last text column, so both differences count blank columns.
    // Measuring to the bar's end, not to the button, is what tells centring in the whole bar from
    // centring in the space left of the button.
    EXPECT_NEAR (columns.getStart() - bar.getX(), bar.getRight() - columns.getEnd(), 3);
}

TEST (MyDocumentWindow, LongNameEndsInAnEllipsisLeftOfTheCloseButton)
{
    // Sixty wide letters cannot fit into 300 pixels, so the name has to be shortened.
    TestWindow window (juce::String::repeatedString ("W", 60), 300);

    const auto image = snapshot (window);
    const auto bar = window.getTitleBarArea();
    const auto* close = window.getCloseButton();
    ASSERT_NE (close, nullptr);

    const auto columns = textColumns (image, bar.withRight (close->getX()));
    ASSERT_FALSE (columns.isEmpty());

    // The title space ends an eighth of the button's x short of the button.
    EXPECT_LE (columns.getEnd(), close->getX() - close->getX() / 8);

    // The last few columns hold the dots of the ellipsis: low and short, unlike a "W".
    const auto tail = juce::Rectangle<int> (columns.getEnd() - 10, bar.getY(), 10, bar.getHeight());
    const auto tailRows = textRows (image, tail);
    // The first 10 columns of text hold part of a "W" and serve as the measure for the tail, so no
    // font size has to be assumed.
    const auto wRows = textRows (image, juce::Rectangle<int> (columns.getStart(), bar.getY(), 10, bar.getHeight()));

    ASSERT_FALSE (tailRows.isEmpty());
    EXPECT_LE (tailRows.getLength(), 4);
    EXPECT_GE (wRows.getLength(), 10);
    // The dots must start within 4 rows of the bottom of the "W". If the letter's range ended at
    // row 27, they could start at row 23 or lower, but not at mid-height.
    EXPECT_GE (tailRows.getStart(), wRows.getEnd() - 4);
}

TEST (MyDocumentWindow, HasOnlyAnImageCloseButtonInsideItsSlot)
{
    TestWindow window ("Updater");
    const auto bar = window.getTitleBarArea();

    // The window's own look-and-feel made the buttons, not the default one.
    EXPECT_NE (dynamic_cast<MyDocumentWindow::SelfLookAndFeel*> (&window.getLookAndFeel()), nullptr);
    EXPECT_EQ (window.getMinimiseButton(), nullptr);
    EXPECT_EQ (window.getMaximiseButton(), nullptr);

    auto* close = dynamic_cast<juce::ImageButton*> (window.getCloseButton());
    ASSERT_NE (close, nullptr);
    EXPECT_TRUE (close->getName().isEmpty());

    // A 40-pixel bar: slot 35 wide starting 43 left of the bar's end; the button is 24 x 28.
    const auto slotX = bar.getRight() - 43;
    // The offsets are 0.15 of the 35 x 40 slot (5.25 and 6) and the size is 0.7 of it (24.5 and
    // 28), fractions dropped. ButtonPlacementForBothSides checks the same shares on a 21-pixel
    // bar.
    EXPECT_EQ (close->getBounds(), juce::Rectangle<int> (slotX + 5, bar.getY() + 6, 24, 28));

    // The whole rectangle takes clicks, also where the cross is transparent.
    auto& closeComponent = static_cast<juce::Component&> (*close);
    // The first point lies in the blank rows above the cross, the second at the middle of the
    // right edge, between two arms.
    EXPECT_TRUE (closeComponent.hitTest (0, 0));
    EXPECT_TRUE (closeComponent.hitTest (close->getWidth() - 1, close->getHeight() / 2));
}

TEST (MyDocumentWindow, CloseButtonShowsTheLightCrossUnderTheMouseAndWhilePressed)
{
    MyDocumentWindow::SelfLookAndFeel lf;
    // The caller owns the button it gets here, hence the unique_ptr; in a real window the window
    // takes that role.
    std::unique_ptr<juce::Button> close (lf.createDocumentWindowButton (juce::DocumentWindow::closeButton));
    ASSERT_NE (close, nullptr);
    // The size that a 40-pixel title bar gives the button, which the sample points below depend
    // on.
    close->setSize (24, 28);

    const struct { juce::Button::ButtonState state; juce::uint32 expected; } cases[] =
    {
        { juce::Button::buttonNormal, 0xff818181 },
        { juce::Button::buttonOver,   0xffb6b6b6 },
        { juce::Button::buttonDown,   0xffb6b6b6 },
    };

    for (auto& c : cases)
    {
        close->setState (c.state);
        const auto image = snapshot (*close);

        SCOPED_TRACE (c.state);
        // The cross keeps its proportions: 24 x 24, 2 pixels down. Its middle is solid,
        // the middle of its top edge is clear.
        EXPECT_TRUE (isNear (image.getPixelAt (12, 14), juce::Colour (c.expected), 2));
        // The 24 x 24 cross is centred in 28 rows, (28 - 24) / 2 = 2 down, so this is its own
        // pixel (1, 1), at the end of an arm. Likewise (12, 14) is its centre (12, 12), and (12,
        // 3) is (12, 1), between the upper arms.
        EXPECT_TRUE (isNear (image.getPixelAt (1, 3), juce::Colour (c.expected), 2));
        EXPECT_EQ (image.getPixelAt (12, 3).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (12, 0).getAlpha(), 0);
    }
}

TEST (MyDocumentWindow, CloseButtonOfAnInactiveWindowIsFaint)
{
    // JUCE disables the title-bar buttons of a window that is not active.
    TestWindow window ("Updater");
    auto* close = window.getCloseButton();
    ASSERT_NE (close, nullptr);
    ASSERT_FALSE (window.isActiveWindow());
    EXPECT_FALSE (close->isEnabled());

    // Alpha is 0.3 * 255 = 76.5. JUCE keeps ARGB pixels premultiplied, so the grey read back
    // through so low an alpha can be off by rounding, which the tolerance of 2 absorbs.
    EXPECT_TRUE (isNear (snapshot (*close).getPixelAt (12, 14), juce::Colour (0xff818181).withAlpha (0.3f), 2));
}

TEST (MyDocumentWindow, ButtonPlacementForBothSides)
{
    MyDocumentWindow::SelfLookAndFeel lf;
    TestWindow window ("Updater");

    // Holds the bar's rectangle as passed in, then the expected bounds. The buttons are listed
    // close, maximise, minimise, the reverse of the order in which positionDocumentWindowButtons
    // takes them.
    struct Case { int x, y, w, h; bool onLeft; juce::Rectangle<int> close, maximise, minimise; };

    const Case cases[] =
    {
        // b = 35: slot at 10 + 400 - 8 - 35 = 367, close inside it, then 43 and 35 further left.
        { 10, 3, 400, 40, false, { 372, 9, 24, 28 }, { 324, 3, 35, 40 }, { 289, 3, 35, 40 } },
        // On the left: 4 in, then minimise before maximise.
        { 10, 3, 400, 40, true,  { 19, 9, 24, 28 },  { 84, 3, 35, 40 },  { 49, 3, 35, 40 } },
        // b = 21 - 2 = 19, slot at 200 - 4 - 19 = 177: close at 0.15 * 19 = 2.85 and
        // 0.15 * 21 = 3.15, 13.3 x 14.7; then 23 and 19 further left.
        { 0, 0, 200, 21, false, { 179, 3, 13, 14 },  { 154, 0, 19, 21 }, { 135, 0, 19, 21 } },
    };

    for (auto& c : cases)
    {
        juce::TextButton close, maximise, minimise;
        // Plain text buttons will do, as only their bounds are read. For the left-hand case the
        // slot starts at 10 + 4 = 14, so close lands at 14 + 5 = 19, minimise at 14 + 35 = 49 and
        // maximise at 49 + 35 = 84.
        lf.positionDocumentWindowButtons (window, c.x, c.y, c.w, c.h, &minimise, &maximise, &close, c.onLeft);

        SCOPED_TRACE (c.h);
        SCOPED_TRACE (c.onLeft);
        EXPECT_EQ (close.getBounds(), c.close);
        EXPECT_EQ (maximise.getBounds(), c.maximise);
        EXPECT_EQ (minimise.getBounds(), c.minimise);
    }
}

TEST (MyDocumentWindow, OffersNoButtonsButClose)
{
    MyDocumentWindow::SelfLookAndFeel lf;

    std::unique_ptr<juce::Button> close (lf.createDocumentWindowButton (juce::DocumentWindow::closeButton));
    ASSERT_NE (dynamic_cast<juce::ImageButton*> (close.get()), nullptr);

    auto* image = dynamic_cast<juce::ImageButton*> (close.get());
    // This is the size of the source image; the button scales it down when it draws, to 24 x 24 in
    // a 40-pixel bar.
    EXPECT_EQ (image->getNormalImage().getWidth(), 64);
    EXPECT_EQ (image->getOverImage().getHeight(), 64);
    // JUCE compares images by the pixel data they share, not pixel by pixel, so this shows only
    // that two separate images are in use. Their colours are checked in the test of the light
    // cross.
    EXPECT_NE (image->getNormalImage(), image->getOverImage());

    std::unique_ptr<juce::Button> minimise (lf.createDocumentWindowButton (juce::DocumentWindow::minimiseButton));
    std::unique_ptr<juce::Button> maximise (lf.createDocumentWindowButton (juce::DocumentWindow::maximiseButton));
    // Null is the answer for a button type that is not offered, which is why the window's own
    // minimise and maximise pointers are null too.
    EXPECT_EQ (minimise, nullptr);
    EXPECT_EQ (maximise, nullptr);
}

//==============================================================================
TEST (CustomLookAndFeel, TextButtonFontGrowsHalfAsFastAbove24Pixels)
{
    CustomLookAndFeel lf;
    juce::TextButton button ("b");

    // Up to 24 pixels the font is 0.6 of the height; above that, each further pixel adds 0.3. So
    // 24 gives 14.4, 30 gives 14.4 + 6 * 0.3 = 16.2, and 100 gives 14.4 + 76 * 0.3 = 37.2.
    const struct { int height; float font; } cases[] =
    {
        { 10, 6.0f }, { 20, 12.0f }, { 24, 14.4f }, { 30, 16.2f }, { 40, 19.2f }, { 100, 37.2f },
    };

    for (auto& c : cases)
    {
        const auto font = lf.getTextButtonFont (button, c.height);
        SCOPED_TRACE (c.height);
        EXPECT_FLOAT_EQ (font.getHeight(), c.font);
        EXPECT_FALSE (font.isBold());
    }
}

TEST (CustomLookAndFeel, ButtonBackgroundIsARoundedFlatFill)
{
    CustomLookAndFeel lf;
    juce::TextButton button ("b");
    button.setSize (80, 30);

    const juce::Colour colour (0xff3a7bd5);
    const auto base = colour.withMultipliedSaturation (0.9f);     // no keyboard focus here

    // The fourth case fixes the precedence: a button both pressed and under the mouse gets the
    // pressed contrast of 0.2, not 0.1 and not the sum.
    const struct { bool enabled, over, down; juce::Colour expected; } cases[] =
    {
        { true,  false, false, base },
        { true,  true,  false, base.contrasting (0.1f) },
        { true,  false, true,  base.contrasting (0.2f) },
        { true,  true,  true,  base.contrasting (0.2f) },
        { false, false, false, base.withMultipliedAlpha (0.5f) },
    };

    for (auto& c : cases)
    {
        button.setEnabled (c.enabled);
        juce::Image image (juce::Image::ARGB, 80, 30, true);

        {
            // The inner scope destroys the Graphics object before the pixels are read, so no
            // drawing can still be pending.
            juce::Graphics g (image);
            lf.drawButtonBackground (g, button, colour, c.over, c.down);
        }

        SCOPED_TRACE (juce::String (c.enabled ? "enabled" : "disabled") + (c.over ? " over" : "") + (c.down ? " down" : ""));
        EXPECT_TRUE (isNear (image.getPixelAt (40, 15), c.expected, 2));
        EXPECT_TRUE (isNear (image.getPixelAt (1, 15), c.expected, 2));
        // With the two points above, this shows that the fill reaches the edges of the button and
        // is not inset.
        EXPECT_TRUE (isNear (image.getPixelAt (40, 0), c.expected, 2));
        // Corner size 10: the very corners stay clear.
        EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0);
        // The pixel's centre (79.5, 29.5) is about 13.4 from the arc's centre (70, 20), well
        // outside the radius of 10, so not even a blended edge touches it.
        EXPECT_EQ (image.getPixelAt (79, 29).getAlpha(), 0);
    }
}

TEST (CustomLookAndFeel, DisabledButtonIsDrawnAtHalfAlpha)
{
    CustomLookAndFeel lf;
    // No text, so the middle pixel shows the background alone.
    juce::TextButton button ("");
    button.setLookAndFeel (&lf);
    button.setSize (60, 24);
    button.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff20a040));

    const auto enabled = snapshot (button).getPixelAt (30, 12);
    button.setEnabled (false);
    const auto disabled = snapshot (button).getPixelAt (30, 12);
    // Detached here because the look-and-feel is a local that the button only refers to.
    button.setLookAndFeel (nullptr);

    EXPECT_EQ (enabled.getAlpha(), 255);
    // Half of 255 is 127.5, so either rounding passes.
    EXPECT_NEAR (disabled.getAlpha(), 128, 1);
    // Made opaque again, the disabled colour must match the enabled one: disabling changes the
    // alpha and leaves the hue alone.
    EXPECT_TRUE (isNear (disabled.withAlpha (1.0f), enabled, 2));
}

TEST (CustomLookAndFeel, LabelIsDrawnAsAProgressBar)
{
    CustomLookAndFeel lf;
    juce::Label label;
    label.setLookAndFeel (&lf);
    label.setSize (200, 8);

    // Three clearly different opaque colours, so a tolerance of 0 can tell bar, highlight and
    // background apart.
    const juce::Colour background (0xff202020), bar (0xff10c010), highlight (0xffd02020);
    label.setColour (juce::Label::backgroundColourId, background);
    label.setColour (juce::Label::textColourId, bar);
    label.setColour (juce::TextEditor::highlightColourId, highlight);

    // The text is read as a percentage of the 200-pixel width: "37.5 %" gives 75 and "0.5" gives
    // 1. Values above 100 are capped at the full width, negative ones fill it in the highlight
    // colour, and zero, empty or non-numeric text, "nan" included, draws no bar.
    const struct { const char* text; int barWidth; juce::Colour colour; } cases[] =
    {
        { "150",      200, bar },
        { "100",      200, bar },
        { "37.5 %",    75, bar },
        { "0.5",        1, bar },
        { "0.0 %",      0, highlight },
        { "",           0, highlight },
        { "abc",        0, highlight },
        { "nan",        0, highlight },
        { "-1",       200, highlight },
        { "-0.01 %",  200, highlight },
    };

    for (auto& c : cases)
    {
        label.setText (c.text, juce::dontSendNotification);
        const auto image = snapshot (label);

        SCOPED_TRACE (c.text);

        // Probes both ends of the label and both sides of the bar's end. For a width of 75, pixel
        // 74 must be bar and pixel 75 background.
        for (int x : { 0, c.barWidth - 1, c.barWidth, 199 })
        {
            // A width of 0 gives the probe -1 and a full bar gives 200, both outside the label.
            if (x < 0 || x >= 200)
                continue;

            const auto expected = x < c.barWidth ? c.colour : background;
            EXPECT_TRUE (isNear (image.getPixelAt (x, 4), expected, 0)) << "x = " << x;
        }

        // No text is drawn over the bar.
        EXPECT_EQ (countPixels (image, { 0, 0, 200, 8 },
                                [&] (juce::Colour p) { return ! isNear (p, background, 0) && ! isNear (p, c.colour, 0); }), 0);
    }

    label.setLookAndFeel (nullptr);
}

