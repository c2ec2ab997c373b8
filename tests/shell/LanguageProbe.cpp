// Starts the language settings the way the main window does and prints what was chosen,
// one "name=value" line each. The settings tests run it under a given system locale and
// home folder and read the settings file it leaves behind.
#include "shell/UpdaterLanguages.h"

#include <clocale>
#include <iostream>

int main()
{
    {
        LanguageSettings settings ("VYN/USB_HID_Updater", "config.cfg");
        addUpdaterLanguages (settings);
        settings.applyLanguage();

        std::cout << "code=" << settings.getLanguageCode() << "\n"
                  << "language=" << settings.findLanguage (settings.getLanguageCode()).id << "\n"
                  << "langKey=" << TRANS ("langKey") << "\n"
                  << "locale=" << std::setlocale (LC_ALL, nullptr) << std::endl;   // "C" unless left changed
    }

    juce::LocalisedStrings::setCurrentMappings (nullptr);
    return 0;
}
