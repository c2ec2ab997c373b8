#pragma once

#include "shell/LanguageSettings.h"

//==============================================================================
/** The languages of the updater, in the order the language chooser lists them:
    1 English (the fallback), 2 Simplified Chinese ("zh-CN", "zh-SG"), 3 Traditional
    Chinese ("zh-TW", "zh-HK", "zh-MO"), each with its embedded string table and, merged
    after it, the table of texts added later (moreEN.txt, moreCN.txt, moreTW.txt).
*/
juce::Array<LanguageEntry> getUpdaterLanguages();

/** The code that chooses each of getUpdaterLanguages(), in order: "en", "zh-CN", "zh-TW".
    The window writes it when its language is chosen; vyn-dfu's --lang takes these.
*/
juce::StringArray getUpdaterLanguageCodes();

/** Adds getUpdaterLanguages() to the settings, in order. The main window calls it
    once, right after it creates its LanguageSettings.
*/
void addUpdaterLanguages (LanguageSettings& settings);
