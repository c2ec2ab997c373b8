/*
 * Draws a pop-up menu in its own style, through a look-and-feel object that the menu owns and
 * installs on itself. The menu code calls back into that object to paint the background once and
 * then each item or separator. An item is painted from the outside in: highlight bar, icon or tick
 * on the left, submenu arrow on the right, then the text in what remains. The colours set at
 * construction, the corner size and the font height are shared by these drawing steps.
 */
#include "inhouse/CustomMenu.h"

namespace juce
{

CustomMenu::LookAndFeelLocal::LookAndFeelLocal (int cornerSizeToUse)
{
    setColour (PopupMenu::highlightedBackgroundColourId, Colour (0xff328bfd));
    setColour (PopupMenu::backgroundColourId, Colour (0xfeffffff));
    cornerSize = cornerSizeToUse;
}

CustomMenu::LookAndFeelLocal::~LookAndFeelLocal() = default;

Font CustomMenu::LookAndFeelLocal::getPopupMenuFont()
{
    if (typeface != nullptr)
        return Font (typeface).withHeight ((float) fontHeight);

    return Font ((float) fontHeight, Font::plain);
}

void CustomMenu::LookAndFeelLocal::drawPopupMenuBackground (Graphics& g, int width, int height)
{
    g.setColour (findColour (PopupMenu::backgroundColourId));
    g.fillRoundedRectangle (0.0f, 0.0f, (float) width, (float) height, (float) cornerSize);
}

void CustomMenu::LookAndFeelLocal::drawPopupMenuItem (Graphics& g, const Rectangle<int>& area,
                                                      bool isSeparator, bool isActive, bool isHighlighted,
                                                      bool isTicked, bool hasSubMenu,
                                                      const String& text, const String& shortcutKeyText,
                                                      const Drawable* icon, const Colour* textColourToUse)
{
    // Rectangle's reduced() and removeFrom...() never go below an empty size.
    if (isSeparator)
    {
        auto r = area.reduced (cornerSize, 0);
        // Leaves a dark line with a light one directly below it around the middle: at height 10 it
        // skips 4 rows and paints rows 4 and 5.
        r.removeFromTop (r.getHeight() / 2 - 1);

        g.setColour (Colour (0x33000000));
        g.fillRect (r.removeFromTop (1));

        g.setColour (Colour (0x66ffffff));
        g.fillRect (r.removeFromTop (1));
        return;
    }

    auto textColour = textColourToUse != nullptr ? *textColourToUse
                                                 : findColour (PopupMenu::textColourId);

    auto r = area.reduced (1);

    // A disabled item under the mouse still shows where the mouse is.
    if (isHighlighted)
    {
        g.setColour (findColour (PopupMenu::highlightedBackgroundColourId));
        g.fillRoundedRectangle (Rectangle<int> (area.getX() + 2, area.getY(),
                                                jmax (0, area.getWidth() - 4), area.getHeight()).toFloat(),
                                (float) cornerSize);

        // The highlight text colour replaces even a colour given for this item.
        g.setColour (findColour (PopupMenu::highlightedTextColourId));
    }
    else
    {
        g.setColour (textColour);
    }

    // Opacity changes the current colour, so this must follow the setColour calls above. It then
    // dims the tick, arrow and texts, but not an icon, which is drawn at its own opacity of 1.
    if (! isActive)
        g.setOpacity (0.3f);

    // The check below works because UTF-8 needs more than one byte for each character outside
    // ASCII, so the counts differ.
    auto font = getPopupMenuFont();

    // A chosen typeface may lack Chinese glyphs; the default one has them.
    if (text.length() != (int) text.getNumBytesAsUTF8())
        font = Font ((float) fontHeight, Font::plain);

    const auto maxFontHeight = (float) area.getHeight() / 1.3f;

    if (font.getHeight() > maxFontHeight)
        font.setHeight (maxFontHeight);

    g.setFont (font);

    // This column is removed even without an icon or tick, which keeps all texts aligned. An item
    // 22 high leaves r 20 high, so the column is 25 wide.
    auto iconArea = r.removeFromLeft ((r.getHeight() * 5) / 4).reduced (3).toFloat();

    if (icon != nullptr)
    {
        icon->drawWithin (g, iconArea, RectanglePlacement::centred | RectanglePlacement::onlyReduceInSize, 1.0f);
    }
    else if (isTicked)
    {
        auto tick = getTickShape (1.0f);
        g.fillPath (tick, tick.getTransformToScaleToFit (iconArea, true));
    }

    if (hasSubMenu)
    {
        const auto arrowH = 0.6f * getPopupMenuFont().getAscent();

        // Taking the arrow's strip out of r keeps the text from being laid out beneath it.
        const auto x = (float) r.removeFromRight ((int) arrowH).getX();
        const auto halfH = (float) (r.getY() + r.getHeight() / 2);

        Path p;
        p.addTriangle (x, halfH - arrowH * 0.5f,
                       x, halfH + arrowH * 0.5f,
                       x + arrowH * 0.6f, halfH);

        g.fillPath (p);
    }

    r.removeFromRight (3);
    g.drawFittedText (text, r, Justification::centredLeft, 1, 0.0f);

    if (shortcutKeyText.isNotEmpty())
    {
        auto shortcutFont = font;
        shortcutFont.setHeight (font.getHeight() * 0.75f);
        shortcutFont.setHorizontalScale (0.95f);
        g.setFont (shortcutFont);

        g.drawText (shortcutKeyText, r, Justification::centredRight, true);
    }
}

//==============================================================================
CustomMenu::CustomMenu (int cornerSize)
    : lookAndFeel (cornerSize)
{
    setLookAndFeel (&lookAndFeel);
}

CustomMenu::~CustomMenu()
{
    // Runs before the members are destroyed, so the base menu lets go of lookAndFeel while it
    // still exists.
    setLookAndFeel (nullptr);
}

} // namespace juce
