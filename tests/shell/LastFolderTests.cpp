/*
 * Saves a folder with saveLastFolder and checks that loadLastFolder returns it, that the record is
 * a file in the configuration directory, and that its text is just the full path. Records that
 * name no usable folder must load as an empty juce::File. The fixture deletes the record before
 * and after each test, so each starts with nothing saved.
 */
#include "shell/ConfigFile.h"
#include "shell/LastFolder.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

using namespace testing_helpers;

namespace
{
    class LastFolderTest  : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Must come before lastFolderFile(), which builds its path from getConfigDirectory().
            setConfigDirectory ("VYN/USB_HID_Updater", {});
            lastFolderFile().deleteFile();
        }

        void TearDown() override
        {
            lastFolderFile().deleteFile();
        }

        static juce::File lastFolderFile()
        {
            return juce::File (getConfigDirectory()).getChildFile (lastFolderFileName);
        }

        TemporaryFolder folders;
    };

    TEST_F (LastFolderTest, RemembersTheFolderBesideTheSettingsRecord)
    {
        EXPECT_EQ (loadLastFolder(), juce::File());

        const auto chosen = folders.folder.getChildFile (juce::CharPointer_UTF8 ("\xe5\x9b\xba\xe4\xbb\xb6 folder"));
        ASSERT_TRUE (chosen.createDirectory());
        saveLastFolder (chosen);

        EXPECT_EQ (loadLastFolder(), chosen);
        EXPECT_EQ (lastFolderFile().getParentDirectory(), juce::File (getConfigDirectory()));
        EXPECT_EQ (lastFolderFile().loadFileAsString(), chosen.getFullPathName());
    }

    TEST_F (LastFolderTest, AnUnusableRecordGivesNoFolder)
    {
        const auto gone = folders.folder.getChildFile ("gone");
        const auto aFile = folders.folder.getChildFile ("file.bin");
        ASSERT_TRUE (aFile.replaceWithText ("x"));

        // In turn: a missing path, an existing path that is a file, a relative path, an empty
        // record, and 10000 characters of "/x".
        for (const auto& text : juce::StringArray { gone.getFullPathName(), aFile.getFullPathName(), juce::String ("relative/folder"),
                                         juce::String(), juce::String::repeatedString ("/x", 5000) })
        {
            ASSERT_TRUE (lastFolderFile().replaceWithText (text));
            EXPECT_EQ (loadLastFolder(), juce::File()) << text.substring (0, 40);
        }
    }
}
