#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/**
    The look of the updater's controls: flat rounded buttons whose font grows with
    their height, and labels drawn as a horizontal progress bar.

    Set it on the controls that should look this way; it must outlive them (or be
    detached from them first). Everything not overridden is juce::LookAndFeel_V2's.
*/
class CustomLookAndFeel  : public juce::LookAndFeel_V2
{
public:
    CustomLookAndFeel() = default;

    /** The ring around the button that has the keyboard focus. */
    static inline const juce::Colour focusRingColour { 0xff1c3f6e };
    static constexpr float focusRingThickness = 2.0f;
    ~CustomLookAndFeel() override;

    /** Fills the button with a rounded rectangle (corner size 10) of the background colour:
        more saturated while the button has the keyboard focus, contrasting a little under
        the mouse and more while pressed, and at half alpha when the button is disabled.
        The button with the keyboard focus also gets a ring of focusRingColour inside its edge.
    */
    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    /** Draws the ring of the button with the keyboard focus: focusRingColour, focusRingThickness
        wide, just inside the button's edge, whose corners have this size; at half alpha on a
        disabled button. Every look of the program marks the focused button with it.
    */
    static void drawFocusRing (juce::Graphics& g, juce::Button& button, float cornerSize);

    /** A plain font 0.6 times the button height up to 24 pixels; above that the height
        grows by 0.3 pixels per pixel, with no upper limit.
    */
    juce::Font getTextButtonFont (juce::TextButton& button, int buttonHeight) override;

    /** Draws the label as a progress bar and no text: the label's text is read as a
        percentage (values above 100 and negative values give a full bar, no number an
        empty one). The bar is in the text colour for a positive number, otherwise in the
        label's juce::TextEditor::highlightColourId colour, over the background colour.
    */
    void drawLabel (juce::Graphics& g, juce::Label& label) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomLookAndFeel)
};
