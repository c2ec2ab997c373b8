#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/**
    A document window that draws its own frame: a flat silver title bar with the
    window name in grey, and a close button made of two embedded cross images.

    The window's own look-and-feel is made in the constructor and detached and
    deleted in the destructor, so whatever derives from this window never sees it
    missing. Everything else behaves as juce::DocumentWindow does, except that the window
    learns when another program destroys its X window (nativeWindowDestroyed), which JUCE
    itself does not notice.
*/
class MyDocumentWindow  : public juce::DocumentWindow
{
public:
    /** Takes the same arguments as juce::DocumentWindow and passes them on unchanged;
        then installs the window's own look-and-feel, which creates the title-bar buttons.
        Call on the message thread.
    */
    MyDocumentWindow (const juce::String& name,
                      juce::Colour backgroundColour,
                      int titleBarButtonsRequired,
                      bool addToDesktopNow = true);

    /** Detaches the window's look-and-feel before deleting it. */
    ~MyDocumentWindow() override;

    /** Hands the keyboard focus on to the content when the window gets it, so that the
        content's keys (and Tab between its controls) work from the start.
    */
    void focusGained (FocusChangeType cause) override;

    /** Called on the message thread when another program has destroyed the window on the
        display (XDestroyWindow, as `xdotool windowclose` does; not the window's own removal
        from the desktop): it can no longer be seen, reached or closed, though this object
        lives on. Does nothing here.
    */
    virtual void nativeWindowDestroyed() {}

    using juce::DocumentWindow::addToDesktop;

    /** @internal Follows each new desktop window. */
    void addToDesktop (int windowStyleFlags, void* nativeWindowToAttachTo = nullptr) override;

    //==============================================================================
    /**
        The look of the window frame: title bar, title text and the image close button.
        Whatever it does not override is drawn as juce::LookAndFeel_V2 draws it.
    */
    class SelfLookAndFeel  : public juce::LookAndFeel_V2
    {
    public:
        SelfLookAndFeel() = default;
        ~SelfLookAndFeel() override;

        /** Fills the bar with one flat colour and draws the name in grey, whether or not
            the window is active; a name too long for the title space ends in an ellipsis.
        */
        void drawDocumentWindowTitleBar (juce::DocumentWindow& window, juce::Graphics& g,
                                         int w, int h, int titleSpaceX, int titleSpaceW,
                                         const juce::Image* icon, bool drawTitleTextOnLeft) override;

        /** Returns a new image button for the close-button kind (the dark cross normally,
            the light one under the mouse and while pressed), and nothing for the other kinds:
            this frame only ever offers a close button.
        */
        juce::Button* createDocumentWindowButton (int buttonType) override;

        /** Puts the close button at 70 % of its slot, centred in it; the other buttons get
            whole slots.
        */
        void positionDocumentWindowButtons (juce::DocumentWindow& window,
                                            int titleBarX, int titleBarY, int titleBarW, int titleBarH,
                                            juce::Button* minimiseButton,
                                            juce::Button* maximiseButton,
                                            juce::Button* closeButton,
                                            bool positionTitleBarButtonsOnLeft) override;

        /** The title bar's fill. */
        static constexpr juce::uint32 titleBarColour = 0xffc0c0c0;
        /** The colour of the window name. */
        static constexpr juce::uint32 titleTextColour = 0xff676767;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SelfLookAndFeel)
    };

private:
    class DestroyWatch;

    void watchDesktopWindow();

    std::unique_ptr<SelfLookAndFeel> selfLookAndFeel;
    std::unique_ptr<DestroyWatch> destroyWatch;   // of the current desktop window

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MyDocumentWindow)
};
