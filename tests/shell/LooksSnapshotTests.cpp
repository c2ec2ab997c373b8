// Leaves a picture of the frame, the buttons, the progress bar and the language menu
// in the artefact folder, for a person to look at.

#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "tests/shell/LooksTestHelpers.h"
#include "inhouse/CustomMenu.h"
#include "shell/CustomLookAndFeel.h"
#include "shell/MyDocumentWindow.h"

namespace
{
    juce::String utf8 (const char* text)     { return juce::String (juce::CharPointer_UTF8 (text)); }

    struct Controls  : public juce::Component
    {
        Controls()
        {
            for (auto* b : { &selectFile, &start, &language })
            {
                b->setLookAndFeel (&looks);
                b->setColour (juce::TextButton::buttonColourId, juce::Colour (0xff4a90d9));
                addAndMakeVisible (b);
            }

            start.setEnabled (false);

            progress.setLookAndFeel (&looks);
            progress.setColour (juce::Label::backgroundColourId, juce::Colour (0xffe0e0e0));
            progress.setColour (juce::Label::textColourId, juce::Colour (0xff2e9e3e));
            progress.setText ("37.5 %", juce::dontSendNotification);
            addAndMakeVisible (progress);
        }

        ~Controls() override
        {
            for (auto* c : { (juce::Component*) &selectFile, (juce::Component*) &start,
                             (juce::Component*) &language, (juce::Component*) &progress })
                c->setLookAndFeel (nullptr);
        }

        void resized() override
        {
            auto r = getLocalBounds().reduced (10);
            auto row = r.removeFromTop (30);
            selectFile.setBounds (row.removeFromLeft (120));
            row.removeFromLeft (10);
            start.setBounds (row.removeFromLeft (120));
            row.removeFromLeft (10);
            language.setBounds (row);
            r.removeFromTop (12);
            progress.setBounds (r.removeFromTop (6));
        }

        CustomLookAndFeel looks;
        juce::TextButton selectFile { "Select File" }, start { "Start Update" }, language { utf8 ("\xe8\xaf\xad\xe8\xa8\x80") };
        juce::Label progress;
    };

    juce::Image drawMenu()
    {
        juce::CustomMenu menu (6);
        auto& lf = menu.getLookAndFeelLocal();
        lf.fontHeight = 16;

        const int w = 180, itemH = 24;
        juce::Image image (juce::Image::ARGB, w, 5 * itemH, true);
        juce::Graphics g (image);
        lf.drawPopupMenuBackground (g, w, image.getHeight());

        struct Item { juce::String text; bool separator, active, highlighted, ticked; juce::String shortcut; };
        const Item items[] =
        {
            { "English",                                          false, true,  false, true,  {} },
            { utf8 ("\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87"), false, true,  true,  false, "Ctrl+2" },
            { utf8 ("\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87"), false, true,  false, false, {} },
            { {},                                                 true,  true,  false, false, {} },
            { "Disabled",                                         false, false, true,  false, {} },
        };

        int y = 0;

        for (auto& item : items)
        {
            lf.drawPopupMenuItem (g, { 0, y, w, itemH }, item.separator, item.active, item.highlighted,
                                  item.ticked, false, item.text, item.shortcut, nullptr, nullptr);
            y += itemH;
        }

        return image;
    }
}

TEST (LooksSnapshot, TitleBarButtonsAndMenuArePutInTheArtefactFolder)
{
    looks_test::ScopedApplicationTypeface typeface;

    MyDocumentWindow window ("VYN Device Updater", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, false);
    window.setTitleBarHeight (40);
    window.setContentOwned (new Controls(), false);
    window.setSize (420, 130);
    window.setVisible (true);

    // Off the desktop the window is never active, and JUCE disables the title-bar buttons
    // of an inactive window; enabled, the picture shows the close button as users see it.
    auto* close = window.getCloseButton();
    ASSERT_NE (close, nullptr);
    close->setEnabled (true);

    const auto windowImage = looks_test::snapshot (window);

    close->setState (juce::Button::buttonOver);
    const auto closeOver = looks_test::snapshot (*close);
    close->setState (juce::Button::buttonNormal);

    const auto menu = drawMenu();

    juce::Image sheet (juce::Image::ARGB, 420 + 20 + menu.getWidth() + 10, juce::jmax (windowImage.getHeight(), menu.getHeight()) + 50, true);

    {
        juce::Graphics g (sheet);
        g.fillAll (juce::Colour (0xff606060));
        g.drawImageAt (windowImage, 0, 0);
        g.drawImageAt (menu, 440, 0);
        g.drawImageAt (closeOver, 0, windowImage.getHeight() + 10);
    }

    const auto file = testing_helpers::artefactFolder().getChildFile ("looks_snapshot.png");
    file.deleteFile();

    {
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        juce::PNGImageFormat png;
        ASSERT_TRUE (png.writeImageToStream (sheet, out));
    }

    const auto readBack = juce::ImageFileFormat::loadFrom (file);
    ASSERT_TRUE (readBack.isValid());
    EXPECT_EQ (readBack.getBounds(), sheet.getBounds());
    EXPECT_EQ (readBack.getPixelAt (200, 5), juce::Colour (0xffc0c0c0));
}
