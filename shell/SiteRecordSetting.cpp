/*
 * Looks up the site record's connection string, first in the environment and, when that is unset
 * or empty, in the settings file, whose text parse searches line by line.
 */
#include "shell/SiteRecordSetting.h"

#include "history/SiteConnection.h"
#include "shell/ConfigFile.h"

namespace
{
    // A settings file longer than this is no settings file of ours.
    constexpr int longestSettingsBytes = 64 * 1024;
}

juce::String SiteRecordSetting::parse (const juce::String& settingsText)
{
    juce::String value;

    for (const auto& line : juce::StringArray::fromLines (settingsText))
    {
        const auto text = line.upToFirstOccurrenceOf ("#", false, false);

        // Splits at the first '=', so "site-record = host=a" gives "host=a". The test for '='
        // keeps a bare "site-record" from clearing an earlier value; of several lines for the key
        // the last wins.
        if (text.upToFirstOccurrenceOf ("=", false, false).trim() == key && text.containsChar ('='))
            value = text.fromFirstOccurrenceOf ("=", false, false).trim();
    }

    return value;
}

juce::String SiteRecordSetting::read()
{
    const auto chosen = juce::SystemStats::getEnvironmentVariable (SiteConnection::environmentVariable, {});

    if (chosen.isNotEmpty())
        return chosen;

    return parse (readConfigText (settingsFileName, longestSettingsBytes));
}
