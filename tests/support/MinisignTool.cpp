/*
 * Each operation runs the minisign program as one child process and goes by its exit status;
 * sign() needs the NAME.key file that newKey() leaves in the folder.
 */
#include "MinisignTool.h"

namespace testing_helpers
{
    int MinisignTool::run (const juce::StringArray& command)
    {
        juce::ChildProcess process;

        if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return -1;

        // The output is read to its end and dropped, so that a full pipe can't stall the child.
        process.readAllProcessOutput();
        return (int) process.getExitCode();
    }

    juce::String MinisignTool::newKey (const juce::String& name) const
    {
        const auto pub = publicKey (name);
        const auto key = folder.getChildFile (name + ".key");

        if (run ({ "minisign", "-G", "-W", "-f", "-p", pub.getFullPathName(), "-s", key.getFullPathName() }) != 0)
            return {};

        // The key ID is what follows this prefix on the first line: "untrusted comment: minisign
        // public key 1A2B" gives "1A2B", and a line without the prefix gives an empty string.
        const juce::String prefix ("untrusted comment: minisign public key ");
        const auto comment = juce::StringArray::fromLines (pub.loadFileAsString())[0];
        return comment.startsWith (prefix) ? comment.substring (prefix.length()) : juce::String();
    }

    bool MinisignTool::sign (const juce::String& name, const juce::File& file, const juce::String& trustedComment,
                             const juce::File& signature, bool legacy) const
    {
        const auto target = signature != juce::File() ? signature : juce::File (file.getFullPathName() + ".minisig");
        juce::StringArray command { "minisign", "-S", "-s", folder.getChildFile (name + ".key").getFullPathName(),
                                    "-m", file.getFullPathName(), "-x", target.getFullPathName(), "-t", trustedComment };

        if (legacy)
            command.add ("-l");

        return run (command) == 0;
    }
}
