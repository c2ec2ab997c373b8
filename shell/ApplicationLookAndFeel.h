#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/**
    The program-wide default look, which the alerts, the questions and whatever else has no
    look of its own are drawn with: juce::LookAndFeel_V4's light scheme, except that the
    button with the keyboard focus carries the ring the window's own buttons carry
    (CustomLookAndFeel::drawFocusRing), so that Tab in a question shows where Return goes.

    Install it as the default look-and-feel on the message thread; it must outlive every
    component that uses it.
*/
class ApplicationLookAndFeel  : public juce::LookAndFeel_V4
{
public:
    ApplicationLookAndFeel();
    ~ApplicationLookAndFeel() override;

    /** LookAndFeel_V4's rounded button, and inside its edge the focus ring while the button
        has the keyboard focus.
    */
    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ApplicationLookAndFeel)
};
