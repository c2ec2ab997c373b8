/*
    A small X11 helper for the window tests, for what xdotool cannot do:

      XWindowHelper close <window-id>
          sends the window a WM_DELETE_WINDOW client message, as a window manager
          does when the user presses Alt+F4 or its close button.
      XWindowHelper saver-after-idle
          sets the screen saver to start after 1 s without input, waits 2.5 s and prints
          whether it started ("on") or was held off ("off"), then switches it off again.
      XWindowHelper min-size <window-id>
          prints the minimum size the window asks window managers for ("none" if unset).
      XWindowHelper refresh
          covers the screen with a window for a moment, so every window below gets an
          Expose event and redraws, as xrefresh does.
      XWindowHelper intern-wm-atoms
          creates the atoms a window manager would have created (WM_PROTOCOLS,
          WM_DELETE_WINDOW, ...). JUCE only looks these up, so on a bare X server without
          a window manager it would otherwise not take part in the close protocol.

    Exit status 0 on success, 1 on an X error or bad arguments.
*/

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int usage (void)
{
    fprintf (stderr, "usage: XWindowHelper close <window-id> | saver-after-idle | min-size <window-id> | refresh | intern-wm-atoms\n");
    return 1;
}

static int sendCloseRequest (Display* display, Window window)
{
    XEvent event;
    memset (&event, 0, sizeof (event));
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;

    if (! XSendEvent (display, window, False, NoEventMask, &event))
        return 1;

    XSync (display, False);
    return 0;
}

static int printSaverStateAfterIdle (Display* display)
{
    int eventBase = 0, errorBase = 0;

    if (! XScreenSaverQueryExtension (display, &eventBase, &errorBase))
    {
        fprintf (stderr, "no MIT-SCREEN-SAVER extension\n");
        return 1;
    }

    XSetScreenSaver (display, 1, 0, DontPreferBlanking, AllowExposures);
    XForceScreenSaver (display, ScreenSaverReset);
    XSync (display, False);
    usleep (2500 * 1000);

    XScreenSaverInfo* info = XScreenSaverAllocInfo();

    if (info == NULL || ! XScreenSaverQueryInfo (display, DefaultRootWindow (display), info))
        return 1;

    const char* state = info->state == ScreenSaverOff      ? "off"
                      : info->state == ScreenSaverOn       ? "on"
                      : info->state == ScreenSaverDisabled ? "disabled"
                                                           : "cycle";
    printf ("%s\n", state);
    XFree (info);

    XSetScreenSaver (display, 0, 0, DontPreferBlanking, AllowExposures);
    XForceScreenSaver (display, ScreenSaverReset);
    XSync (display, False);
    return 0;
}

static int printMinimumSize (Display* display, Window window)
{
    XSizeHints hints;
    long supplied = 0;
    memset (&hints, 0, sizeof (hints));

    if (! XGetWMNormalHints (display, window, &hints, &supplied) || (hints.flags & PMinSize) == 0)
        printf ("none\n");
    else
        printf ("%dx%d\n", hints.min_width, hints.min_height);

    return 0;
}

static int refreshScreen (Display* display)
{
    const int screen = DefaultScreen (display);
    XSetWindowAttributes attributes;
    memset (&attributes, 0, sizeof (attributes));
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel (display, screen);

    Window cover = XCreateWindow (display, RootWindow (display, screen), 0, 0,
                                  (unsigned) DisplayWidth (display, screen), (unsigned) DisplayHeight (display, screen),
                                  0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow (display, cover);
    XSync (display, False);
    XDestroyWindow (display, cover);
    XSync (display, False);
    return 0;
}

static int internWindowManagerAtoms (Display* display)
{
    static const char* const names[] = {
        "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "WM_CHANGE_STATE", "WM_STATE",
        "_NET_WM_PING", "_NET_WM_STATE", "_NET_WM_NAME", "_NET_WM_ICON", "_NET_WM_PID",
        "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG",
        "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_STATE_SKIP_TASKBAR",
        "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN",
        "_NET_ACTIVE_WINDOW", "_NET_FRAME_EXTENTS", "_NET_SUPPORTED", "_MOTIF_WM_HINTS",
        "_NET_WM_USER_TIME", "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_MOVE",
        "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MINIMIZE",
        "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
        "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_CM_S0", "_XSETTINGS_S0", "XdndAware",
    };

    for (size_t i = 0; i < sizeof (names) / sizeof (names[0]); ++i)
        XInternAtom (display, names[i], False);

    XSync (display, False);
    return 0;
}

int main (int argc, char** argv)
{
    if (argc < 2)
        return usage();

    Display* display = XOpenDisplay (NULL);

    if (display == NULL)
    {
        fprintf (stderr, "cannot open display\n");
        return 1;
    }

    int result = 1;

    if (strcmp (argv[1], "close") == 0 && argc == 3)
        result = sendCloseRequest (display, (Window) strtoul (argv[2], NULL, 0));
    else if (strcmp (argv[1], "saver-after-idle") == 0 && argc == 2)
        result = printSaverStateAfterIdle (display);
    else if (strcmp (argv[1], "refresh") == 0 && argc == 2)
        result = refreshScreen (display);
    else if (strcmp (argv[1], "intern-wm-atoms") == 0 && argc == 2)
        result = internWindowManagerAtoms (display);
    else if (strcmp (argv[1], "min-size") == 0 && argc == 3)
        result = printMinimumSize (display, (Window) strtoul (argv[2], NULL, 0));
    else
        result = usage();

    XCloseDisplay (display);
    return result;
}
