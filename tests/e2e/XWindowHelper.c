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
      XWindowHelper drop <window-id> <x> <y> <uri>
          drags the file named by the URI onto the window and drops it at the screen
          position, as a file manager does (XDND, text/uri-list); prints "finished" when
          the window reports the drop done.
      XWindowHelper stacking <window-a> <window-b>
          prints "above" when top-level window a lies above window b, "below" otherwise.
      XWindowHelper watch-activation <seconds>
          prints "watching", then waits for a request to make a window active
          (_NET_ACTIVE_WINDOW, as programs send to the window manager), raises that window
          as a window manager would and prints its id; prints "none" after the time.
      XWindowHelper intern-wm-atoms
          creates the atoms a window manager would have created (WM_PROTOCOLS,
          WM_DELETE_WINDOW, ...). JUCE only looks these up, so on a bare X server without
          a window manager it would otherwise not take part in the close protocol.
      XWindowHelper set-resources <text>
          puts the text into the root window's RESOURCE_MANAGER property, as xrdb does
          ("Xft.dpi:\t192").
      XWindowHelper xsettings-scale <factor>
          publishes the XSETTINGS integer Gdk/WindowScalingFactor, as a desktop's settings
          daemon does (it owns the _XSETTINGS_S0 selection); prints "ready" and keeps
          running, as the owner must, until it is killed.

    Exit status 0 on success, 1 on an X error or bad arguments.
*/

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int usage (void)
{
    fprintf (stderr, "usage: XWindowHelper close <window-id> | saver-after-idle | min-size <window-id> | refresh"
                     " | drop <window-id> <x> <y> <uri> | stacking <window-a> <window-b> | watch-activation <seconds>"
                     " | intern-wm-atoms | set-resources <text> | xsettings-scale <factor>\n");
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

static void sendXdndMessage (Display* display, Window target, Atom type, long l1, long l2, long l3, long l4, Window source)
{
    XEvent event;
    memset (&event, 0, sizeof (event));
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) source;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent (display, target, False, NoEventMask, &event);
    XFlush (display);
}

/* The source side of XDND version 3 (the newest JUCE accepts): enter, position, wait for the target's status, drop,
   hand over the URI list when the target asks for the selection, wait for finished. */
static int dropFile (Display* display, Window target, int x, int y, const char* uri)
{
    const Atom enter = XInternAtom (display, "XdndEnter", False);
    const Atom position = XInternAtom (display, "XdndPosition", False);
    const Atom status = XInternAtom (display, "XdndStatus", False);
    const Atom drop = XInternAtom (display, "XdndDrop", False);
    const Atom finished = XInternAtom (display, "XdndFinished", False);
    const Atom leave = XInternAtom (display, "XdndLeave", False);
    const Atom selection = XInternAtom (display, "XdndSelection", False);
    const Atom uriList = XInternAtom (display, "text/uri-list", False);
    const Atom copy = XInternAtom (display, "XdndActionCopy", False);

    Window source = XCreateSimpleWindow (display, DefaultRootWindow (display), -10, -10, 1, 1, 0, 0, 0);
    XSetSelectionOwner (display, selection, source, CurrentTime);

    char data[4096];
    snprintf (data, sizeof (data), "%s\r\n", uri);

    sendXdndMessage (display, target, enter, 3L << 24, (long) uriList, None, None, source);
    sendXdndMessage (display, target, position, 0, ((long) x << 16) | (long) y, CurrentTime, (long) copy, source);

    /* Generous: on a loaded machine (a QEMU guest beside it) the window may be slow to answer,
       and a window that never answers fails the test all the same. */
    const time_t end = time (NULL) + 30;
    int dropped = 0;

    while (time (NULL) < end)
    {
        if (XPending (display) == 0)
        {
            usleep (10 * 1000);
            continue;
        }

        XEvent event;
        XNextEvent (display, &event);

        if (event.type == SelectionRequest)
        {
            XSelectionRequestEvent* request = &event.xselectionrequest;
            XEvent reply;
            memset (&reply, 0, sizeof (reply));
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request->requestor;
            reply.xselection.selection = request->selection;
            reply.xselection.target = request->target;
            reply.xselection.time = request->time;
            reply.xselection.property = None;

            if (request->target == uriList)
            {
                XChangeProperty (display, request->requestor, request->property, uriList, 8, PropModeReplace,
                                 (const unsigned char*) data, (int) strlen (data));
                reply.xselection.property = request->property;
            }

            XSendEvent (display, request->requestor, False, NoEventMask, &reply);
            XFlush (display);
        }
        else if (event.type == ClientMessage && event.xclient.message_type == status && ! dropped)
        {
            if ((event.xclient.data.l[1] & 1) == 0)
            {
                sendXdndMessage (display, target, leave, 0, 0, 0, 0, source);
                printf ("refused\n");
                return 3;
            }

            sendXdndMessage (display, target, drop, 0, CurrentTime, 0, 0, source);
            dropped = 1;
        }
        else if (event.type == ClientMessage && event.xclient.message_type == finished)
        {
            printf ("finished\n");
            XDestroyWindow (display, source);
            XSync (display, False);
            return 0;
        }
    }

    fprintf (stderr, "the window did not finish the drop (%s)\n", dropped ? "dropped" : "no status");
    return 1;
}

static int printStacking (Display* display, Window a, Window b)
{
    Window root, parent, *children = NULL;
    unsigned int count = 0, i;
    int indexA = -1, indexB = -1;

    if (! XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &count))
        return 1;

    /* Bottom to top. */
    for (i = 0; i < count; ++i)
    {
        if (children[i] == a) indexA = (int) i;
        if (children[i] == b) indexB = (int) i;
    }

    XFree (children);

    if (indexA < 0 || indexB < 0)
        return 1;

    printf ("%s\n", indexA > indexB ? "above" : "below");
    return 0;
}

static int watchActivation (Display* display, int seconds)
{
    const Atom activeWindow = XInternAtom (display, "_NET_ACTIVE_WINDOW", False);
    const Window root = DefaultRootWindow (display);

    /* Requests are sent to the root with the substructure masks; watching only the
       notifications sees them without taking the window manager's place. */
    XSelectInput (display, root, SubstructureNotifyMask);
    XSync (display, False);
    printf ("watching\n");
    fflush (stdout);

    const time_t end = time (NULL) + seconds;

    while (time (NULL) < end)
    {
        if (XPending (display) == 0)
        {
            usleep (10 * 1000);
            continue;
        }

        XEvent event;
        XNextEvent (display, &event);

        if (event.type == ClientMessage && event.xclient.message_type == activeWindow)
        {
            XRaiseWindow (display, event.xclient.window);
            XSync (display, False);
            printf ("%lu\n", (unsigned long) event.xclient.window);
            return 0;
        }
    }

    printf ("none\n");
    return 1;
}

static int setResources (Display* display, const char* text)
{
    XChangeProperty (display, DefaultRootWindow (display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                     (const unsigned char*) text, (int) strlen (text));
    XSync (display, False);
    return 0;
}

static void put32 (unsigned char* p, unsigned int v)
{
    /* The data says it is little-endian (its first byte, LSBFirst). */
    p[0] = (unsigned char) v; p[1] = (unsigned char) (v >> 8); p[2] = (unsigned char) (v >> 16); p[3] = (unsigned char) (v >> 24);
}

static int publishScalingFactor (Display* display, int factor)
{
    static const char name[] = "Gdk/WindowScalingFactor";
    const int nameLength = (int) sizeof (name) - 1;
    const int paddedName = (nameLength + 3) & ~3;
    unsigned char data[64];
    int n = 0;

    memset (data, 0, sizeof (data));
    data[n] = 0; n += 4;                            /* byte order LSBFirst, 3 bytes unused */
    put32 (data + n, 0); n += 4;                    /* serial */
    put32 (data + n, 1); n += 4;                    /* one setting */
    data[n] = 0; n += 2;                            /* type integer, 1 byte unused */
    data[n] = (unsigned char) nameLength; data[n + 1] = 0; n += 2;
    memcpy (data + n, name, (size_t) nameLength); n += paddedName;
    put32 (data + n, 0); n += 4;                    /* last change serial */
    put32 (data + n, (unsigned int) factor); n += 4;

    Window owner = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1, 1, 0, 0, 0);
    Atom settings = XInternAtom (display, "_XSETTINGS_SETTINGS", False);
    Atom selection = XInternAtom (display, "_XSETTINGS_S0", False);

    XChangeProperty (display, owner, settings, settings, 8, PropModeReplace, data, n);
    XSetSelectionOwner (display, selection, owner, CurrentTime);
    XSync (display, False);

    if (XGetSelectionOwner (display, selection) != owner)
    {
        fprintf (stderr, "cannot own _XSETTINGS_S0\n");
        return 1;
    }

    printf ("ready\n");
    fflush (stdout);

    for (;;)
    {
        XEvent event;
        XNextEvent (display, &event);
    }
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
    else if (strcmp (argv[1], "drop") == 0 && argc == 6)
        result = dropFile (display, (Window) strtoul (argv[2], NULL, 0), atoi (argv[3]), atoi (argv[4]), argv[5]);
    else if (strcmp (argv[1], "stacking") == 0 && argc == 4)
        result = printStacking (display, (Window) strtoul (argv[2], NULL, 0), (Window) strtoul (argv[3], NULL, 0));
    else if (strcmp (argv[1], "watch-activation") == 0 && argc == 3)
        result = watchActivation (display, atoi (argv[2]));
    else if (strcmp (argv[1], "set-resources") == 0 && argc == 3)
        result = setResources (display, argv[2]);
    else if (strcmp (argv[1], "xsettings-scale") == 0 && argc == 3)
        result = publishScalingFactor (display, atoi (argv[2]));
    else if (strcmp (argv[1], "min-size") == 0 && argc == 3)
        result = printMinimumSize (display, (Window) strtoul (argv[2], NULL, 0));
    else
        result = usage();

    XCloseDisplay (display);
    return result;
}
