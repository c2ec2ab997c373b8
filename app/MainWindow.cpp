#include "app/MainWindow.h"

#include "shell/UpdaterLanguages.h"
#include "ui/MainContentComponent.h"

VYNDFUUpdaterApplication::MainWindow::MainWindow (const juce::String& name)
    : MyDocumentWindow (name, juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true),
      languageSettings (LanguageSettings::settingsSubFolder, LanguageSettings::settingsFileName)
{
    addUpdaterLanguages (languageSettings);

    // The texts must be installed before any control that shows text is created.
    languageSettings.applyLanguage();

    setUsingNativeTitleBar (false);

    content = new MainContentComponent (languageSettings);
    setContentOwned (content, true);

    // The order matters: the window fits the content before the title bar and the
    // resizable border change the frame around it.
    centreWithSize (getWidth(), getHeight());
    setTitleBarHeight (titleBarHeight);
    setResizable (true, false);
    setVisible (true);
    setResizeLimits (minimumWidth, minimumHeight, maximumWidth, maximumHeight);
}

VYNDFUUpdaterApplication::MainWindow::~MainWindow() = default;

void VYNDFUUpdaterApplication::MainWindow::closeButtonPressed()
{
    if (canClose())
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

bool VYNDFUUpdaterApplication::MainWindow::canClose() const noexcept
{
    return content == nullptr || content->getCanClose();
}
