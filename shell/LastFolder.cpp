#include "shell/LastFolder.h"

#include "shell/ConfigFile.h"

namespace
{
    // A path longer than this is not one the dialog gave us.
    constexpr int maximumPathBytes = 4096;
}

juce::File loadLastFolder()
{
    // Before the settings folder is known there is nowhere to look.
    if (getConfigDirectory().isEmpty())
        return {};

    const int length = readConfigFile (nullptr, 0, lastFolderFileName);

    if (length <= 0 || length > maximumPathBytes)
        return {};

    juce::HeapBlock<char> buffer ((size_t) length);

    if (readConfigFile (buffer.get(), length, lastFolderFileName) != length)
        return {};

    const auto path = juce::String::fromUTF8 (buffer.get(), length);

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
