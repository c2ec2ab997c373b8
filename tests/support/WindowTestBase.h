#pragma once

#include "WindowTestDevices.h"
#include "shell/ConfigFile.h"
#include "shell/LanguageSettings.h"
#include "shell/StationSetting.h"
#include "shell/UpdaterLanguages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace testing_helpers::window
{
    //==============================================================================
    /**
        What every window test starts from, whether it drives the window or its workflow
        alone: an empty virtual bus, the languages in English, the station off as a new user
        has it, and a record of its own, so that no update of an earlier test is taken for an
        interrupted one of this test. Message thread.
    */
    class WindowTestBase  : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            vhid::Bus::get().reset();
            settings = std::make_unique<LanguageSettings> ("VYN/USB_HID_Updater", "config.cfg");
            addUpdaterLanguages (*settings);
            settings->setLanguage ("en");

            juce::File (getConfigDirectory() + stationSettingFileName).deleteFile();
            ::setenv (UpdateHistory::environmentVariable, folder.folder.getChildFile ("record.sqlite").getFullPathName().toRawUTF8(), 1);
        }

        void TearDown() override
        {
            if (gate != nullptr)
                gate->openFully();

            closeWindow();
            runUntilPostedActionsHaveRun();
            settings.reset();
            vhid::Bus::get().reset();
            ::unsetenv (UpdateHistory::environmentVariable);
        }

        /** Deletes what the test made (the window or the workflow), as closing the window does. */
        virtual void closeWindow() = 0;

        /** Actions posted before run (or find their object gone) before a marker posted now;
            one left in JUCE's timer list at the end would count as a leak.
        */
        static void runUntilPostedActionsHaveRun()
        {
            auto markerRan = std::make_shared<bool> (false);
            juce::Timer::callAfterDelay (1, [markerRan] { *markerRan = true; });
            EXPECT_TRUE (runMessageLoopUntil ([&] { return *markerRan; }));
        }

        /** Plugs the test device (plugDfuDevice), its firmware reports held by gate when asked. */
        std::shared_ptr<vhid::Device> plugDevice (bool withGate = false, const std::string& version = "1.0.3")
        {
            if (withGate)
                gate = std::make_unique<BlockGate>();

            return plugDfuDevice (gate.get(), version);
        }

        juce::File writeImage (FirmwareImageBuilder builder, const juce::String& name = {})
        {
            auto file = builder.writeTo (folder.folder, name);
            EXPECT_TRUE (file.existsAsFile());
            return file;
        }

        TemporaryFolder folder;
        std::unique_ptr<LanguageSettings> settings;
        std::unique_ptr<BlockGate> gate;
    };
}
