/*
 * Draws buttons and labels straight from the state of the control, keeping none of its own between
 * calls. A button's background is filled first and the focus ring goes on top of it, through a
 * static method that needs no instance. A label's text is never drawn: it is parsed as a number
 * that sets the width and colour of a bar.
 */
#include "shell/CustomLookAndFeel.h"

#include <cmath>

CustomLookAndFeel::~CustomLookAndFeel() = default;

void CustomLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                              const juce::Colour& backgroundColour,
                                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const float alpha = button.isEnabled() ? 1.0f : 0.5f;

    // Focus on a child of the button counts here too, while the ring below needs the focus on the
    // button itself.
    auto colour = backgroundColour.withMultipliedSaturation (button.hasKeyboardFocus (true) ? 1.3f : 0.9f);

    if (shouldDrawButtonAsDown)
        colour = colour.contrasting (0.2f);
    else if (shouldDrawButtonAsHighlighted)
        colour = colour.contrasting (0.1f);

    colour = colour.withMultipliedAlpha (alpha);

    g.setColour (colour);
    g.fillRoundedRectangle (0.0f, 0.0f, (float) button.getWidth(), (float) button.getHeight(), 10.0f);

    // Where the keyboard is: a dark ring inside the edge, seen on every button colour.
    if (button.hasKeyboardFocus (false))
        drawFocusRing (g, button, 10.0f);
}

void CustomLookAndFeel::drawFocusRing (juce::Graphics& g, juce::Button& button, float cornerSize)
{
    const float alpha = button.isEnabled() ? 1.0f : 0.5f;
    // The stroke is centred on its path, so a ring 2 wide at inset 1.5 covers 0.5 to 2.5 pixels
    // from the edge; the corner size shrinks by the same inset to stay parallel to the button's
    // corner.
    const float inset = 1.5f;

    g.setColour (focusRingColour.withMultipliedAlpha (alpha));
    g.drawRoundedRectangle (inset, inset, (float) button.getWidth() - 2.0f * inset, (float) button.getHeight() - 2.0f * inset,
                            cornerSize - inset, focusRingThickness);
}

juce::Font CustomLookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    const auto h = (float) buttonHeight;

    // Above 24 pixels the text grows half as fast as the button.
    if (buttonHeight <= 24)
        return juce::Font (h * 0.6f, juce::Font::plain);

    // Both formulas give 14.4 at height 24, so the size does not jump there; a height of 40 gives
    // 14.4 + 4.8 = 19.2.
    return juce::Font (24.0f * 0.6f + (h - 24.0f) * 0.3f, juce::Font::plain);
}

void CustomLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    g.fillAll (label.findColour (juce::Label::backgroundColourId));

    auto number = label.getText().getFloatValue();

    // A text reading "nan" would otherwise reach the integer width below.
    if (std::isnan (number))
        number = 0.0f;

    auto value = juce::jmin (number, 100.0f);

    if (value < 0.0f)
        value = 100.0f;

    // The colour goes by number, not by value: "-1" has become a full bar by now but still takes
    // the highlight colour, while "25" on a label 200 wide gives 50 pixels in the text colour.
    const auto barColour = number > 0.0f ? label.findColour (juce::Label::textColourId)
                                         : label.findColour (juce::TextEditor::highlightColourId);

    g.setColour (barColour);
    g.fillRect (0, 0, (int) ((float) label.getWidth() * value / 100.0f), label.getHeight());
}
