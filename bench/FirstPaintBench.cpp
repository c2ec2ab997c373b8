// Start-up benchmark: the time from starting a program to its first painted window, and
// its idle memory (VmRSS 3 s after the start), for the updater and for a bare JUCE window
// started the same way, and their ratios.
//
//   FirstPaintBench [runs] [updater-program] [bare-program]
//
// Each run starts the program with a fresh temporary HOME, watches the X server for a
// top-level window with the expected title that is mapped and no longer one flat colour,
// then ends the program. Runs of the two programs alternate; medians are printed. Without
// a usable DISPLAY the benchmark starts its own Xvfb. Because the updater allows one instance
// only, no other updater may run on the same machine meanwhile.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef UPDATER_PROGRAM
 #define UPDATER_PROGRAM ""
#endif

#ifndef BARE_WINDOW_PROGRAM
 #define BARE_WINDOW_PROGRAM ""
#endif

namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr double runTimeoutSeconds = 30.0;
    constexpr double idleAfterSeconds = 3.0;

    int ignoreXErrors (Display*, XErrorEvent*)   { return 0; }

    std::string windowName (Display* display, Window w)
    {
        // JUCE stores the title as UTF8_STRING, which XFetchName does not return.
        XTextProperty property;

        if (! XGetWMName (display, w, &property) || property.value == nullptr)
            return {};

        std::string result (reinterpret_cast<const char*> (property.value), property.nitems);
        XFree (property.value);
        return result;
    }

    /** True once the window is mapped and its pixels are not all one colour. */
    bool isPainted (Display* display, Window w)
    {
        XWindowAttributes attributes;

        if (! XGetWindowAttributes (display, w, &attributes) || attributes.map_state != IsViewable)
            return false;

        XImage* image = XGetImage (display, w, 0, 0, (unsigned) attributes.width, (unsigned) attributes.height,
                                   AllPlanes, ZPixmap);

        if (image == nullptr)
            return false;

        const auto first = XGetPixel (image, 0, 0);
        bool varied = false;

        for (int y = 0; y < image->height && ! varied; y += 3)
            for (int x = 0; x < image->width && ! varied; x += 3)
                varied = XGetPixel (image, x, y) != first;

        XDestroyImage (image);
        return varied;
    }

    bool findPaintedWindow (Display* display, const std::string& title)
    {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;

        if (! XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &count))
            return false;

        bool found = false;

        for (unsigned i = 0; i < count && ! found; ++i)
            found = windowName (display, children[i]) == title && isPainted (display, children[i]);

        if (children != nullptr)
            XFree (children);

        return found;
    }

    void endProcess (pid_t pid)
    {
        kill (pid, SIGTERM);

        for (int i = 0; i < 200; ++i)
        {
            if (waitpid (pid, nullptr, WNOHANG) == pid)
                return;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
    }

    /** The process's resident memory in kB, or a negative number when it cannot be read. */
    double residentKilobytes (pid_t pid)
    {
        const auto path = "/proc/" + std::to_string (pid) + "/status";
        FILE* status = std::fopen (path.c_str(), "r");

        if (status == nullptr)
            return -1.0;

        char line[256];
        double kB = -1.0;

        while (std::fgets (line, sizeof (line), status) != nullptr)
            if (std::strncmp (line, "VmRSS:", 6) == 0)
                kB = std::atof (line + 6);

        std::fclose (status);
        return kB;
    }

    struct Measurement
    {
        double firstPaintSeconds = -1.0;
        double idleKilobytes = -1.0;
    };

    /** Seconds from fork to the first painted window and VmRSS 3 s after the fork; negative
        numbers on failure.
    */
    Measurement measureOnce (Display* display, const std::string& program, const std::string& title)
    {
        char home[] = "/tmp/first-paint-home-XXXXXX";

        if (mkdtemp (home) == nullptr)
            return {};

        const auto start = Clock::now();
        const pid_t pid = fork();

        if (pid == 0)
        {
            setenv ("HOME", home, 1);
            const int devNull = open ("/dev/null", O_WRONLY);
            dup2 (devNull, 1);
            dup2 (devNull, 2);
            execl (program.c_str(), program.c_str(), (char*) nullptr);
            _exit (127);
        }

        Measurement result;

        for (;;)
        {
            if (findPaintedWindow (display, title))
            {
                result.firstPaintSeconds = std::chrono::duration<double> (Clock::now() - start).count();
                break;
            }

            if (waitpid (pid, nullptr, WNOHANG) == pid)
            {
                std::fprintf (stderr, "%s ended before it showed a window\n", program.c_str());
                std::string command = "rm -rf '" + std::string (home) + "'";
                std::system (command.c_str());
                return {};
            }

            if (std::chrono::duration<double> (Clock::now() - start).count() > runTimeoutSeconds)
            {
                std::fprintf (stderr, "%s showed no painted window within %.0f s\n", program.c_str(), runTimeoutSeconds);
                break;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        if (result.firstPaintSeconds >= 0)
        {
            std::this_thread::sleep_until (start + std::chrono::duration<double> (idleAfterSeconds));
            result.idleKilobytes = residentKilobytes (pid);
        }

        endProcess (pid);
        std::string command = "rm -rf '" + std::string (home) + "'";
        std::system (command.c_str());
        return result;
    }

    double median (std::vector<double> values)
    {
        std::sort (values.begin(), values.end());
        const auto n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    }

    /** Starts Xvfb on a free display and points DISPLAY at it; returns its pid or 0. */
    pid_t startOwnXServer()
    {
        int fds[2];

        if (pipe (fds) != 0)
            return 0;

        const pid_t pid = fork();

        if (pid == 0)
        {
            close (fds[0]);
            const auto fd = std::to_string (fds[1]);
            const int devNull = open ("/dev/null", O_WRONLY);
            dup2 (devNull, 1);
            dup2 (devNull, 2);
            execlp ("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                    "-nolisten", "tcp", (char*) nullptr);
            _exit (127);
        }

        close (fds[1]);
        char buffer[32] = {};
        const auto n = read (fds[0], buffer, sizeof (buffer) - 1);
        close (fds[0]);

        if (n <= 0)
            return 0;

        setenv ("DISPLAY", (":" + std::string (buffer, (size_t) n).substr (0, std::strcspn (buffer, "\n"))).c_str(), 1);
        return pid;
    }
}

int main (int argc, char** argv)
{
    const int runs = argc > 1 ? std::max (1, std::atoi (argv[1])) : 7;
    const std::string updater = argc > 2 ? argv[2] : UPDATER_PROGRAM;
    const std::string bare = argc > 3 ? argv[3] : BARE_WINDOW_PROGRAM;

    if (updater.empty() || bare.empty())
    {
        std::fprintf (stderr, "usage: FirstPaintBench [runs] [updater-program] [bare-program]\n");
        return 1;
    }

    pid_t xServer = 0;
    Display* display = std::getenv ("DISPLAY") != nullptr ? XOpenDisplay (nullptr) : nullptr;

    if (display == nullptr)
    {
        if ((xServer = startOwnXServer()) == 0)
            return 1;

        display = XOpenDisplay (nullptr);
    }

    if (display == nullptr)
    {
        std::fprintf (stderr, "cannot open the X display\n");
        return 1;
    }

    XSetErrorHandler (ignoreXErrors);

    std::vector<double> updaterTimes, bareTimes, updaterMemory, bareMemory;

    // One unmeasured start of each first, so both find the same warm file cache.
    std::printf ("updater: %s\nbare window: %s\n", updater.c_str(), bare.c_str());
    measureOnce (display, updater, "VYN Device Updater");
    measureOnce (display, bare, "Bare JUCE Window");

    for (int i = 0; i < runs; ++i)
    {
        const auto u = measureOnce (display, updater, "VYN Device Updater");
        const auto b = measureOnce (display, bare, "Bare JUCE Window");

        if (u.firstPaintSeconds < 0 || b.firstPaintSeconds < 0 || u.idleKilobytes < 0 || b.idleKilobytes < 0)
            return 1;

        updaterTimes.push_back (u.firstPaintSeconds);
        bareTimes.push_back (b.firstPaintSeconds);
        updaterMemory.push_back (u.idleKilobytes);
        bareMemory.push_back (b.idleKilobytes);
        std::printf ("run %d: updater %.1f ms %.1f MB, bare window %.1f ms %.1f MB\n", i + 1,
                     u.firstPaintSeconds * 1000.0, u.idleKilobytes / 1024.0, b.firstPaintSeconds * 1000.0, b.idleKilobytes / 1024.0);
    }

    const auto u = median (updaterTimes), b = median (bareTimes);
    std::printf ("median start to first painted window: updater %.1f ms, bare JUCE window %.1f ms\n", u * 1000.0, b * 1000.0);
    std::printf ("ratio updater / bare window: %.2f\n", u / b);

    const auto um = median (updaterMemory), bm = median (bareMemory);
    std::printf ("median idle RSS (VmRSS %.0f s after start): updater %.1f MB, bare JUCE window %.1f MB\n",
                 idleAfterSeconds, um / 1024.0, bm / 1024.0);
    std::printf ("idle RSS ratio updater / bare window: %.2f\n", um / bm);

    XCloseDisplay (display);

    if (xServer != 0)
        endProcess (xServer);

    return 0;
}
