/*
 * Keeps a folder's path as UTF-8 text in the settings folder, with one byte limit for reading and
 * writing.
 */
#include "shell/LastFolder.h"

#include "shell/ConfigFile.h"

namespace
{
    // A path longer than this is not one the dialog gave us.
    constexpr int maximumPathBytes = 4096;
}

juce::File loadLastFolder()
{
    const auto path = readConfigText (lastFolderFileName, maximumPathBytes);

    // Empty text stops here too; juce::File expects an absolute path.
    if (! juce::File::isAbsolutePath (path))
        return {};

    const juce::File folder (path);
    return folder.isDirectory() ? folder : juce::File();
}

void saveLastFolder (const juce::File& folder)
{
    const auto path = folder.getFullPathName();

    if (getConfigDirectory().isEmpty() || folder == juce::File() || path.getNumBytesAsUTF8() > (size_t) maximumPathBytes)
        return;

    writeConfigFile (path.toRawUTF8(), (int) path.getNumBytesAsUTF8(), lastFolderFileName);
}
