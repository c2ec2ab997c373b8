// Leaves a picture of the window as the program builds it (its frame with the real main
// content) and of the language menu in the artefact folder, for a person to look at, and
// checks the picture against the window's documented geometry and colours.

#include <gtest/gtest.h>

#include "FindChildWithId.h"
#include "TestHelpers.h"
#include "tests/shell/LooksTestHelpers.h"
#include "inhouse/CustomMenu.h"
#include "shell/CustomLookAndFeel.h"
#include "shell/LanguageSettings.h"
#include "shell/MyDocumentWindow.h"
#include "shell/UpdaterLanguages.h"
#include "ui/MainContentComponent.h"
#include "VirtualHidBus.h"

namespace
{
    juce::String utf8 (const char* text)     { return juce::String (juce::CharPointer_UTF8 (text)); }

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

TEST (LooksSnapshot, TheWindowAndTheMenuArePutInTheArtefactFolder)
{
    looks_test::ScopedApplicationTypeface typeface;
    vhid::Bus::get().reset();      // no device: Start Update stays disabled

    LanguageSettings settings ("VYN/USB_HID_Updater", "config.cfg");
    addUpdaterLanguages (settings);
    settings.setLanguage ("en");

    // Framed as the main window frames its content, in its order: the window fits the
    // content (350 x 350) under JUCE's default 26-pixel title bar, then the 40-pixel bar
    // and the 4-pixel resizable border take their room from the content. Off the desktop,
    // as no display is needed.
    MyDocumentWindow window ("VYN Device Updater", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, false);
    window.setContentOwned (new MainContentComponent (settings), true);
    window.setTitleBarHeight (40);
    window.setResizable (true, false);
    window.setVisible (true);
    window.setResizeLimits (350, 350, 9999, 9999);

    // The content's first device search is posted; the picture shows its outcome.
    ASSERT_TRUE (testing_helpers::runMessageLoopUntil ([&]
    {
        auto* content = dynamic_cast<MainContentComponent*> (window.getContentComponent());
        return content != nullptr && testing_helpers::findChildWithId<juce::Label> (*content, "deviceStatusLabel").getText().isNotEmpty();
    }));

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

    juce::Image sheet (juce::Image::ARGB, windowImage.getWidth() + 20 + menu.getWidth() + 10,
                       juce::jmax (windowImage.getHeight(), menu.getHeight()) + 50, true);

    {
        juce::Graphics g (sheet);
        g.fillAll (juce::Colour (0xff606060));
        g.drawImageAt (windowImage, 0, 0);
        g.drawImageAt (menu, windowImage.getWidth() + 20, 0);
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

    const auto image = juce::ImageFileFormat::loadFrom (file);
    ASSERT_TRUE (image.isValid());
    ASSERT_EQ (image.getBounds(), sheet.getBounds());

    // The documented numbers: a 358 x 384 window (350 + 8 by 350 + 26 + 8) whose content,
    // 4 pixels in and 44 down, is 350 x 336; the title bar silver; each control where the
    // layout puts it at that size and in its colour (a button's colour with its saturation
    // times 0.9, half its alpha when disabled; the bar "100", full and teal, at H - 100).
    EXPECT_EQ (windowImage.getBounds(), juce::Rectangle<int> (0, 0, 358, 384));
    ASSERT_NE (window.getContentComponent(), nullptr);
    EXPECT_EQ (window.getContentComponent()->getBounds(), juce::Rectangle<int> (4, 44, 350, 336));
    const juce::Colour silver (0xffc0c0c0);
    auto button = [] (juce::uint32 argb) { return juce::Colour (argb).withMultipliedSaturation (0.9f); };
    auto at = [&] (int contentX, int contentY) { return image.getPixelAt (4 + contentX, 44 + contentY); };

    struct Spot { const char* what; juce::Point<int> inContent; juce::Colour expected; };
    const Spot spots[] =
    {
        { "title bar",               { 100, -30 }, silver },
        { "Select File button",      { 206, 306 }, button (0xff319cd8) },
        { "Start Update (disabled)", { 46, 306 },  silver.overlaidWith (button (0xff21b5b5).withMultipliedAlpha (0.5f)) },
        { "Refresh button",          { 276, 46 },  button (0xff6495ed) },
        { "language button",         { 276, 76 },  button (0xff21b5b5) },
        { "progress bar, full",      { 10, 238 },  juce::Colour (0xff20b5b4) },
        { "progress bar, right end", { 345, 238 }, juce::Colour (0xff20b5b4) },
        { "between the buttons",     { 180, 306 }, silver },
    };

    for (auto& spot : spots)
        EXPECT_TRUE (looks_test::isNear (at (spot.inContent.x, spot.inContent.y), spot.expected, 2))
            << spot.what << ": " << at (spot.inContent.x, spot.inContent.y).toDisplayString (true);
}
