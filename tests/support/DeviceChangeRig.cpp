/*
 * Sets up the main content component with its alert and file dialog steps replaced by functions,
 * then works it as a user would: by clicking its button and reading its label. The component uses
 * the settings by reference, so they are created before it and destroyed after it. A click counter
 * shared with the file step tells chooseImage() when its click has arrived.
 */
#include "DeviceChangeRig.h"

#include "FirmwareImageBuilder.h"
#include "FindChildWithId.h"
#include "inhouse/VynLibUSBManager.h"
#include "shell/UpdaterLanguages.h"

#include <chrono>
#include <thread>

namespace testing_helpers
{
    //==============================================================================
    DeviceChangeRig::DeviceChangeRig()
    {
        vhid::Bus::get().reset();

        settings = std::make_unique<LanguageSettings> ("VYN/USB_HID_Updater", "config.cfg");
        addUpdaterLanguages (*settings);
        settings->setLanguage ("en");

        image = AnsweringDevice::writeImage (folder.folder);

        // Alerts are looked at by nobody; the file dialog chooses the image at once.
        MainContentComponent::DisplaySteps steps;
        steps.showAlert = [] (juce::MessageBoxIconType, const juce::String&, const juce::String&) -> juce::Component* { return nullptr; };

        // Copies of the pointer and the file are captured, so the step needs nothing from the rig
        // itself.
        auto calls = fileChooserCalls;
        auto file = image;
        steps.chooseFile = [calls, file] (const juce::File&, std::function<void (const juce::File&)> onChosen)
                           {
                               // The image is handed over within the call, and the null dialog
                               // says that nothing stays open.
                               ++*calls;
                               onChosen (file);
                               return std::unique_ptr<FirmwareFileDialog>();
                           };

        component = std::make_unique<MainContentComponent> (*settings, std::move (steps));
    }

    DeviceChangeRig::~DeviceChangeRig()
    {
        // Replies are released first, because a search still waiting for one could hold up the
        // component's destruction for as long as the gate waits.
        device.releaseReplies();
        component.reset();
        // Lets messages already posted run while the settings still exist.
        runMessageLoopFor (10);
        settings.reset();
        vhid::Bus::get().reset();
    }

    bool DeviceChangeRig::chooseImage()
    {
        const auto before = *fileChooserCalls;
        findChildWithId<juce::TextButton> (*component, "selectFileButton").triggerClick();
        // triggerClick() only posts the click, so the message loop has to run. Comparing with the
        // earlier count, not with 0, lets the image be chosen repeatedly.
        return runMessageLoopUntil ([&] { return *fileChooserCalls > before; });
    }

    juce::String DeviceChangeRig::connectedStatus (const juce::String& version)
    {
        return "VYN - P-1 - " + version + " - Connected";
    }

    juce::String DeviceChangeRig::statusText() const
    {
        return findChildWithId<juce::Label> (*component, "deviceStatusLabel").getText();
    }

    void DeviceChangeRig::closeWindow()
    {
        // After this get() returns null, and getComponent(), statusText() and chooseImage() must
        // not be called.
        component.reset();
    }
}
