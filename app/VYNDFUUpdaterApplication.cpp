#include "app/VYNDFUUpdaterApplication.h"

#include "app/MainWindow.h"
#include "platform/CharacterLocale.h"
#include "shell/DefaultTypeface.h"
#include "shell/DesktopScale.h"
#include "shell/SingleInstance.h"
#include "ui/MainContentComponent.h"

#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <system_error>

namespace
{
    // JUCE on Linux hands a missing X display straight to libXss and X11 calls, which
    // crash, e.g. when the program is started over SSH without X forwarding.
    bool hasDisplay()
    {
       #if JUCE_LINUX || JUCE_BSD
        // Without DISPLAY, JUCE would open ":0.0": the window would appear on whatever
        // display happens to be there (another user's desk, another program's test server)
        // instead of the program saying that it has none.
        if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
            return false;
       #endif

        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    std::future<DefaultTypeface::Fonts> startLookingUpChineseFonts()
    {
       #if defined (__GLIBC__)
        // glibc would give each thread a heap of its own, and the lookup's would keep the
        // pages fontconfig freed for the whole run; the program's few threads share one.
        mallopt (M_ARENA_MAX, 1);
       #endif

        // Without a thread to spare, initialise looks them up itself.
        try
        {
            return std::async (std::launch::async, &DefaultTypeface::lookUpFonts);
        }
        catch (const std::system_error&)
        {
            return std::async (std::launch::deferred, &DefaultTypeface::lookUpFonts);
        }
    }
}

VYNDFUUpdaterApplication::VYNDFUUpdaterApplication()
    : chineseFonts (startLookingUpChineseFonts()),
      displayAvailable (hasDisplay())
{
    // Before hidapi reads any device's names, which it decodes in this locale.
    useUtf8CharacterLocale();

    if (displayAvailable)
        juce::Desktop::setScreenSaverEnabled (false);
}

VYNDFUUpdaterApplication::~VYNDFUUpdaterApplication()
{
    if (displayAvailable)
        juce::Desktop::setScreenSaverEnabled (true);

    mainWindow = nullptr;
    singleInstance = nullptr;
}

const juce::String VYNDFUUpdaterApplication::getApplicationName()
{
    return applicationName;
}

const juce::String VYNDFUUpdaterApplication::getApplicationVersion()
{
    return VYN_UPDATER_VERSION;
}

bool VYNDFUUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

juce::File VYNDFUUpdaterApplication::fileFromArguments (const juce::StringArray& arguments, const juce::File& workingFolder)
{
    for (auto& argument : arguments)
        if (argument.isNotEmpty() && ! argument.startsWithChar ('-'))
            return workingFolder.getChildFile (argument);

    return {};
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

    // The running instance may have another working folder: it gets absolute paths.
    const auto file = fileFromArguments (getCommandLineParameterArray(), juce::File::getCurrentWorkingDirectory());
    const auto handedArguments = file == juce::File() ? juce::StringArray() : juce::StringArray { file.getFullPathName() };

    singleInstance = std::make_unique<SingleInstance> ("vyn-device-updater");

    switch (singleInstance->claim (handedArguments))
    {
        case SingleInstance::Role::first:
            break;

        case SingleInstance::Role::handedOver:
            quit();
            return;

        case SingleInstance::Role::unreachable:
            std::fprintf (stderr, "%s is already running but does not answer.\n", applicationName.toRawUTF8());
            setApplicationReturnValue (1);
            quit();
            return;
    }

    singleInstance->onArguments = [this] (const juce::StringArray& arguments) { openFromArguments (arguments); };

    juce::LookAndFeel::setDefaultLookAndFeel (&defaultLookAndFeel);

    // Drawn at the desktop's scale (GDK_SCALE, Gdk/WindowScalingFactor, Xft.dpi), also where
    // JUCE reads none of them.
    DesktopScale::follow();

    // SimSun where the system has it; otherwise a font with Chinese glyphs, because JUCE
    // draws nothing for a typeface name it cannot find.
    DefaultTypeface::installOn (defaultLookAndFeel, chineseFonts.get());

    mainWindow = std::make_unique<MainWindow> (getApplicationName());

    if (file != juce::File())
        mainWindow->getContent()->openFile (file);

    // JUCE would quit on Ctrl+C without asking, and SIGTERM or SIGHUP would end the process
    // wherever it is, also between two reports of a transfer.
    terminationSignals = std::make_unique<TerminationSignals>();
    terminationSignals->watchOnMessageThread ([this] (int signalNumber) { terminationSignalReceived (signalNumber); });
}

void VYNDFUUpdaterApplication::shutdown()
{
    // In a second instance turned away by the single-instance test this runs without
    // initialise having run: there is no window, and clearing the default is harmless.
    terminationSignals = nullptr;
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    mainWindow = nullptr;
}

void VYNDFUUpdaterApplication::anotherInstanceStarted (const juce::String& commandLine)
{
    openFromArguments (juce::StringArray::fromTokens (commandLine, true));
}

void VYNDFUUpdaterApplication::openFromArguments (const juce::StringArray& arguments)
{
    if (mainWindow == nullptr)
        return;

    // The later start sent absolute paths.
    const auto file = fileFromArguments (arguments, juce::File("/"));

    if (file != juce::File())
        mainWindow->getContent()->openFile (file);

    if (mainWindow->isMinimised())
        mainWindow->setMinimised (false);

    mainWindow->toFront (true);
}

void VYNDFUUpdaterApplication::mainWindowDestroyed()
{
    // The lock goes with the listener: the next start is the first again.
    singleInstance = nullptr;
    systemRequestedQuit();
}

void VYNDFUUpdaterApplication::systemRequestedQuit()
{
    // Without a window nothing can be writing, so there is nothing to protect.
    if (mainWindow == nullptr || mainWindow->canClose())
        quit();
}

void VYNDFUUpdaterApplication::terminationSignalReceived (int signalNumber)
{
    if (mainWindow != nullptr && ! mainWindow->canClose())
        std::fprintf (stderr, "%s: %s ignored: firmware is being written to the device, and stopping now "
                              "could leave it unusable. Close the window once the update has finished.\n",
                      applicationName.toRawUTF8(), ::strsignal (signalNumber));

    systemRequestedQuit();
}
