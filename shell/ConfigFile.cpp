/*
 * Keeps one folder path for the whole process and reads or replaces files in that folder.
 * setConfigDirectory has to run first, because configFile builds each path from the string it
 * stores. readConfigText goes through readConfigFile twice, once for the length and once for the
 * bytes.
 */
#include "shell/ConfigFile.h"

namespace
{
   #if defined (_WIN32)
    constexpr const char* pathSeparator = "\\";
   #else
    constexpr const char* pathSeparator = "/";
   #endif

    juce::String& configDirectory()
    {
        // Made on the first call, so the string exists however early in the program's start it is
        // asked for.
        static juce::String directory;
        return directory;
    }

    juce::String nativeSubFolder (const juce::String& subFolder)
    {
       #if defined (_WIN32)
        return subFolder.replaceCharacter ('/', '\\');
       #else
        return subFolder;
       #endif
    }

    juce::File configFile (const juce::String& fileName)
    {
        auto path = configDirectory();

        // The kept path already ends with a separator when it was set with no file name;
        // a second one would only be noise in the path.
        if (! path.endsWith (pathSeparator))
            path << pathSeparator;

        return juce::File (path + fileName);
    }
}

void setConfigDirectory (const juce::String& subFolder, const juce::String& fileName)
{
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getFullPathName();
    const auto folder = documents + pathSeparator + nativeSubFolder (subFolder);

    configDirectory() = folder + pathSeparator + fileName;

    const juce::File folderFile (folder);

    if (! folderFile.isDirectory())
        folderFile.createDirectory();
}

juce::String getConfigDirectory()
{
    return configDirectory();
}

int readConfigFile (void* buffer, int size, const juce::String& fileName)
{
    const auto file = configFile (fileName);

    if (! file.existsAsFile())
        return -1;

    // The length is capped at the largest int, so the cast cannot turn a huge file into a negative
    // number that looks like the -1 of a failure.
    if (size <= 0)
        return (int) juce::jmin (file.getSize(), (juce::int64) std::numeric_limits<int>::max());

    if (buffer == nullptr)
        return -1;

    juce::FileInputStream stream (file);

    if (! stream.openedOk())
        return -1;

    // A negative count from the stream becomes 0, which leaves -1 to mean that nothing could be
    // opened.
    return juce::jmax (0, stream.read (buffer, size));
}

juce::String readConfigText (const juce::String& fileName, int maxBytes)
{
    if (getConfigDirectory().isEmpty())
        return {};

    const auto length = readConfigFile (nullptr, 0, fileName);

    // Covers -1 for a missing file and 0 for an empty one; with maxBytes 4096, a file of 5000
    // bytes is refused before memory is taken for it.
    if (length <= 0 || length > maxBytes)
        return {};

    juce::HeapBlock<char> buffer ((size_t) length);

    // The file is opened afresh here, so it may have shrunk since its length was asked; a short
    // count then gives an empty text rather than half of one.
    if (readConfigFile (buffer.get(), length, fileName) != length)
        return {};

    return juce::String::fromUTF8 (buffer.get(), length);
}

void writeConfigFile (const void* data, int size, const juce::String& fileName)
{
    if (size < 0 || (size > 0 && data == nullptr))
        return;

    const auto file = configFile (fileName);

    // Without its folder the temporary file cannot be made; there is nothing to replace then.
    if (! file.getParentDirectory().createDirectory().wasOk())
        return;

    file.replaceWithData (data, (size_t) size);
}
