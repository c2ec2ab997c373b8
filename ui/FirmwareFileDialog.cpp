#include "ui/FirmwareFileDialog.h"

namespace
{
    constexpr int pollIntervalMs = 100;

    bool zenityAvailable()
    {
        juce::ChildProcess which;
        return which.start (juce::StringArray { "which", "zenity" }, 0) && which.waitForProcessToFinish (5000)
                && which.getExitCode() == 0;
    }
}

FirmwareFileDialog::FirmwareFileDialog (const juce::File& startFolder, std::function<void (const juce::File&)> callback)
    : onChosen (std::move (callback))
{
    static const bool haveZenity = zenityAvailable();

    // Stacks the dialog above the updater's window, as JUCE does for its own zenity calls.
    if (auto* top = juce::TopLevelWindow::getActiveTopLevelWindow())
        ::setenv ("WINDOWID", juce::String ((juce::uint64) (juce::pointer_sized_uint) top->getWindowHandle()).toRawUTF8(), 1);

    if (haveZenity && zenity.start (zenityArguments (startFolder), juce::ChildProcess::wantStdOut))
    {
        startTimer (pollIntervalMs);
        return;
    }

    fallbackChooser = std::make_unique<juce::FileChooser> (title, startFolder, fallbackPatterns, false, false, nullptr);
    fallbackChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                                  [this] (const juce::FileChooser& chooser) { finish (chooser.getResult()); });
}

FirmwareFileDialog::~FirmwareFileDialog()
{
    stopTimer();
    onChosen = nullptr;

    if (zenity.isRunning())
        zenity.kill();
}

juce::StringArray FirmwareFileDialog::zenityArguments (const juce::File& startFolder)
{
    juce::StringArray args { "zenity", "--file-selection", juce::String ("--title=") + title,
                             juce::String ("--file-filter=*.bin | ") + filePattern };

    // GTK opens a folder given as an absolute path with a trailing separator; without one
    // it would show the recently used files instead.
    const auto folder = startFolder.isDirectory() ? startFolder
                                                  : juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    args.add ("--filename=" + folder.getFullPathName().trimCharactersAtEnd ("/") + "/");
    return args;
}

void FirmwareFileDialog::timerCallback()
{
    if (zenity.isRunning())
        return;

    stopTimer();
    const auto output = zenity.readAllProcessOutput().trimCharactersAtEnd ("\r\n");
    finish (output.startsWithChar ('/') ? juce::File (output) : juce::File());
}

void FirmwareFileDialog::finish (const juce::File& chosen)
{
    // Called once; the owner may destroy the dialog from inside the callback.
    auto callback = std::move (onChosen);
    onChosen = nullptr;

    if (callback != nullptr)
        callback (chosen);
}
