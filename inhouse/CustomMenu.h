#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace juce
{

//==============================================================================
/**
    A pop-up menu that carries its own look: a near-opaque white background, a blue
    highlight bar and a font of a chosen height.

    The look-and-feel is installed for the menu's whole life. Use it like any
    PopupMenu (clear, addItem, showMenuAsync) from the message thread; set
    getLookAndFeelLocal().fontHeight before showing it to choose the text size.
*/
class CustomMenu  : public PopupMenu
{
public:
    /** The look of the menu. Whatever it does not override is LookAndFeel_V2's. */
    class LookAndFeelLocal  : public LookAndFeel_V2
    {
    public:
        /** Sets the background and highlight colours; the corner size rounds the
            background and the highlight bar and insets the separator lines.
        */
        explicit LookAndFeelLocal (int cornerSizeToUse);
        ~LookAndFeelLocal() override;

        /** Fills the whole menu with the background colour, corners rounded by cornerSize. */
        void drawPopupMenuBackground (Graphics& g, int width, int height) override;

        /** Draws one item or separator. A highlighted item gets the blue bar even when it is
            disabled; text with characters outside ASCII is drawn in the default typeface at
            fontHeight; the font never exceeds the item height / 1.3.
        */
        void drawPopupMenuItem (Graphics& g, const Rectangle<int>& area,
                                bool isSeparator, bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                                const String& text, const String& shortcutKeyText,
                                const Drawable* icon, const Colour* textColour) override;

        /** A font of fontHeight in typeface if one is set, else in the default typeface. */
        Font getPopupMenuFont() override;

        /** The menu's typeface; when empty the default sans-serif typeface is used. */
        Typeface::Ptr typeface;
        /** The menu font height in pixels; read each time an item is drawn or measured. */
        int fontHeight = 12;
        /** Corner size of the background and the highlight bar, and the separators' side inset. */
        int cornerSize = 0;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LookAndFeelLocal)
    };

    //==============================================================================
    /** Creates an empty menu with the given corner size. */
    explicit CustomMenu (int cornerSize);
    ~CustomMenu();

    /** The menu's own look-and-feel, e.g. to set fontHeight before the menu is shown. */
    LookAndFeelLocal& getLookAndFeelLocal() noexcept    { return lookAndFeel; }

private:
    LookAndFeelLocal lookAndFeel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomMenu)
};

} // namespace juce
