#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

//==============================================================================
/**
    The file dialog in which the user picks a firmware file, shown without blocking the
    message loop. It runs zenity (GTK's dialog, as on the user's desktop), started in the
    given folder with a filter that shows "*.bin" files in any letter case; without zenity
    it falls back to JUCE's own file browser.

    Create and destroy it on the message thread. onChosen runs once, later, on the message
    thread, with the chosen file or juce::File() when the user cancelled; destroying the
    dialog first closes it without calling onChosen.
*/
class FirmwareFileDialog  : private juce::Timer
{
public:
    /** The dialog's title. */
    static constexpr const char* title = "Choose a preset file to load.";

    /** The file pattern: ".bin" in any letter case ("*.bin", "*.BIN", "*.Bin", ...). */
    static constexpr const char* filePattern = "*.[bB][iI][nN]";

    /** The same for JUCE's own browser, whose wildcards know no brackets but ignore case. */
    static constexpr const char* fallbackPatterns = "*.bin";

    FirmwareFileDialog (const juce::File& startFolder, std::function<void (const juce::File&)> onChosen);

    /** Closes the dialog if it is still open; onChosen is not called. */
    ~FirmwareFileDialog() override;

    /** The zenity command line for a dialog starting in the folder; its filter is called
        "*.bin" and shows filePattern.
    */
    static juce::StringArray zenityArguments (const juce::File& startFolder);

private:
    void timerCallback() override;
    void finish (const juce::File& chosen);

    std::function<void (const juce::File&)> onChosen;
    juce::ChildProcess zenity;
    std::unique_ptr<juce::FileChooser> fallbackChooser;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareFileDialog)
};
