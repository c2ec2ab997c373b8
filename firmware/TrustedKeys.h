#pragma once

#include "firmware/MinisignPublicKey.h"

#include <vector>

//==============================================================================
/**
    The minisign public keys whose signatures the updater trusts: every "*.pub" file in the
    system's folder (/etc/vyn-device-updater/trusted-keys, which the package creates empty)
    and in the user's ($XDG_CONFIG_HOME, else ~/.config, /vyn-device-updater/trusted-keys),
    and any file a caller adds for one run (vyn-dfu --trusted-key). Several may be trusted
    at once: a maker rotating keys signs with the new one while both are trusted, then the
    old file is removed, which revokes it.

    A file in a folder that is no key (damaged, too large, unreadable) trusts nothing, yet
    counts as configured: the updater then requires a signature, as its owner meant it to.

    A value, read from the folders when load() is called; any thread.
*/
class TrustedKeys
{
public:
    TrustedKeys() = default;

    /** The system's folder of trusted keys. */
    static constexpr const char* systemFolderPath = "/etc/vyn-device-updater/trusted-keys";

    /** The environment variable that names another folder to read instead of the system's;
        only tests give one.
    */
    static constexpr const char* systemFolderVariable = "VYN_UPDATER_TRUSTED_KEYS_FOLDER";

    /** The most key files read from one folder; the others are said as problems. */
    static constexpr int maxFilesPerFolder = 256;

    static juce::File systemFolder();
    static juce::File userFolder();

    /** The keys of both folders, then those of these files, read now. */
    static TrustedKeys load (const juce::Array<juce::File>& extraFiles = {});

    /** Trusts this key too. */
    void add (const MinisignPublicKey& key);

    /** Takes a file that could not be read as a key (a configured key that trusts nothing). */
    void addProblem (const juce::File& file, const juce::String& why);

    /** True when any key file is configured, even one that could not be read: then an image
        is written only with a valid signature by a trusted key.
    */
    bool isConfigured() const noexcept          { return ! keys.empty() || ! problems.isEmpty(); }

    /** The trusted key with this ID; null when none is. */
    const MinisignPublicKey* find (const MinisignText::KeyId& keyId) const noexcept;

    const std::vector<MinisignPublicKey>& getKeys() const noexcept    { return keys; }

    /** Each key file that could not be read, as "PATH: why" (English); the path is outside
        text, to be escaped where it is shown.
    */
    const juce::StringArray& getProblems() const noexcept             { return problems; }

private:
    void addFolder (const juce::File& folder);
    void addFile (const juce::File& file);

    std::vector<MinisignPublicKey> keys;
    juce::StringArray problems;

    JUCE_LEAK_DETECTOR (TrustedKeys)
};
