#include <juce_gui_basics/juce_gui_basics.h>

// Start-up shell; the real main window replaces this window.
class VYNDFUUpdaterApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return "VYN Device Updater"; }
    const juce::String getApplicationVersion() override { return "2.1.11.30"; }
    bool moreThanOneInstanceAllowed() override          { return false; }

    void initialise (const juce::String&) override
    {
        window = std::make_unique<juce::DocumentWindow> (getApplicationName(), juce::Colours::lightgrey,
                                                         juce::DocumentWindow::closeButton);
        window->centreWithSize (350, 350);
        window->setVisible (true);
    }

    void shutdown() override { window = nullptr; }

private:
    std::unique_ptr<juce::DocumentWindow> window;
};

START_JUCE_APPLICATION (VYNDFUUpdaterApplication)
