// The X11 declarations JUCE keeps for itself (its X11 function table) are wanted here, so
// they are asked for before JUCE's header comes.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "shell/MyDocumentWindow.h"

#include "BinaryData.h"

//==============================================================================
#if JUCE_LINUX || JUCE_BSD
// JUCE reads the DestroyNotify of its own windows and drops it. A display connection of the
// watch's own asks for the window's structure events and reads them where JUCE's message
// loop watches its other file descriptors, on the message thread.
class MyDocumentWindow::DestroyWatch
{
public:
    DestroyWatch (MyDocumentWindow& w, ::Window windowToWatch)
        : window (w), watched (windowToWatch)
    {
        auto* x11 = juce::X11Symbols::getInstance();
        display = x11->xOpenDisplay (nullptr);

        if (display == nullptr)
            return;

        // A window gone already makes a BadWindow error here, which JUCE's handler ignores.
        x11->xSelectInput (display, watched, StructureNotifyMask);
        x11->xFlush (display);

        fd = x11->xConnectionNumber (display);
        juce::LinuxEventLoop::registerFdCallback (fd, [this] (int) { readEvents(); });
    }

    ~DestroyWatch()
    {
        if (display == nullptr)
            return;

        juce::LinuxEventLoop::unregisterFdCallback (fd);
        juce::X11Symbols::getInstance()->xCloseDisplay (display);
    }

private:
    void readEvents()
    {
        auto* x11 = juce::X11Symbols::getInstance();
        bool destroyed = false;

        while (x11->xPending (display) > 0)
        {
            XEvent event;
            x11->xNextEvent (display, &event);
            destroyed = destroyed || (event.type == DestroyNotify && event.xdestroywindow.window == watched);
        }

        // A peer still holding the window means that another program destroyed it: the
        // window's own removal lets go of its peer first.
        if (destroyed)
            if (auto* peer = window.getPeer(); peer != nullptr && (::Window) (juce::pointer_sized_uint) peer->getNativeHandle() == watched)
                window.nativeWindowDestroyed();
    }

    MyDocumentWindow& window;
    const ::Window watched;
    ::Display* display = nullptr;
    int fd = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DestroyWatch)
};
#else
class MyDocumentWindow::DestroyWatch
{
public:
    DestroyWatch (MyDocumentWindow&, void*) {}
};
#endif

//==============================================================================
MyDocumentWindow::MyDocumentWindow (const juce::String& name,
                                    juce::Colour backgroundColour,
                                    int titleBarButtonsRequired,
                                    bool addToDesktopNow)
    : juce::DocumentWindow (name, backgroundColour, titleBarButtonsRequired, addToDesktopNow)
{
    selfLookAndFeel = std::make_unique<SelfLookAndFeel>();
    setLookAndFeel (selfLookAndFeel.get());

    // The base class put it on the desktop before this class could follow it there.
    watchDesktopWindow();
}

MyDocumentWindow::~MyDocumentWindow()
{
    destroyWatch.reset();

    // The window must stop referring to the look-and-feel before it goes.
    setLookAndFeel (nullptr);
    selfLookAndFeel.reset();
}

void MyDocumentWindow::addToDesktop (int windowStyleFlags, void* nativeWindowToAttachTo)
{
    juce::DocumentWindow::addToDesktop (windowStyleFlags, nativeWindowToAttachTo);
    watchDesktopWindow();
}

void MyDocumentWindow::watchDesktopWindow()
{
    destroyWatch.reset();

    if (auto* peer = getPeer())
       #if JUCE_LINUX || JUCE_BSD
        destroyWatch = std::make_unique<DestroyWatch> (*this, (::Window) (juce::pointer_sized_uint) peer->getNativeHandle());
       #else
        destroyWatch = std::make_unique<DestroyWatch> (*this, peer->getNativeHandle());
       #endif
}

void MyDocumentWindow::focusGained (FocusChangeType)
{
    // A top-level window takes the focus itself, and Tab moves it only between siblings.
    if (auto* content = getContentComponent(); content != nullptr && content->getWantsKeyboardFocus() && content->isShowing())
        content->grabKeyboardFocus();
}

//==============================================================================
MyDocumentWindow::SelfLookAndFeel::~SelfLookAndFeel() = default;

void MyDocumentWindow::SelfLookAndFeel::drawDocumentWindowTitleBar (juce::DocumentWindow& window, juce::Graphics& g,
                                                                    int w, int h, int titleSpaceX, int titleSpaceW,
                                                                    const juce::Image* icon, bool drawTitleTextOnLeft)
{
    if (w * h == 0)
        return;

    // The active state only dims an icon; the bar and the name look the same either way.
    const bool isActive = window.isActiveWindow();

    g.fillAll (juce::Colour (titleBarColour));

    juce::Font font ((float) h * 0.5f, juce::Font::plain);
    g.setFont (font);

    int textW = font.getStringWidth (window.getName());
    int iconW = 0;
    int iconH = 0;

    if (icon != nullptr && icon->getHeight() > 0)
    {
        iconH = (int) font.getHeight();
        iconW = icon->getWidth() * iconH / icon->getHeight() + 4;
    }

    textW = juce::jmin (titleSpaceW, textW + iconW);
    int textX = drawTitleTextOnLeft ? titleSpaceX
                                    : juce::jmax (titleSpaceX, (w - textW) / 2);

    if (textX + textW > titleSpaceX + titleSpaceW)
        textX = titleSpaceX + titleSpaceW - textW;

    if (iconW > 0)
    {
        g.setOpacity (isActive ? 1.0f : 0.6f);
        g.drawImageWithin (*icon, textX, (h - iconH) / 2, iconW, iconH,
                           juce::RectanglePlacement::centred, false);
        textX += iconW;
        textW -= iconW;
    }

    g.setColour (juce::Colour (titleTextColour));
    g.drawText (window.getName(), textX, 0, textW, h, juce::Justification::centredLeft, true);
}

juce::Button* MyDocumentWindow::SelfLookAndFeel::createDocumentWindowButton (int buttonType)
{
    if (buttonType != juce::DocumentWindow::closeButton)
        return nullptr;

    auto* button = new juce::ImageButton (juce::String());

    const auto normal = juce::ImageCache::getFromMemory (BinaryData::close_dark_png, BinaryData::close_dark_pngSize);
    const auto over   = juce::ImageCache::getFromMemory (BinaryData::close_light_png, BinaryData::close_light_pngSize);

    // With no pressed image the button shows the image for under the mouse while pressed;
    // a threshold of 0 lets the whole rectangle take the clicks, not only the cross.
    button->setImages (false, true, true,
                       normal, 1.0f, juce::Colours::transparentBlack,
                       over,   1.0f, juce::Colours::transparentBlack,
                       juce::Image(), 1.0f, juce::Colours::transparentBlack,
                       0.0f);
    return button;
}

void MyDocumentWindow::SelfLookAndFeel::positionDocumentWindowButtons (juce::DocumentWindow&,
                                                                       int titleBarX, int titleBarY,
                                                                       int titleBarW, int titleBarH,
                                                                       juce::Button* minimiseButton,
                                                                       juce::Button* maximiseButton,
                                                                       juce::Button* closeButton,
                                                                       bool positionTitleBarButtonsOnLeft)
{
    const int buttonW = titleBarH - titleBarH / 8;

    int x = positionTitleBarButtonsOnLeft ? titleBarX + 4
                                          : titleBarX + titleBarW - buttonW / 4 - buttonW;

    if (closeButton != nullptr)
    {
        // 70 % of the slot, centred in it.
        const double margin = 0.3 * 0.5;

        closeButton->setBounds ((int) (x + buttonW * margin),
                                (int) (titleBarY + titleBarH * margin),
                                (int) (buttonW * 0.7),
                                (int) (titleBarH * 0.7));

        x += positionTitleBarButtonsOnLeft ? buttonW : -(buttonW + buttonW / 4);
    }

    if (positionTitleBarButtonsOnLeft)
        std::swap (minimiseButton, maximiseButton);

    if (maximiseButton != nullptr)
    {
        maximiseButton->setBounds (x, titleBarY, buttonW, titleBarH);
        x += positionTitleBarButtonsOnLeft ? buttonW : -buttonW;
    }

    if (minimiseButton != nullptr)
        minimiseButton->setBounds (x, titleBarY, buttonW, titleBarH);
}
