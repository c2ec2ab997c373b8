/*
 * Collects trusted public keys from the system's folder, the user's folder and any extra files, in
 * that order. Each file goes through addFile(), which ends in either a key or a recorded problem,
 * and both make the set count as configured. Keys are told apart by key ID, and the first one
 * added with an ID is kept.
 */
#include "firmware/TrustedKeys.h"

juce::File TrustedKeys::systemFolder()
{
    // An empty or relative value is ignored in favour of the fixed path, so the working directory
    // has no say in which folder is read.
    const auto chosen = juce::SystemStats::getEnvironmentVariable (systemFolderVariable, {});
    return juce::File (chosen.isNotEmpty() && juce::File::isAbsolutePath (chosen) ? chosen : juce::String (systemFolderPath));
}

juce::File TrustedKeys::userFolder()
{
    const auto configHome = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
    const auto base = configHome.isNotEmpty() && juce::File::isAbsolutePath (configHome)
                          ? juce::File (configHome)
                          : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".config");
    return base.getChildFile ("vyn-device-updater").getChildFile ("trusted-keys");
}

TrustedKeys TrustedKeys::load (const juce::Array<juce::File>& extraFiles)
{
    TrustedKeys result;
    result.addFolder (systemFolder());
    result.addFolder (userFolder());

    for (const auto& f : extraFiles)
        result.addFile (f);

    return result;
}

void TrustedKeys::add (const MinisignPublicKey& key)
{
    // The same key in two places is one key.
    if (find (key.getKeyId()) == nullptr)
        keys.push_back (key);
}

void TrustedKeys::addProblem (const juce::File& file, const juce::String& why)
{
    problems.add (file.getFullPathName() + ": " + why);
}

void TrustedKeys::addFolder (const juce::File& folder)
{
    // A folder that does not exist is no problem, so it does not make the set count as configured.
    if (! folder.isDirectory())
        return;

    auto files = folder.findChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, false, "*.pub");
    // Sorting makes it predictable which files fall within the limit and which of two keys with
    // one ID comes first.
    files.sort();

    for (int i = 0; i < files.size(); ++i)
    {
        // With 300 files, those at 0 to 255 are read and one problem reports the other 44.
        if (i == maxFilesPerFolder)
        {
            addProblem (folder, juce::String (files.size() - i) + " more key files than the "
                                    + juce::String (maxFilesPerFolder) + " read from a folder");
            break;
        }

        addFile (files.getReference (i));
    }
}

void TrustedKeys::addFile (const juce::File& file)
{
    juce::String why;

    if (const auto key = MinisignPublicKey::load (file, why))
        add (*key);
    else
        addProblem (file, why);
}

// The pointer leads into the keys vector, so adding a key afterwards may invalidate it.
const MinisignPublicKey* TrustedKeys::find (const MinisignText::KeyId& keyId) const noexcept
{
    for (const auto& k : keys)
        if (k.getKeyId() == keyId)
            return &k;

    return nullptr;
}
