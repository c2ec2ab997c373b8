#include "app/VYNDFUUpdaterApplication.h"

#include "app/MainWindow.h"
#include "inhouse/CharacterLocale.h"
#include "shell/DefaultTypeface.h"

#include <cstdio>
#include <cstring>

namespace
{
    // JUCE on Linux hands a missing X display straight to libXss and X11 calls, which
    // crash, e.g. when the program is started over SSH without X forwarding.
    bool hasDisplay()
    {
        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }
}

VYNDFUUpdaterApplication::VYNDFUUpdaterApplication()
    : displayAvailable (hasDisplay())
{
    // Before hidapi reads any device's names, which it decodes in this locale.
    juce::useUtf8CharacterLocale();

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
    return VYN_UPDATER_VERSION;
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
    DefaultTypeface::installOn (defaultLookAndFeel);

    mainWindow = std::make_unique<MainWindow> (getApplicationName());

    // JUCE would quit on Ctrl+C without asking, and SIGTERM or SIGHUP would end the process
    // wherever it is, also between two reports of a transfer.
    terminationSignals = std::make_unique<juce::TerminationSignals>();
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

void VYNDFUUpdaterApplication::anotherInstanceStarted (const juce::String&)
{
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
