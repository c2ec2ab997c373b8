#include "shell/StationSetting.h"

#include "shell/ConfigFile.h"

bool loadStationSetting()
{
    // Before the settings folder is known there is nowhere to look.
    if (getConfigDirectory().isEmpty())
        return false;

    char value[2] = {};
    return readConfigFile (value, (int) sizeof (value), stationSettingFileName) == 1 && value[0] == '1';
}

void saveStationSetting (bool on)
{
    if (getConfigDirectory().isEmpty())
        return;

    writeConfigFile (on ? "1" : "0", 1, stationSettingFileName);
}
