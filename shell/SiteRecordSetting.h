#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/**
    Where the window keeps its site record (SiteRecordSender): the libpq connection string
    of the environment variable VYN_UPDATER_SITE_RECORD, else the "site-record" key of the
    text file settingsFileName in the settings folder (ConfigFile.h), one "key = value" a
    line, '#' starting a comment. Empty: no site record. The program never writes the file;
    credentials are not kept in it (SiteConnection refuses a string that holds a password).

    Message thread, after the settings folder is known.
*/
struct SiteRecordSetting
{
    /** The settings file's name in the settings folder. */
    static constexpr const char* settingsFileName = "updater.conf";

    /** The key of the connection string in it. */
    static constexpr const char* key = "site-record";

    /** The connection string the window uses; empty when none is set. */
    static juce::String read();

    /** The value of the site-record key in this settings text; empty without one. */
    static juce::String parse (const juce::String& settingsText);
};
