#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/*
    Whether the window updates each device when it is plugged in (its station), kept
    between runs in its own small file, "station.txt", in the settings folder
    (ConfigFile.h), beside the 32-byte language record, which keeps its fixed layout. The
    file holds "1" while the station is on; anything else, or no file, means off. Message
    thread only, like the settings folder itself.
*/

/** The name of the file that holds the setting, in the settings folder. */
inline constexpr const char* stationSettingFileName = "station.txt";

/** True when the station was left on; false by default. */
bool loadStationSetting();

/** Keeps the setting for the next run. */
void saveStationSetting (bool on);
