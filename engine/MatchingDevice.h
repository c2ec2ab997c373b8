#pragma once

#include "devices/HidDeviceScanner.h"

/** One attached device an image is for, as a search found it. */
struct MatchingDevice
{
    HidDeviceEntry entry;
    juce::String version;           /**< the device's answer; empty when not asked or it gave none */
    bool versionAsked = false;      /**< the image is of format 2 or later, so the device was asked */
    bool opened = true;             /**< false when the device could not even be opened to be asked */
};
