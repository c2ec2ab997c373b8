#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "shell/ApplicationLookAndFeel.h"
#include "shell/DefaultTypeface.h"

#include <cstdlib>

namespace looks_test
{
    /** True if every channel, alpha included, is within the tolerance. */
    inline bool isNear (juce::Colour a, juce::Colour b, int tolerance)
    {
        return std::abs ((int) a.getRed()   - (int) b.getRed())   <= tolerance
            && std::abs ((int) a.getGreen() - (int) b.getGreen()) <= tolerance
            && std::abs ((int) a.getBlue()  - (int) b.getBlue())  <= tolerance
            && std::abs ((int) a.getAlpha() - (int) b.getAlpha()) <= tolerance;
    }

    /** The component and its children drawn into an image of its size. */
    inline juce::Image snapshot (juce::Component& component)
    {
        return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
    }

    /** True if the two images have the same size and the same pixels. */
    inline bool samePixels (const juce::Image& a, const juce::Image& b)
    {
        if (a.getBounds() != b.getBounds())
            return false;

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;

        return true;
    }

    /** Number of pixels that are not fully transparent. */
    inline int countInkedPixels (const juce::Image& image)
    {
        int count = 0;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getAlpha() != 0)
                    ++count;

        return count;
    }

    /** While it exists, the process-wide default look-and-feel is a fresh one with the
        application's chosen default typeface, as the application sets it up at start.
    */
    struct ScopedApplicationTypeface
    {
        ScopedApplicationTypeface()
        {
            juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
            choice = DefaultTypeface::installOn (lookAndFeel);
        }

        ~ScopedApplicationTypeface()
        {
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
            juce::Typeface::clearTypefaceCache();
        }

        ApplicationLookAndFeel lookAndFeel;
        DefaultTypeface::Choice choice = DefaultTypeface::Choice::unchanged;
    };
}
