// Writes the two title-bar close-button images, close_dark.png and close_light.png:
// 64 x 64 RGBA, a diagonal cross in opaque grey on a transparent background.
//
//   make_close_images <output folder>
//
// The cross is two bars from corner to corner within pixels 1 to 61 of each axis,
// 16 pixels wide measured across a row; where a bar meets the edge of that square
// its end is cut straight, at 45 degrees to the bar.

#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include <iostream>

namespace
{
    constexpr int imageSize = 64;
    constexpr float squareStart = 1.0f;     // first pixel of the cross
    constexpr float squareEnd = 62.0f;      // one past its last pixel (61)
    constexpr float halfBarWidth = 8.0f;    // half the width across a row

    juce::Path makeCross()
    {
        const auto a = squareStart, b = squareEnd, d = halfBarWidth;

        // The bar along the main diagonal: all points with |x - y| <= d inside the square.
        const juce::Point<float> bar[] { { a, a }, { a + d, a }, { b, b - d }, { b, b }, { b - d, b }, { a, a + d } };

        juce::Path cross;
        cross.startNewSubPath (bar[0]);

        for (auto& p : bar)
            cross.lineTo (p);

        cross.closeSubPath();

        // The other bar is its mirror image, traced backwards so that both turn the same
        // way and the place where they cross stays filled.
        const auto mirror = [a, b] (juce::Point<float> p) { return juce::Point<float> (a + b - p.x, p.y); };

        cross.startNewSubPath (mirror (bar[5]));

        for (int i = 5; i >= 0; --i)
            cross.lineTo (mirror (bar[i]));

        cross.closeSubPath();
        return cross;
    }

    bool writeImage (const juce::File& file, juce::Colour colour)
    {
        juce::Image image (juce::Image::ARGB, imageSize, imageSize, true);

        {
            juce::Graphics g (image);
            g.setColour (colour);
            g.fillPath (makeCross());
        }

        file.deleteFile();
        juce::FileOutputStream out (file);

        if (! out.openedOk())
            return false;

        juce::PNGImageFormat png;
        return png.writeImageToStream (image, out) && out.getStatus().wasOk();
    }
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: make_close_images <output folder>\n";
        return 2;
    }

    // Drawing uses JUCE's shared caches, which this tidies away at the end.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);

    if (! folder.createDirectory())
    {
        std::cerr << "cannot create " << folder.getFullPathName() << "\n";
        return 1;
    }

    const bool ok = writeImage (folder.getChildFile ("close_dark.png"),  juce::Colour (0xff818181))
                 && writeImage (folder.getChildFile ("close_light.png"), juce::Colour (0xffb6b6b6));

    if (! ok)
    {
        std::cerr << "cannot write the images into " << folder.getFullPathName() << "\n";
        return 1;
    }

    return 0;
}
