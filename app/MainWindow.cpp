#include "app/MainWindow.h"

#include "shell/UpdaterLanguages.h"
#include "BinaryData.h"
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

    // A window that nobody can see any more ends the program once it may close.
    content->onCloseAllowed = [this]
    {
        if (destroyedByOthers)
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
    };

    // The order matters: the window fits the content before the title bar and the
    // resizable border change the frame around it.
    centreWithSize (getWidth(), getHeight());
    setTitleBarHeight (titleBarHeight);
    setResizable (true, false);
    setVisible (true);
    setResizeLimits (minimumWidth, minimumHeight, maximumWidth, maximumHeight);
}

void VYNDFUUpdaterApplication::MainWindow::paint (juce::Graphics& g)
{
    MyDocumentWindow::paint (g);

    // The icon for the task bar and the window switcher, set on the window itself, as
    // DocumentWindow::setIcon would also draw it into the title bar. It follows the first
    // picture of the window: turning its 256 x 256 pixels into the window's property takes
    // longer than drawing the whole window.
    if (! iconRequested)
    {
        iconRequested = true;

        juce::MessageManager::callAsync ([window = juce::Component::SafePointer<MainWindow> (this)]
        {
            if (window != nullptr)
                if (auto* peer = window->getPeer())
                    peer->setIcon (getIconImage());
        });
    }
}

juce::Image VYNDFUUpdaterApplication::MainWindow::getIconImage()
{
    // Not kept in the image cache: the window manager holds its own copy of the icon, and
    // the decoded 256 x 256 pixels would otherwise stay in memory for the whole run.
    return juce::ImageFileFormat::loadFrom (BinaryData::vyndeviceupdater_png, BinaryData::vyndeviceupdater_pngSize);
}

VYNDFUUpdaterApplication::MainWindow::~MainWindow() = default;

void VYNDFUUpdaterApplication::MainWindow::closeButtonPressed()
{
    // Refused while flash is written, with an alert that says why.
    if (content == nullptr || content->requestClose())
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

void VYNDFUUpdaterApplication::MainWindow::nativeWindowDestroyed()
{
    // Refused while flash is written, without an alert: nobody would see the window it belongs to.
    destroyedByOthers = true;

    if (auto* application = dynamic_cast<VYNDFUUpdaterApplication*> (juce::JUCEApplication::getInstance()))
        application->mainWindowDestroyed();
}

bool VYNDFUUpdaterApplication::MainWindow::canClose() const noexcept
{
    return content == nullptr || content->getCanClose();
}
