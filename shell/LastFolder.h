#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/*
    The folder in which the user last chose a firmware file, so that the next file
    dialog starts there. It is kept in its own small file, "lastFolder.txt", in the
    settings folder (ConfigFile.h), beside the 32-byte language record, which keeps its
    fixed layout. Message thread only, like the settings folder itself.
*/

/** The name of the file that holds the folder, in the settings folder. */
inline constexpr const char* lastFolderFileName = "lastFolder.txt";

/** The remembered folder while it still exists; juce::File() otherwise. */
juce::File loadLastFolder();

/** Remembers the folder (an absolute path) for the next file dialog. */
void saveLastFolder (const juce::File& folder);
