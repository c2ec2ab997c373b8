// Writes the program's icon, vyn-device-updater.png: 256 x 256 RGBA, installed in the
// hicolor icon theme and carried by the window.
//
//   make_app_icon <output folder>
//
// A rounded square in the window's two button colours (teal at the top, blue at the
// bottom) holding a white chip with four pins on each side, and a white arrow that points
// down into the chip: firmware going into a device.

#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include <iostream>

namespace
{
    constexpr int iconSize = 256;
    constexpr float margin = 8.0f;
    constexpr float cornerSize = 48.0f;
    const juce::Colour topColour    { 0xff21b5b5 };   // Start Update's colour
    const juce::Colour bottomColour { 0xff319cd8 };   // Select File's colour

    void drawIcon (juce::Graphics& g)
    {
        const juce::Rectangle<float> square (margin, margin, iconSize - 2 * margin, iconSize - 2 * margin);

        g.setGradientFill (juce::ColourGradient (topColour, 0.0f, square.getY(), bottomColour, 0.0f, square.getBottom(), false));
        g.fillRoundedRectangle (square, cornerSize);

        g.setColour (juce::Colours::white);

        // The chip, with its pins.
        const juce::Rectangle<float> chip (78.0f, 128.0f, 100.0f, 84.0f);
        g.drawRoundedRectangle (chip, 8.0f, 10.0f);

        for (int i = 0; i < 4; ++i)
        {
            const auto x = chip.getX() + 17.0f + (float) i * 22.0f;
            g.fillRect (juce::Rectangle<float> (x - 4.0f, chip.getY() - 22.0f, 8.0f, 16.0f));
            g.fillRect (juce::Rectangle<float> (x - 4.0f, chip.getBottom() + 6.0f, 8.0f, 16.0f));
        }

        // The arrow, from above the chip down into it.
        juce::Path arrow;
        arrow.addArrow (juce::Line<float> (128.0f, 30.0f, 128.0f, 168.0f), 22.0f, 62.0f, 46.0f);
        g.fillPath (arrow);
    }
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: make_app_icon <output folder>\n";
        return 2;
    }

    // Drawing uses JUCE's shared caches, which this tidies away at the end.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    const auto file = folder.getChildFile ("vyn-device-updater.png");

    juce::Image image (juce::Image::ARGB, iconSize, iconSize, true);

    {
        juce::Graphics g (image);
        drawIcon (g);
    }

    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;

    if (! folder.isDirectory() || ! out.openedOk() || ! png.writeImageToStream (image, out) || ! out.getStatus().wasOk())
    {
        std::cerr << "cannot write " << file.getFullPathName() << "\n";
        return 1;
    }

    return 0;
}
