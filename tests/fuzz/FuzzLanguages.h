#pragma once

#include "shell/LanguageSettings.h"

namespace fuzzing
{
    /** Where the settings file goes: the folder and file name the program uses. */
    constexpr const char* settingsFolder = "VYN/USB_HID_Updater";
    constexpr const char* settingsFileName = "config.cfg";

    /** Points HOME at a fresh folder of this process, removed when the process ends, so the
        targets never touch the settings of the user who runs them.
    */
    void useOwnHome();

    /** The path of the settings file under that HOME (its folder exists). */
    juce::File settingsFile();

    /** Three small tables in the program's format, with the program's locale codes. */
    void addSmallLanguages (LanguageSettings& settings);

    /** Looks up the keys the program uses most, so that a broken table shows in a lookup. */
    void translateProgramKeys();
}
