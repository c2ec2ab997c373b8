// The yardstick for the start-up benchmark: a bare JUCE application that opens one
// document window of the updater's size and nothing else.

#include <juce_gui_basics/juce_gui_basics.h>

class BareWindowApplication  : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return "Bare JUCE Window"; }
    const juce::String getApplicationVersion() override { return "1.0"; }
    bool moreThanOneInstanceAllowed() override          { return true; }

    void initialise (const juce::String&) override
    {
        window = std::make_unique<Window> (getApplicationName());
    }

    void shutdown() override
    {
        window = nullptr;
    }

private:
    struct Window  : public juce::DocumentWindow
    {
        explicit Window (const juce::String& name)
            : DocumentWindow (name, juce::Colours::lightgrey, juce::DocumentWindow::closeButton)
        {
            centreWithSize (350, 390);
            setVisible (true);
        }

        void closeButtonPressed() override
        {
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }
    };

    std::unique_ptr<Window> window;
};

START_JUCE_APPLICATION (BareWindowApplication)
