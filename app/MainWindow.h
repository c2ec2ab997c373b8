#pragma once

#include "app/VYNDFUUpdaterApplication.h"
#include "shell/LanguageSettings.h"
#include "shell/MyDocumentWindow.h"

class MainContentComponent;

//==============================================================================
/**
    The updater's one window: its own silver frame with a close button only, the
    language settings of the program, and the main content component, built in the
    saved language. Message thread only.
*/
class VYNDFUUpdaterApplication::MainWindow  : public MyDocumentWindow
{
public:
    /** Reads the settings file, installs the chosen language's texts, then builds the
        content, centres the window and shows it.
    */
    explicit MainWindow (const juce::String& name);

    ~MainWindow() override;

    /** The title-bar close button and the window manager's close request (Alt+F4): asks
        the application to quit, which it does only while no flash is being written; while
        it is, an alert says why the window stays (MainContentComponent::requestClose).
    */
    void closeButtonPressed() override;

    /** False only while flash is being written. */
    bool canClose() const noexcept;

    /** Another program destroyed the window on the display: nobody can see or close it any
        more, so the application lets later starts open their own window and quits now, or,
        while flash is being written, as soon as the transfers have ended (they are never cut
        short).
    */
    void nativeWindowDestroyed() override;

    /** Draws the frame; after the first picture, the window is given its icon. */
    void paint (juce::Graphics& g) override;

    /** The content component, owned by the window. */
    MainContentComponent* getContent() const noexcept       { return content; }

    /** The program's language list and settings file. */
    LanguageSettings& getLanguageSettings() noexcept        { return languageSettings; }

    /** The program's icon (the one installed in the hicolor theme), which the window carries. */
    static juce::Image getIconImage();

    /** Fixed sizes of the frame. */
    static constexpr int titleBarHeight = 40;
    static constexpr int minimumWidth = 350, minimumHeight = 350;
    static constexpr int maximumWidth = 9999, maximumHeight = 9999;

private:
    LanguageSettings languageSettings;
    MainContentComponent* content = nullptr;   // owned through setContentOwned
    bool iconRequested = false;
    bool destroyedByOthers = false;   // the desktop window, by another program

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
