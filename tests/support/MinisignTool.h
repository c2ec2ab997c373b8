#pragma once

#include <juce_core/juce_core.h>

namespace testing_helpers
{
    /** Debian's minisign, run at test time to make key pairs (without a password) and
        signatures in a folder of the test's, as a firmware's maker makes them.
    */
    class MinisignTool
    {
    public:
        explicit MinisignTool (const juce::File& keyFolder)  : folder (keyFolder) {}

        /** Makes the key pair NAME.pub and NAME.key; the key ID minisign names it by (its
            public key file's comment), empty when minisign failed.
        */
        juce::String newKey (const juce::String& name) const;

        /** Signs the file with NAME's key and this trusted comment, into signature (default:
            the file's name with ".minisig"); legacy: minisign's "-l" form. False when minisign failed.
        */
        bool sign (const juce::String& name, const juce::File& file, const juce::String& trustedComment,
                   const juce::File& signature = {}, bool legacy = false) const;

        juce::File publicKey (const juce::String& name) const  { return folder.getChildFile (name + ".pub"); }

        /** Runs a command; its exit status (-1 when it could not start). */
        static int run (const juce::StringArray& command);

    private:
        juce::File folder;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MinisignTool)
    };
}
