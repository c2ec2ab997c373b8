#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/**
    The scale the desktop asks windows to be drawn at on Linux, and making the program's
    windows follow it.

    JUCE 7.0.5 reads one setting itself: the XSETTINGS integer "Gdk/WindowScalingFactor"
    (what GNOME's settings daemon publishes), and only where a window manager has put
    _NET_WORKAREA on the root window and the X server has XRandR. It reads neither the
    GDK_SCALE variable nor the Xft.dpi resource that other desktops (KDE, Xfce, a bare
    ~/.Xresources) set. The desktop's scale is, in this order, the first that is given:

        1. GDK_SCALE, a whole number of at least 1 (as GTK takes it, above everything);
        2. XSETTINGS Gdk/WindowScalingFactor, a whole number of at least 1;
        3. Xft.dpi in the root window's RESOURCE_MANAGER, over 96 (192 is 2x, 144 is 1.5x);
        4. 1.

    Read once, at the start. Message thread only.
*/
struct DesktopScale
{
    /** What the desktop gives, as above; 1 without a display or any setting. */
    static double read();

    /** The scale from its three sources (0 or less: not given), as read() chooses it. */
    static double choose (const juce::String& gdkScale, int windowScalingFactor, const juce::String& xResources);

    /** The Xft.dpi value of X resources as xrdb writes them ("Xft.dpi:\t192"); 0 when none. */
    static double xftDpiOf (const juce::String& xResources);

    /** Makes JUCE draw every window at read()'s scale: what JUCE did not apply itself
        becomes its global scale factor. Call before the first window is made.
    */
    static void follow();
};
