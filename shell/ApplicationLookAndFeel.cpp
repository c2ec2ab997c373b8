#include "shell/ApplicationLookAndFeel.h"

#include "shell/CustomLookAndFeel.h"

ApplicationLookAndFeel::ApplicationLookAndFeel()
    : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getLightColourScheme())
{
}

ApplicationLookAndFeel::~ApplicationLookAndFeel() = default;

void ApplicationLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                                   bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    juce::LookAndFeel_V4::drawButtonBackground (g, button, backgroundColour, shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);

    // LookAndFeel_V4 only makes a focused button a little more saturated: on its light
    // grey buttons that is hardly seen.
    if (button.hasKeyboardFocus (false))
        CustomLookAndFeel::drawFocusRing (g, button, 6.0f);
}
