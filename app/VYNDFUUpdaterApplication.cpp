#include "app/VYNDFUUpdaterApplication.h"

#include "app/MainWindow.h"

#include <cstdio>
#include <malloc.h>
#include <system_error>

namespace
{
    // JUCE on Linux hands a missing X display straight to libXss and X11 calls, which
    // crash, e.g. when the program is started over SSH without X forwarding.
    bool hasDisplay()
    {
        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    std::future<juce::Array<DefaultTypeface::FontFace>> startLookingUpChineseFonts()
    {
       #if defined (__GLIBC__)
        // glibc would give each thread a heap of its own, and the lookup's would keep the
        // pages fontconfig freed for the whole run; the program's few threads share one.
        mallopt (M_ARENA_MAX, 1);
       #endif

        // Without a thread to spare, initialise looks them up itself.
        try
        {
            return std::async (std::launch::async, &DefaultTypeface::lookUpChineseFonts);
        }
        catch (const std::system_error&)
        {
            return std::async (std::launch::deferred, &DefaultTypeface::lookUpChineseFonts);
        }
    }
}

VYNDFUUpdaterApplication::VYNDFUUpdaterApplication()
    : chineseFonts (startLookingUpChineseFonts()),
      displayAvailable (hasDisplay())
{
    if (displayAvailable)
        juce::Desktop::setScreenSaverEnabled (false);
}

VYNDFUUpdaterApplication::~VYNDFUUpdaterApplication()
{
    if (displayAvailable)
        juce::Desktop::setScreenSaverEnabled (true);

    mainWindow = nullptr;
}

const juce::String VYNDFUUpdaterApplication::getApplicationName()
{
    return applicationName;
}

const juce::String VYNDFUUpdaterApplication::getApplicationVersion()
{
    return "2.1.11.30";
}

bool VYNDFUUpdaterApplication::moreThanOneInstanceAllowed()
{
    return false;
}

void VYNDFUUpdaterApplication::initialise (const juce::String&)
{
    if (! displayAvailable)
    {
        std::fprintf (stderr, "%s needs a graphical display: no X display could be opened.\n",
                      applicationName.toRawUTF8());
        setApplicationReturnValue (1);
        quit();
        return;
    }

    juce::LookAndFeel::setDefaultLookAndFeel (&defaultLookAndFeel);

    // SimSun where the system has it; otherwise a font with Chinese glyphs, because JUCE
    // draws nothing for a typeface name it cannot find.
    DefaultTypeface::installOn (defaultLookAndFeel, chineseFonts.get());

    mainWindow = std::make_unique<MainWindow> (getApplicationName());
}

void VYNDFUUpdaterApplication::shutdown()
{
    // In a second instance turned away by the single-instance test this runs without
    // initialise having run: there is no window, and clearing the default is harmless.
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    mainWindow = nullptr;
}

void VYNDFUUpdaterApplication::anotherInstanceStarted (const juce::String&)
{
}

void VYNDFUUpdaterApplication::systemRequestedQuit()
{
    // Without a window nothing can be writing, so there is nothing to protect.
    if (mainWindow == nullptr || mainWindow->canClose())
        quit();
}
