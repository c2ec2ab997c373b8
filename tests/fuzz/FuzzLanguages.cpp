/*
 * Gives fuzz targets a private HOME and a fixed set of small language tables. useOwnHome must run
 * before settingsFile is asked for a path, because that path is resolved from the environment it
 * changes. The folder is kept in one static File, which also tells a repeated call that the work
 * is done and the exit handler what to delete.
 */
#include "FuzzLanguages.h"
#include "FuzzScratch.h"

#include <cstdlib>
#include <unistd.h>

namespace fuzzing
{
    namespace
    {
        juce::File& home()
        {
            static juce::File folder;
            return folder;
        }

        void removeHome()
        {
            if (home() != juce::File())
                home().deleteRecursively();
        }
    }

    void useOwnHome()
    {
        if (home() != juce::File())
            return;

        home() = createScratchFolder ("home");
        ::setenv ("HOME", home().getFullPathName().toRawUTF8(), 1);
        ::unsetenv ("XDG_DOCUMENTS_DIR");
        ::unsetenv ("XDG_CONFIG_HOME");
        // home() was first called above, so its static File is older than this registration and is
        // destroyed after removeHome has run.
        std::atexit (removeHome);
        settingsFile().getParentDirectory().createDirectory();
    }

    juce::File settingsFile()
    {
        return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                  .getChildFile (settingsFolder).getChildFile (settingsFileName);
    }

    void addSmallLanguages (LanguageSettings& settings)
    {
        settings.addLanguage ({ 1, "English", "en", "language: English\ncountries: *\n\n\"langKey\" = \"en\"\n\"step1.ok\" = \"1. Choose a file.\"\n" });
        settings.addLanguage ({ 2, juce::CharPointer_UTF8 ("\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87"), "zh-CN|zh-SG",
                                "language: Chinese\ncountries: CN SG\n\n\"langKey\" = \"zh-CN\"\n\"step1.ok\" = \"1.\xe9\x80\x89\xe6\x8b\xa9\"\n" });
        settings.addLanguage ({ 3, juce::CharPointer_UTF8 ("\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87"), "zh-TW|zh-HK|zh-MO",
                                "language: Chinese\ncountries: TW HK MO\n\n\"langKey\" = \"zh-TW\"\n\"step1.ok\" = \"1.\xe9\x81\xb8\xe6\x93\x87\"\n" });
    }

    void translateProgramKeys()
    {
        // The translations are discarded; the lookup itself is what is exercised.
        for (auto* key : { "langKey", "step1.ok", "step1.err", "step3.wait", "Start Update", "Product:", "(no device found)" })
            [[maybe_unused]] const auto text = TRANS (key);
    }
}
