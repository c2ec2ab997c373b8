#include "ui/UpdateWorkflow.h"

#include "engine/TransferFailures.h"
#include "firmware/TrustedKeys.h"
#include "inhouse/SystemSleep.h"
#include "shell/ConfigFile.h"
#include "shell/LanguageSettings.h"
#include "shell/StationSetting.h"
#include "shell/UpdaterLanguages.h"

#include "MinisignTool.h"
#include "TestHelpers.h"
#include "UpdateSessionTestAccess.h"
#include "WindowTestBase.h"
#include "history/SiteConnection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

using Events = HID_Write_Thread::Events;
using Alert = UpdateWorkflow::Alert;

using testing_helpers::FirmwareImageBuilder;
using testing_helpers::runMessageLoopFor;
using testing_helpers::runMessageLoopUntil;
using testing_helpers::waitUntil;
using namespace testing_helpers::window;

namespace
{
    //==============================================================================
    // The window's workflow without the window: no component, no display. The test is its
    // listener, and answers its questions itself.

    //==============================================================================
    class UpdateWorkflowTest  : public WindowTestBase,
                                public UpdateWorkflow::Listener
    {
    protected:
        void closeWindow() override          { workflow.reset(); }

        UpdateWorkflow& makeWorkflow()
        {
            workflow = std::make_unique<UpdateWorkflow> (*this);
            return *workflow;
        }

        //==============================================================================
        // What the workflow tells the window.
        void stepShown (const UpdateWorkflow::StepView& step) override
        {
            // The step shown is the one the workflow holds.
            EXPECT_EQ (&step, &workflow->getShownStep());
            ++stepsShown;
        }

        void stepTextChanged() override                                         {}
        void statusChanged (const juce::String& line) override                  { EXPECT_EQ (line, workflow->getStatusText()); }
        void infoChanged (const juce::String& text, const juce::Array<int>&) override   { EXPECT_EQ (text, workflow->getInfoText()); }
        void progressChanged (const UpdateWorkflow::Progress&) override         {}
        void closeAllowed() override                                            { closeAllowedCalls.push_back (workflow->mayClose()); }

        void alertNeeded (const Alert& alert) override
        {
            alerts.push_back (alert);

            if (onAlert != nullptr)
                onAlert (alert);
        }

        void questionNeeded (const UpdateWorkflow::Question& q, std::function<void (bool)> answer) override
        {
            // Kept unanswered unless the test answers it.
            if (onQuestion != nullptr)
                onQuestion (q, std::move (answer));
        }

        //==============================================================================
        /** The workflow's last question, left unanswered until the test answers it. */
        struct Question
        {
            juce::String message;
            std::function<void (bool)> answer;
        };

        void keepQuestions (Question& q)
        {
            onQuestion = [&q] (const UpdateWorkflow::Question& asked, std::function<void (bool)> a)
                         {
                             q.message = asked.message;
                             q.answer = std::move (a);
                         };
        }

        /** A device on the image's version, the image chosen and Start Update pressed: the
            workflow asks whether to write it again, and the question is kept open.
        */
        UpdateWorkflow& askedToWriteAgain (std::shared_ptr<vhid::Device>& device, Question& q)
        {
            device = plugDevice (false, "2.0.1");
            auto& w = makeWorkflow();
            keepQuestions (q);
            waitForFirstRefresh();
            selectFile (writeImage (imageFor (2)));
            clickStart();
            return w;
        }

        /** Hands the file over as the file dialog does. */
        void selectFile (const juce::File& file)
        {
            ASSERT_TRUE (workflow->openFile (file));
            waitForVersionAnswer();
        }

        /** The device's version is asked on a thread of its own; the step follows its answer. */
        void waitForVersionAnswer()
        {
            ASSERT_TRUE (runMessageLoopUntil ([&] { return ! workflow->getSession().isAskingDeviceVersion(); }));
        }

        /** Start Update, which the window offers only while the step enables it. */
        void clickStart()
        {
            EXPECT_TRUE (workflow->getShownStep().startEnabled);
            workflow->startUpdate();
        }

        /** A refresh as the Refresh button asks it, once it has searched. */
        void refreshAndWait()
        {
            const auto searches = vhid::Bus::get().enumerateCalls();
            workflow->refreshDevicesSoon();
            ASSERT_TRUE (runMessageLoopUntil ([&] { return vhid::Bus::get().enumerateCalls() > searches; }));
            waitForVersionAnswer();
        }

        /** A language chosen in the window's menu, by its item: 1 English, 2 Simplified, 3 Traditional Chinese. */
        void chooseLanguage (int itemId)
        {
            settings->setLanguage (itemId == 2 ? "zh-CN" : itemId == 3 ? "zh-TW" : "en");
            workflow->languageChanged();
        }

        /** Waits for the first device search, which the workflow starts once the message loop runs. */
        void waitForFirstRefresh()
        {
            ASSERT_TRUE (runMessageLoopUntil ([&] { return workflow->getStatusText().isNotEmpty(); }));
        }

        juce::String stepText() const           { return workflow->getStepText(); }
        juce::String statusText() const         { return workflow->getStatusText(); }
        juce::String infoText() const           { return workflow->getInfoText(); }

        /** The bar as the window writes it: "100" whole, the percentage, "-1" failed. */
        juce::String barText() const
        {
            using Kind = UpdateWorkflow::Progress::Kind;
            const auto& p = workflow->getProgress();
            return p.kind == Kind::whole ? TRANS ("100") : p.kind == Kind::failed ? juce::String ("-1") : percentText (p.percent);
        }

        /** The step that offers Start Update, with its text. */
        void expectReadyToStart()
        {
            EXPECT_EQ (workflow->getStep(), UpdateWorkflow::readyToStart);
            EXPECT_EQ (stepText(), TRANS ("step3"));
            EXPECT_TRUE (workflow->getShownStep().startEnabled);
        }

        void expectButtons (bool start, bool others)
        {
            const auto& shown = workflow->getShownStep();
            EXPECT_EQ (shown.startEnabled, start);
            EXPECT_EQ (shown.selectFileEnabled, others);
            EXPECT_EQ (shown.refreshEnabled, others);
            EXPECT_EQ (shown.languageEnabled, others);
        }

        std::vector<Alert> alerts;
        std::function<void (const Alert&)> onAlert;
        std::function<void (const UpdateWorkflow::Question&, std::function<void (bool)>)> onQuestion;
        std::vector<bool> closeAllowedCalls;
        int stepsShown = 0;
        std::unique_ptr<UpdateWorkflow> workflow;
    };

    TEST_F (UpdateWorkflowTest, MatchingDeviceWithoutFileWaitsForTheFile)
    {
        // Any names pass while no file is chosen; only the default ids count.
        auto info = dfuDevice();
        info.manufacturer = L"Other Maker";
        info.product = L"Thing";
        auto device = vhid::Bus::get().plug (info);

        vhid::DeviceInfo otherIds = dfuDevice();
        otherIds.path = "/dev/hidraw-other";
        otherIds.vendorId = 0x1234;
        vhid::Bus::get().plug (otherIds);

        auto& c = makeWorkflow();
        waitForFirstRefresh();

        EXPECT_EQ (statusText(), "Other Maker - Thing - Device connected. ");
        EXPECT_EQ (stepText(), "1. Click the 'Select file' button to select a firmware file.");
        EXPECT_EQ (c.getStep(), UpdateWorkflow::chooseFile);
        expectButtons (false, true);
        EXPECT_FALSE (wroteVersionRequest (*device));

        // Start Update is disabled, and its handler refuses on its own: a device with the
        // default ids is there, but without a valid file nothing may be sent to it. The
        // thread would be running when the call returns (it waits before its first event).
        c.startUpdate();
        EXPECT_FALSE (c.getSession().isTransferRunning());
        EXPECT_EQ (device->openCount(), 0);
        EXPECT_EQ (c.getStep(), UpdateWorkflow::chooseFile);
    }

    struct FileCase
    {
        uint8_t format;
        std::string version;        // empty: the device does not answer the version request
        const char* status;
        bool asksVersion;
    };

    class FileAndDeviceTest  : public UpdateWorkflowTest,
                               public ::testing::WithParamInterface<FileCase> {};

    TEST_P (FileAndDeviceTest, ValidFileWithItsDeviceIsReadyToStart)
    {
        const auto param = GetParam();
        auto device = plugDevice (false, param.version);
        auto& c = makeWorkflow();
        waitForFirstRefresh();

        const auto file = writeImage (imageFor (param.format));
        selectFile (file);

        // A format-2 image's device answers on another thread; status and step come together.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::readyToStart; }));
        EXPECT_EQ (statusText(), param.status);
        EXPECT_EQ (wroteVersionRequest (*device), param.asksVersion);
        EXPECT_EQ (stepText(), "3. Device found. Click \xe2\x80\x98Start Update\xe2\x80\x99 and continue.");
        EXPECT_EQ (c.getStep(), UpdateWorkflow::readyToStart);
        expectButtons (true, true);
        EXPECT_EQ (infoText(),
                   "Product: P-1\nVersion: 2.0.1\nSignature: not checked (no trusted key is set up)\n\nFixes.");
        EXPECT_EQ (c.getSession().getImage().getPath(), file.getFullPathName());
    }

    INSTANTIATE_TEST_SUITE_P (Formats, FileAndDeviceTest, ::testing::Values (
        FileCase { 2, "1.0.3", "VYN - P-1 - 1.0.3 - Connected", true },
        FileCase { 0, "1.0.3", "VYN - P-1 - Connected",         false },
        FileCase { 2, "",      "VYN - P-1 -  - Connected",      true }));

    TEST_F (UpdateWorkflowTest, FileWhoseDeviceIsMissingAsksForTheDevice)
    {
        auto info = dfuDevice();
        info.product = L"P-2";      // attached, but not the one the file is for
        vhid::Bus::get().plug (info);

        auto& c = makeWorkflow();
        waitForFirstRefresh();
        EXPECT_EQ (statusText(), "VYN - P-2 - Device connected. ");

        selectFile (writeImage (imageFor (0)));
        EXPECT_EQ (statusText(), "(No device found)");
        EXPECT_EQ (c.getStep(), UpdateWorkflow::connectDevice);
        expectButtons (false, true);

        // Start Update with a valid file but no device: nothing happens, on screen or off.
        // A thread that started would still be running when the call returns.
        c.startUpdate();
        EXPECT_FALSE (c.getSession().isTransferRunning());
        runMessageLoopFor (20);
        EXPECT_EQ (c.getStep(), UpdateWorkflow::connectDevice);
    }

    TEST_F (UpdateWorkflowTest, AFileEndingInsideItsFirmwareIsRefusedWhenChosenSayingWhy)
    {
        auto device = plugDevice();
        auto& c = makeWorkflow();
        waitForFirstRefresh();

        // The last 100 bytes of the payload are missing: an interrupted download.
        auto cut = imageFor (2);
        cut.truncateTo (cut.getPayloadPosition() + 8 * blockSize - 100);
        selectFile (writeImage (cut));

        EXPECT_EQ (c.getStep(), UpdateWorkflow::incompleteFile);
        EXPECT_EQ (stepText(), "1. The file you had selected is incomplete: the last 100 bytes of its firmware are missing "
                               "(an interrupted download?). Select a complete file.");
        expectButtons (false, true);

        // Devices that come and go change nothing: nothing may be written from it.
        refreshAndWait();
        EXPECT_EQ (c.getStep(), UpdateWorkflow::incompleteFile);
        c.startUpdate();
        runMessageLoopFor (50);
        EXPECT_FALSE (c.getSession().isTransferRunning());
        EXPECT_TRUE (device->flash().empty());

        // In the other languages too.
        for (const auto* code : { "zh-CN", "zh-TW" })
        {
            settings->setLanguage (code);
            EXPECT_NE (TRANS ("step1.incomplete"), "step1.incomplete") << code;
            EXPECT_TRUE (TRANS ("step1.incomplete").contains ("%d")) << code;
        }

        settings->setLanguage ("en");

        // A whole file is taken again.
        selectFile (writeImage (imageFor (2)));
        EXPECT_EQ (c.getStep(), UpdateWorkflow::readyToStart);
    }

    TEST_F (UpdateWorkflowTest, AFileCutOrDeletedAfterItWasChosenGetsItsOwnAlertNotTheCable)
    {
        struct Case { const char* what; std::function<void (const juce::File&)> change; const char* key; };

        const Case cases[] =
        {
            { "cut in half", [] (const juce::File& f)
                             {
                                 juce::MemoryBlock bytes;
                                 ASSERT_TRUE (f.loadFileAsData (bytes));
                                 bytes.setSize (bytes.getSize() / 2);
                                 ASSERT_TRUE (f.replaceWithData (bytes.getData(), bytes.getSize()));
                             },
              "step.err.alert.imageIncomplete" },
            { "deleted",     [] (const juce::File& f) { ASSERT_TRUE (f.deleteFile()); }, "step.err.alert.imageMissing" },
        };

        for (const auto& k : cases)
        {
            SCOPED_TRACE (k.what);
            TearDown();
            SetUp();
            auto device = plugDevice();
            auto& c = makeWorkflow();
            waitForFirstRefresh();
            const auto file = writeImage (imageFor (2));
            selectFile (file);
            ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);

            k.change (file);
            const auto alertsBefore = alerts.size();
            clickStart();
            ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::failed; }));

            ASSERT_EQ (alerts.size(), alertsBefore + 1);
            EXPECT_EQ (alerts.back().message, TRANS (k.key));
            EXPECT_NE (alerts.back().message, "Check your USB cable connection and try again.");
            EXPECT_TRUE (device->flash().empty());
        }
    }

    TEST_F (UpdateWorkflowTest, ADeviceOnTheImagesVersionOrANewerOneGetsOneQuestionDefaultNo)
    {
        struct Asked { juce::String message, yes, no; std::function<void (bool)> answer; };

        struct Case { const char* what; std::string version; const char* question; bool yes; bool written; };

        const Case cases[] =
        {
            { "same version, no",  "2.0.1", "The device already runs 2.0.1. Write 2.0.1 again?", false, false },
            { "same version, yes", "2.0.1", "The device already runs 2.0.1. Write 2.0.1 again?", true,  true },
            { "newer, no",         "2.1.0", "The device already runs 2.1.0, a newer version. Write 2.0.1 anyway?", false, false },
            { "older: no question", "1.0.3", "", false, true },
        };

        for (const auto& k : cases)
        {
            SCOPED_TRACE (k.what);
            TearDown();
            SetUp();
            auto device = plugDevice (false, k.version);
            auto& c = makeWorkflow();
            std::vector<Asked> asked;
            onQuestion = [&asked] (const UpdateWorkflow::Question& q, std::function<void (bool)> answer)
                         {
                             asked.push_back ({ q.message, q.yesText, q.noText, std::move (answer) });
                         };
            waitForFirstRefresh();
            selectFile (writeImage (imageFor (2)));
            ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);

            clickStart();

            if (juce::String (k.question).isEmpty())
            {
                EXPECT_TRUE (asked.empty());
            }
            else
            {
                ASSERT_EQ (asked.size(), 1u);
                EXPECT_EQ (asked[0].message, k.question);
                EXPECT_FALSE (c.getSession().isTransferRunning());

                // A second click while it is asked asks nothing more.
                clickStart();
                EXPECT_EQ (asked.size(), 1u);
                asked[0].answer (k.yes);
            }

            if (k.written)
                ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::finished; }, 20000));
            else
                runMessageLoopFor (100);

            EXPECT_EQ (! device->flash().empty(), k.written);
        }
    }

    TEST_F (UpdateWorkflowTest, ADevicePluggedInWhileTheQuestionIsAskedIsNotWrittenUnjudged)
    {
        // Start Update writes the devices it showed and judged, never one that came since.
        std::shared_ptr<vhid::Device> shown;
        Question question;
        auto& c = askedToWriteAgain (shown, question);
        ASSERT_TRUE (question.answer != nullptr);

        auto info = dfuDevice();
        info.path += "-late";
        info.serialNumber = L"LATE";
        auto late = vhid::Bus::get().plug (info);
        late->setVersionReply (vhid::versionReply ("2.0.1"));
        c.getSession().refreshDevices();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getSession().getMatchingDevices().size() == 2; }));

        question.answer (true);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! alerts.empty(); }, 20000));
        EXPECT_EQ (alerts[0].title, "Upgrade finished!");
        EXPECT_FALSE (shown->flash().empty());
        EXPECT_TRUE (late->flash().empty());

        // Not written, it is offered to the next Start Update.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::readyToStart; }));
        EXPECT_TRUE (c.getShownStep().startEnabled);
    }

    TEST_F (UpdateWorkflowTest, AFileChosenWhileTheQuestionIsAskedEndsTheQuestionsRun)
    {
        // The question was about the image chosen then: its late answer writes nothing.
        std::shared_ptr<vhid::Device> device;
        Question question;
        auto& c = askedToWriteAgain (device, question);
        ASSERT_TRUE (question.answer != nullptr);

        selectFile (writeImage (imageFor (2).setVersionText ("3.0.0"), "other.bin"));
        question.answer (true);
        runMessageLoopFor (300);
        EXPECT_TRUE (device->flash().empty());
        EXPECT_FALSE (c.getSession().isTransferRunning());
    }

    TEST_F (UpdateWorkflowTest, AnotherMakersDeviceIsAskedNothingAndWrittenOnlyWhenTheUserSaysSoByName)
    {
        // An image naming a security key's IDs: loading it asks the key nothing, and Start Update
        // names the device in a question whose default is No.
        auto info = dfuDevice();
        info.vendorId = 0x1050;
        info.productId = 0x0407;
        auto key = vhid::Bus::get().plug (info);
        key->setVersionReply (vhid::versionReply ("1.0.3"));
        auto& c = makeWorkflow();
        Question question;
        keepQuestions (question);
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (2).setVendorId (0x1050).setProductId (0x0407)));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::readyToStart; }));
        EXPECT_FALSE (wroteVersionRequest (*key));

        clickStart();
        ASSERT_TRUE (question.answer != nullptr);
        EXPECT_TRUE (question.message.contains ("(1050:0407)")) << question.message;
        question.answer (false);
        runMessageLoopFor (300);
        EXPECT_TRUE (key->flash().empty());

        question.answer = nullptr;
        clickStart();
        ASSERT_TRUE (question.answer != nullptr);
        question.answer (true);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::finished; }, 20000));
        EXPECT_FALSE (key->flash().empty());
    }

    TEST_F (UpdateWorkflowTest, FinishedKeepsItsTextUntilTheDeviceGoes)
    {
        auto device = plugDevice();
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (2, blockSize)));

        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }));
        ASSERT_EQ (c.getStep(), UpdateWorkflow::finished);
        const auto finishedText = stepText();
        EXPECT_EQ (finishedText, "4. Device successfully updated. You can close this software.");

        // The updated device is still attached: the search's step 4 is ignored.
        refreshAndWait();
        EXPECT_EQ (c.getStep(), UpdateWorkflow::finished);
        EXPECT_EQ (stepText(), finishedText);
        expectButtons (false, true);

        // Any language choice shows the success alert once more.
        chooseLanguage (1);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 2; }));
        EXPECT_EQ (alerts[1].title, "Upgrade finished!");
        EXPECT_EQ (stepText(), finishedText);

        // The language change searched too; its version question ends before the device goes.
        waitForVersionAnswer();

        // The device goes: the first search moves on silently, the next one shows step 2.
        vhid::Bus::get().unplug (devicePath);
        refreshAndWait();
        EXPECT_EQ (c.getStep(), UpdateWorkflow::connectDevice);
        EXPECT_EQ (stepText(), finishedText);
        refreshAndWait();
        EXPECT_EQ (stepText(), TRANS ("step2"));
    }

    TEST_F (UpdateWorkflowTest, RejectedFileWhileFinishedChangesTheStepButNotTheText)
    {
        plugDevice();
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0, blockSize)));
        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }));

        selectFile (writeImage (imageFor (0).setMagic ("XYN DFU")));
        EXPECT_EQ (c.getStep(), UpdateWorkflow::notFirmware);
        EXPECT_EQ (stepText(), "4. Device successfully updated. You can close this software.");
    }

    TEST_F (UpdateWorkflowTest, WriteEventsDriveTheSteps)
    {
        plugDevice();
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0)));
        ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);
        const auto readyText = stepText();

        const UpdateSession::Device device;

        struct Expectation
        {
            const char* what;
            std::function<void()> report;
            int step;
            juce::String text;
            bool start, others, canClose;
        };

        const Expectation table[] =
        {
            { "started",  [&] { c.transferStarted (device); },                      UpdateWorkflow::starting, readyText,            false, false, true  },
            { "writing",  [&] { c.flashWritingStarted (device, 2); },               UpdateWorkflow::writing,  TRANS ("step3.wait"), false, false, false },
            { "progress", [&] { c.transferProgress (device, 1, 2); },                       UpdateWorkflow::writing,  TRANS ("step3.wait"), false, false, false },
        };

        for (auto& e : table)
        {
            SCOPED_TRACE (e.what);
            e.report();
            EXPECT_EQ (c.getStep(), e.step);
            EXPECT_EQ (stepText(), e.text);
            expectButtons (e.start, e.others);
            EXPECT_EQ (c.mayClose(), e.canClose);
        }

        // The end of a transfer alone decides nothing: the end of the run that wrote it does.
        c.transferEnded (device, HID_Write_Thread::Failure::none);
        EXPECT_EQ (c.getStep(), UpdateWorkflow::writing);

        c.allTransfersEnded();
        c.setStep (UpdateWorkflow::readyToStart);
        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::finished; }));
        EXPECT_EQ (stepText(), TRANS ("step4.ok"));
        expectButtons (false, true);
        EXPECT_TRUE (c.mayClose());
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }));
    }

    TEST_F (UpdateWorkflowTest, DeviceChangeLeadsToASearch)
    {
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        ASSERT_EQ (statusText(), "(No device found)");

        plugDevice();
        const auto searches = vhid::Bus::get().enumerateCalls();

        // Whatever the code, notifications that come together lead to one search.
        for (int event : { juce::VynLibUSBManager::devicesChanged, juce::VynLibUSBManager::deviceArrived, juce::VynLibUSBManager::deviceLeft })
            sayDeviceChange (event);

        // Posted to the message thread, not run by the notifying thread.
        EXPECT_EQ (vhid::Bus::get().enumerateCalls(), searches);
        EXPECT_EQ (statusText(), "(No device found)");

        ASSERT_TRUE (runMessageLoopUntil ([&] { return vhid::Bus::get().enumerateCalls() > searches; }));
        runMessageLoopFor (100);
        EXPECT_EQ (vhid::Bus::get().enumerateCalls(), searches + 1);
        EXPECT_EQ (statusText(), "VYN - P-1 - Device connected. ");
        EXPECT_EQ (c.getStep(), UpdateWorkflow::connectDevice);
    }

    TEST_F (UpdateWorkflowTest, NoCloseWhileReportsGoOutBeforeTheirEventsAreHandled)
    {
        // The write thread's events wait in the message queue while the thread is already
        // writing: a close request then must not cut the transfer.
        auto device = plugDevice();
        device->setWriteDelayMicroseconds (20 * 1000);
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0, 3 * blockSize)));
        ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);
        ASSERT_TRUE (c.mayClose());

        c.startUpdate();
        ASSERT_TRUE (waitUntil ([&] { return device->writeCalls() > 0; }));
        EXPECT_EQ (c.getStep(), UpdateWorkflow::readyToStart);   // nothing handled yet
        EXPECT_FALSE (c.mayClose());

        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }, 30000));
        ASSERT_TRUE (UpdateSessionTestAccess::writeThread (c.getSession()).waitForThreadToExit (10000));
        EXPECT_TRUE (c.mayClose());
    }

    TEST_F (UpdateWorkflowTest, StartUpdateDuringATransferSearchesNothing)
    {
        auto device = plugDevice (true);
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0, 2 * blockSize)));

        c.startUpdate();
        ASSERT_TRUE (gate->waitUntilHeldAt (1));

        // The write thread is inside hidapi now; a second click must not enumerate beside it.
        const auto searches = vhid::Bus::get().enumerateCalls();
        c.startUpdate();
        EXPECT_EQ (vhid::Bus::get().enumerateCalls(), searches);

        gate->openFully();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }));
        EXPECT_EQ (device->openCount(), 1);
    }

    TEST_F (UpdateWorkflowTest, TheSearchAfterAFinishedTransferWaitsForTheThreadToEnd)
    {
        // The updated device restarts into its normal mode and leaves the bus; the write
        // thread lingers between its last event and its end. The run is over, and the window
        // says so, only once the thread has ended.
        struct Lingerer  : public HID_Write_Thread::Listener
        {
            std::atomic<bool> threadEnding { false };

            void hidWriteEvent (const juce::String& name, const void*, int) override
            {
                if (name != Events::finish)
                    return;

                vhid::Bus::get().unplug (devicePath);
                juce::Thread::sleep (300);
                threadEnding = true;
            }
        };

        plugDevice();
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0, 2 * blockSize)));
        ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);

        Lingerer lingerer;
        bool threadEndedBeforeTheAlert = false;
        onAlert = [&lingerer, &c, &threadEndedBeforeTheAlert] (const Alert&)
                         {
                             threadEndedBeforeTheAlert = lingerer.threadEnding && ! c.getSession().isTransferRunning();
                         };

        UpdateSessionTestAccess::listenAfterEngine (c.getSession(), &lingerer);

        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }));
        EXPECT_EQ (alerts[0].title, TRANS ("step.finish.alert.title"));
        EXPECT_TRUE (threadEndedBeforeTheAlert);

        ASSERT_TRUE (runMessageLoopUntil ([&] { return statusText() == "(No device found)"; })) << statusText();
        EXPECT_FALSE (c.getSession().isTransferRunning());
        UpdateSessionTestAccess::stopListening (c.getSession(), &lingerer);
    }

    TEST_F (UpdateWorkflowTest, ALanguageChangeLooksAtTheFileAsItIsNow)
    {
        plugDevice();
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        const auto file = writeImage (imageFor (0), "chosen.bin");
        selectFile (file);
        ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);

        // Replaced by an image for another product: the device is looked for anew.
        ASSERT_TRUE (writeImage (imageFor (0).setProductName ("P-2"), "other.bin").moveFileTo (file));
        chooseLanguage (1);
        EXPECT_EQ (c.getStep(), UpdateWorkflow::connectDevice);
        EXPECT_FALSE (c.getShownStep().startEnabled);
        EXPECT_TRUE (infoText().contains ("P-2"));

        // Back to the first image, then replaced by something that is no image at all.
        ASSERT_TRUE (writeImage (imageFor (0), "again.bin").moveFileTo (file));
        chooseLanguage (1);
        ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);

        ASSERT_TRUE (writeImage (imageFor (0).setMagic ("XYN DFU"), "broken.bin").moveFileTo (file));
        chooseLanguage (2);
        EXPECT_EQ (c.getStep(), UpdateWorkflow::notFirmware);
        EXPECT_EQ (stepText(), TRANS ("step1.err"));
        EXPECT_FALSE (c.getShownStep().startEnabled);
        EXPECT_FALSE (c.getSession().getImage().isValid());
    }

    TEST_F (UpdateWorkflowTest, AccessGrantedAMomentAfterStartUpdateIsWaitedForAndTheDeviceWritten)
    {
        auto device = plugDevice();
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0)));
        ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);

        // udev's rule lets this user open the node a little after Start Update is clicked.
        device->denyOpenFor (600);
        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }, UpdateSession::accessGraceMs + 5000));
        EXPECT_EQ (alerts[0].title, "Upgrade finished!") << alerts[0].message;
        EXPECT_EQ (c.getStep(), UpdateWorkflow::finished);

        const auto flash = device->flash();
        EXPECT_EQ (juce::MemoryBlock (flash.data(), flash.size()), payloadOf (8 * blockSize));
    }

    TEST_F (UpdateWorkflowTest, AShortUpdatesAlertCarriesItsOwnSiteRecordProblem)
    {
        // A server that cannot be reached: a Unix socket folder that does not exist.
        ::setenv (SiteConnection::environmentVariable, "host=/nonexistent-site-record user=x dbname=y", 1);
        auto device = plugDevice();
        auto& c = makeWorkflow();
        ::unsetenv (SiteConnection::environmentVariable);
        waitForFirstRefresh();

        // One block, written at once: the update is over long before the sender has tried.
        selectFile (writeImage (imageFor (0, blockSize)));
        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }, UpdateSession::siteRecordWaitMs + 5000));
        EXPECT_EQ (alerts[0].title, "Upgrade finished!");
        EXPECT_TRUE (alerts[0].message.contains ("Site record:")) << alerts[0].message;
        EXPECT_EQ (c.getStep(), UpdateWorkflow::finished);
    }

    TEST_F (UpdateWorkflowTest, DeviceThatMayNotBeOpenedGetsTheFixNotTheCable)
    {
        struct Case { int openError; const char* message; };

        for (auto k : { Case { EACCES, "This user may not open the device. Install the vyn-device-updater package, or its udev rule 70-vyn-updater.rules, then unplug the device and plug it in again." },
                        Case { EPERM,  "This user may not open the device. Install the vyn-device-updater package, or its udev rule 70-vyn-updater.rules, then unplug the device and plug it in again." },
                        Case { EIO,    "Check your USB cable connection and try again." } })
        {
            vhid::Bus::get().reset();
            alerts.clear();
            auto device = plugDevice();
            device->setOpenFails (true, k.openError);
            auto& c = makeWorkflow();
            waitForFirstRefresh();
            selectFile (writeImage (imageFor (0)));

            // A device found a moment ago may still be given access: refused once that time is over.
            clickStart();
            ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::failed; },
                                              UpdateSession::accessGraceMs + 5000));
            ASSERT_EQ (alerts.size(), 1u);
            EXPECT_EQ (alerts[0].title, "Upgrade failure!");
            EXPECT_EQ (alerts[0].message, k.message) << k.openError;
            EXPECT_TRUE (device->flash().empty());

            // In the other languages too, when the alert is shown again.
            chooseLanguage (3);
            ASSERT_EQ (alerts.size(), 2u);
            EXPECT_EQ (alerts[1].message, TRANS (k.openError == EIO ? "step.err.alert.comment" : "step.err.alert.noPermission"));
            EXPECT_NE (alerts[1].message, alerts[0].message);
            chooseLanguage (1);
            workflow.reset();
        }
    }

    TEST_F (UpdateWorkflowTest, FailureAlertNamesTheCauseAndKeepsTheCableForTheCable)
    {
        using F = HID_Write_Thread::Failure;

        // Each cause the user can act on has a text of its own; the cable text stays where
        // writes fail or the device cannot be reached; an image refused by the device is one
        // that did not come whole.
        const F ownText[] = { F::noPermission, F::deviceBusy, F::imageTooLarge, F::imageIncomplete, F::imageChanged,
                              F::imageMissing, F::readFailed, F::unplugged, F::stalled };
        const F cableText[] = { F::writeFailed, F::none, F::cannotOpen, F::stopped };

        for (const auto& code : getUpdaterLanguageCodes())
        {
            SCOPED_TRACE (code);
            settings->setLanguage (code);

            const auto cable = UpdateWorkflow::failureAlertMessage (F::writeFailed);
            juce::StringArray seen { cable };

            for (auto reason : ownText)
            {
                const auto text = UpdateWorkflow::failureAlertMessage (reason);
                EXPECT_FALSE (seen.contains (text)) << (int) reason << ": " << text;
                seen.add (text);
            }

            for (auto reason : cableText)
                EXPECT_EQ (UpdateWorkflow::failureAlertMessage (reason), cable) << (int) reason;

            EXPECT_EQ (UpdateWorkflow::failureAlertMessage (F::imageRefused), UpdateWorkflow::failureAlertMessage (F::imageIncomplete));

            // Every text is there in this language: a missing one would show as its key.
            for (const auto& row : TransferFailures::rows)
                EXPECT_FALSE (UpdateWorkflow::failureAlertMessage (row.failure).startsWith ("step.")) << row.reason;
        }

        settings->setLanguage ("en");
    }

    TEST_F (UpdateWorkflowTest, AnInterruptedUpdateIsSaidAtStartAndWhenItsDeviceIsAttached)
    {
        const auto historyFile = folder.folder.getChildFile ("history.sqlite");
        ASSERT_TRUE (writeInterruptedUpdate (historyFile, 3));

        ::setenv (UpdateHistory::environmentVariable, historyFile.getFullPathName().toRawUTF8(), 1);
        auto& c = makeWorkflow();
        ::unsetenv (UpdateHistory::environmentVariable);

        // A moment after the window opens.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }, 3 * UpdateWorkflow::interruptedUpdatesCheckDelayMs + 2000));
        EXPECT_EQ (alerts[0].title, TRANS ("history.interrupted.title"));
        EXPECT_TRUE (alerts[0].message.contains ("VYN P-1")) << alerts[0].message;
        EXPECT_TRUE (alerts[0].message.contains ("at least 3 of 8 blocks were written")) << alerts[0].message;

        // Again when the device is attached, once; and when it comes back.
        plugDevice();
        selectFile (writeImage (imageFor (0)));
        ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);
        ASSERT_EQ (alerts.size(), 2u);
        EXPECT_EQ (alerts[1].title, TRANS ("history.interrupted.title"));
        c.refreshDevices();
        EXPECT_EQ (alerts.size(), 2u);

        vhid::Bus::get().unplug (devicePath);
        c.refreshDevices();
        plugDevice();
        c.refreshDevices();
        EXPECT_EQ (alerts.size(), 3u);
    }

    TEST_F (UpdateWorkflowTest, AnInterruptedUpdateIsSaidOncePerAttachmentInLocalTimeWithItsZone)
    {
        const auto historyFile = folder.folder.getChildFile ("history.sqlite");
        ASSERT_TRUE (writeInterruptedUpdate (historyFile, 0));

        const auto started = UpdateHistory (historyFile, UpdateHistory::Access::readOnly).list()[0].started;
        ASSERT_EQ (started.length(), 24) << started;

        // A zone eight hours east of UTC, named so that no other text can be taken for it.
        const auto oldZone = juce::SystemStats::getEnvironmentVariable ("TZ", {});
        ::setenv ("TZ", "VYT-8", 1);
        ::tzset();

        // The device is attached before the window opens: the alert at start is its attachment's.
        plugDevice();
        ::setenv (UpdateHistory::environmentVariable, historyFile.getFullPathName().toRawUTF8(), 1);
        auto& c = makeWorkflow();
        ::unsetenv (UpdateHistory::environmentVariable);

        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }, 3 * UpdateWorkflow::interruptedUpdatesCheckDelayMs + 2000));
        const auto message = alerts[0].message;

        const auto localHour = (started.substring (11, 13).getIntValue() + 8) % 24;
        const auto expectedTime = started.substring (0, 10) + " " + juce::String (localHour).paddedLeft ('0', 2)
                                + started.substring (13, 19) + " VYT";

        // Near midnight UTC the local date is the next day; the hour, minutes, seconds and zone say enough.
        EXPECT_TRUE (message.contains (expectedTime.substring (10))) << message << " / " << expectedTime;
        EXPECT_FALSE (message.contains ("UTC")) << message;

        // Loading a file, refreshing: the device never left, so nothing is said again.
        selectFile (writeImage (imageFor (0)));
        ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);
        refreshAndWait();
        EXPECT_EQ (alerts.size(), 1u);

        // Unplugged and plugged in again: a new attachment, said once.
        vhid::Bus::get().unplug (devicePath);
        c.refreshDevices();
        plugDevice();
        c.refreshDevices();
        waitForVersionAnswer();
        EXPECT_EQ (alerts.size(), 2u);
        c.refreshDevices();
        waitForVersionAnswer();
        EXPECT_EQ (alerts.size(), 2u);

        if (oldZone.isEmpty())
            ::unsetenv ("TZ");
        else
            ::setenv ("TZ", oldZone.toRawUTF8(), 1);

        ::tzset();
    }

    TEST_F (UpdateWorkflowTest, ADevicesOwnNamesCannotPutControlCharactersIntoTheStatusLine)
    {
        vhid::DeviceInfo info = dfuDevice();
        auto d = vhid::Bus::get().plug (info);
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        ASSERT_EQ (statusText(), "VYN - P-1 - " + TRANS ("waiting for file"));

        // Without a file every device of the default IDs is shown by its own names.
        vhid::Bus::get().reset();
        info.manufacturer = L"\x1b]0;owned\x07\x1b[2J";
        info.product = std::wstring (L"P\x0d\x0a") + (wchar_t) 0xd800 + L"\\";
        vhid::Bus::get().plug (info);
        c.refreshDevices();

        const auto text = statusText();

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto ch = p.getAndAdvance();
            EXPECT_FALSE (ch < 0x20 || ch == 0x7f || (ch >= 0xd800 && ch <= 0xdfff)) << "U+" << juce::String::toHexString ((int) ch);
        }

        EXPECT_TRUE (text.startsWith ("\\x1b]0;owned\\x07\\x1b[2J - P\\x0d\\x0a")) << text;
    }

    TEST_F (UpdateWorkflowTest, TheFailureAlertListsEachDeviceThatFailedWithItsSerialAndWhy)
    {
        auto devices = plugSeveral (3, 1);
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (2, 12 * blockSize)));

        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::failed; }, 20000));

        // The other two were written whole.
        EXPECT_EQ (devices[0]->flash().size(), (size_t) 12 * blockSize);
        EXPECT_EQ (devices[2]->flash().size(), (size_t) 12 * blockSize);

        ASSERT_EQ (alerts.size(), 1u);
        EXPECT_EQ (alerts[0].title, "Upgrade failure!");
        EXPECT_EQ (alerts[0].message,
                   "The update failed on these devices:\nSN-1: Check your USB cable connection and try again.");
        EXPECT_EQ (barText(), "-1");
        expectButtons (true, true);
    }

    TEST_F (UpdateWorkflowTest, OneDeviceOfSeveralWithoutSerialIsNamedByItsPath)
    {
        plugSeveral (2, 0, false);
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0, 4 * blockSize)));

        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::failed; }, 20000));
        ASSERT_EQ (alerts.size(), 1u);
        EXPECT_EQ (alerts[0].message, "The update failed on these devices:\n(no serial number) "
                                             + juce::String (devicePath) + "-0: Check your USB cable connection and try again.");
    }

    TEST_F (UpdateWorkflowTest, DevicesAreListedInPlugOrder)
    {
        auto& c = makeWorkflow();
        waitForFirstRefresh();

        auto plug = [] (const char* suffix, const wchar_t* serial)
        {
            auto info = dfuDevice();
            info.path += suffix;
            info.serialNumber = serial;
            return vhid::Bus::get().plug (info);
        };

        auto listed = [&] (const juce::String& expected)
        {
            c.refreshDevices();
            return runMessageLoopUntil ([&] { return infoText() == expected; });
        };

        // One after another, whatever their names; one plugged in again comes last.
        plug ("-z", L"SN-Z");
        ASSERT_TRUE (listed ("")) << infoText();   // one device: no lines
        plug ("-m", L"SN-M");
        ASSERT_TRUE (listed ("SN-Z - waiting\nSN-M - waiting")) << infoText();
        plug ("-a", L"SN-A");
        ASSERT_TRUE (listed ("SN-Z - waiting\nSN-M - waiting\nSN-A - waiting")) << infoText();
        vhid::Bus::get().unplug (devicePath + std::string ("-z"));
        ASSERT_TRUE (listed ("SN-M - waiting\nSN-A - waiting")) << infoText();
        plug ("-z", L"SN-Z");
        ASSERT_TRUE (listed ("SN-M - waiting\nSN-A - waiting\nSN-Z - waiting")) << infoText();

        // Several that came at once follow in their nodes' order, as the kernel numbers them.
        plug ("-node10", L"SN-10");
        plug ("-node9", L"SN-9");
        ASSERT_TRUE (listed ("SN-M - waiting\nSN-A - waiting\nSN-Z - waiting\nSN-9 - waiting\nSN-10 - waiting"))
            << infoText();
    }

    //==============================================================================
    TEST_F (UpdateWorkflowTest, RejectedFileShowsStepOneErrorAndKeepsTheLastDescription)
    {
        auto& c = makeWorkflow();
        waitForFirstRefresh();

        selectFile (writeImage (imageFor (0)));
        const auto goodDescription = infoText();
        ASSERT_TRUE (goodDescription.startsWith ("Product: P-1"));
        ASSERT_EQ (c.getStep(), UpdateWorkflow::connectDevice);

        selectFile (writeImage (imageFor (0).setMagic ("VYN DFX")));
        EXPECT_EQ (stepText(), "1. The file you had selected is not a firmware file.");
        EXPECT_EQ (c.getStep(), UpdateWorkflow::notFirmware);
        EXPECT_EQ (infoText(), goodDescription);
        EXPECT_FALSE (c.getSession().getImage().isValid());
        expectButtons (false, true);
    }

    //==============================================================================
    class UpdateWorkflowWholeUpdateTest  : public UpdateWorkflowTest,
                             public ::testing::WithParamInterface<const char*> {};

    TEST_P (UpdateWorkflowWholeUpdateTest, WritesTheImageAndFollowsItStepByStep)
    {
        settings->setLanguage (GetParam());

        constexpr int numBlocks = 8;
        const auto payload = payloadOf (numBlocks * blockSize);
        auto device = plugDevice (true);
        auto& c = makeWorkflow();
        waitForFirstRefresh();

        selectFile (writeImage (imageFor (0, numBlocks * blockSize)));
        ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);
        const auto readyStatus = statusText();
        EXPECT_EQ (readyStatus, "VYN - P-1 - " + TRANS ("connected"));

        // Two quick clicks, before the first event has come: the second finds the thread
        // running and starts nothing.
        clickStart();
        clickStart();
        ASSERT_TRUE (c.isTransferRunning());

        ASSERT_TRUE (gate->waitUntilHeldAt (1));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::writing; }));
        EXPECT_EQ (stepText(), TRANS ("step3.wait"));
        EXPECT_FALSE (c.mayClose());
        expectButtons (false, false);

        for (int block = 1; block <= numBlocks; ++block)
        {
            if (block > 1)
            {
                ASSERT_TRUE (gate->waitUntilHeldAt (block));
            }

            // The previous block's progress reaches the bar.
            const auto expected = percentText ((block - 1) * 100.0 / numBlocks);
            ASSERT_TRUE (runMessageLoopUntil ([&] { return barText() == expected; })) << barText() << " at block " << block;
            EXPECT_EQ (c.getStep(), UpdateWorkflow::writing);
            EXPECT_FALSE (c.mayClose());

            if (block == numBlocks / 2 + 1)
            {
                // What the disabled buttons would do meanwhile: a refresh searches nothing,
                // Start Update starts nothing.
                const auto searches = vhid::Bus::get().enumerateCalls();
                c.refreshDevicesSoon();
                runMessageLoopFor (20);
                EXPECT_EQ (vhid::Bus::get().enumerateCalls(), searches);
                EXPECT_EQ (statusText(), readyStatus);

                c.startUpdate();
                runMessageLoopFor (20);
                EXPECT_EQ (device->openCount(), 1);
                EXPECT_EQ (stepText(), TRANS ("step3.wait"));
            }

            gate->release();
        }

        const auto searchesBeforeEnd = vhid::Bus::get().enumerateCalls();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }));

        EXPECT_EQ (barText(), "100.0 %");
        EXPECT_EQ (stepText(), TRANS ("step4.ok"));
        EXPECT_EQ (c.getStep(), UpdateWorkflow::finished);
        EXPECT_TRUE (c.mayClose());
        expectButtons (false, true);
        EXPECT_GT (vhid::Bus::get().enumerateCalls(), searchesBeforeEnd);   // the success action's search
        EXPECT_EQ (statusText(), readyStatus);

        EXPECT_EQ (alerts[0].kind, Alert::Kind::information);
        EXPECT_EQ (alerts[0].title, TRANS ("step.finish.alert.title"));
        EXPECT_EQ (alerts[0].message, TRANS ("step.finish.alert.comment"));
        EXPECT_NE (alerts[0].title, "step.finish.alert.title");

        EXPECT_EQ (device->openCount(), 1);
        EXPECT_EQ (device->flash(), vhid::Bytes ((const uint8_t*) payload.getData(),
                                                 (const uint8_t*) payload.getData() + payload.getSize()));
        EXPECT_EQ (device->flashModel().malformedReports, 0);
        EXPECT_FALSE (device->isOpen());
        EXPECT_TRUE (juce::isSystemSleepAllowed());
    }

    INSTANTIATE_TEST_SUITE_P (Languages, UpdateWorkflowWholeUpdateTest, ::testing::Values ("en", "zh-CN"),
                              [] (const auto& p) { return juce::String (p.param).removeCharacters ("-").toStdString(); });

    //==============================================================================
    TEST_F (UpdateWorkflowTest, AFailedUpdateIsSaidAndStaysUntilADeviceOrAFileComes)
    {
        auto device = plugDevice();
        device->failWritesFrom (0);
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0)));

        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::failed; }));

        ASSERT_EQ (alerts.size(), 1u);
        EXPECT_EQ (alerts[0].kind, Alert::Kind::warning);
        EXPECT_EQ (alerts[0].title, "Upgrade failure!");
        EXPECT_EQ (alerts[0].message, "Check your USB cable connection and try again.");
        EXPECT_EQ (stepText(), "4. Update failed. Try again or select another firmware file.");
        EXPECT_EQ (barText(), "-1");
        EXPECT_TRUE (c.mayClose());
        expectButtons (true, true);

        // Guards of `failed`: a search without device and step 0 leave the failure on screen.
        vhid::Bus::get().unplug (devicePath);
        refreshAndWait();
        EXPECT_EQ (statusText(), "(No device found)");
        EXPECT_EQ (c.getStep(), UpdateWorkflow::failed);
        EXPECT_EQ (stepText(), "4. Update failed. Try again or select another firmware file.");

        c.setStep (UpdateWorkflow::chooseFile);
        EXPECT_EQ (c.getStep(), UpdateWorkflow::failed);
        EXPECT_EQ (stepText(), "4. Update failed. Try again or select another firmware file.");

        // Start Update is enabled, but without a device nothing starts.
        clickStart();
        EXPECT_FALSE (c.isTransferRunning());
        EXPECT_EQ (alerts.size(), 1u);

        // Changing the language shows the failure alert again, with the failed bar.
        chooseLanguage (1);
        EXPECT_EQ (alerts.size(), 2u);
        EXPECT_EQ (barText(), "-1");

        // A rejected file while `failed` shows step 1's error.
        selectFile (writeImage (imageFor (0).truncateTo (571)));
        EXPECT_EQ (c.getStep(), UpdateWorkflow::notFirmware);
        EXPECT_EQ (stepText(), "1. The file you had selected is not a firmware file.");
        expectButtons (false, true);
    }

    //==============================================================================
    TEST_F (UpdateWorkflowTest, AFileHandedOverDuringATransferIsKeptAndLoadedWhenItEnds)
    {
        plugDevice (true);
        auto& c = makeWorkflow();
        waitForFirstRefresh();

        const auto first = writeImage (imageFor (0), "first.bin");
        auto secondImage = imageFor (0);
        const auto secondPayload = payloadOf (3 * blockSize);
        secondImage.setVersionText ("3.0.0").setPayload (secondPayload);
        const auto second = writeImage (secondImage, "second.bin");
        const auto third = writeImage (imageFor (0), "third.bin");

        selectFile (first);
        clickStart();
        ASSERT_TRUE (gate->waitUntilHeldAt (1));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::writing; }));

        // The last file handed over is the one kept.
        EXPECT_TRUE (c.openFile (third));
        EXPECT_EQ (c.getPendingFile(), third);
        EXPECT_TRUE (c.openFile (second));
        EXPECT_EQ (c.getPendingFile(), second);

        // Nothing of the running transfer changes; the window adds the note of the file kept.
        EXPECT_EQ (stepText(), TRANS ("step3.wait"));
        EXPECT_EQ (c.getSession().getImage().getPath(), first.getFullPathName());
        EXPECT_TRUE (infoText().contains ("2.0.1"));

        gate->openFully();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getSession().getImage().getPath() == second.getFullPathName(); }, 20000));

        // The device holds the first image whole; the second is shown, and none is kept.
        const auto flash = vhid::Bus::get().find (devicePath)->flash();
        EXPECT_EQ (juce::MemoryBlock (flash.data(), flash.size()), payloadOf (8 * blockSize));
        EXPECT_EQ (c.getPendingFile(), juce::File());
        EXPECT_TRUE (infoText().contains ("3.0.0")) << infoText();

        // The device holds the first image, not the second: ready to write it, and no success
        // text stands beside it.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::readyToStart; }));
        expectReadyToStart();

        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::finished; }, 20000));
        const auto both = vhid::Bus::get().find (devicePath)->flash();
        auto expected = payloadOf (8 * blockSize);
        expected.append (secondPayload.getData(), secondPayload.getSize());
        EXPECT_EQ (juce::MemoryBlock (both.data(), both.size()), expected);
    }

    //==============================================================================
    TEST_F (UpdateWorkflowTest, SeveralDevicesAreCountedAndWrittenTogether)
    {
        constexpr int numBlocks = 12;
        const auto payload = payloadOf (numBlocks * blockSize);
        auto devices = plugSeveral (3);
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        EXPECT_EQ (statusText(), "VYN - P-1 - " + juce::String ("3 devices connected. "));

        selectFile (writeImage (imageFor (2, numBlocks * blockSize)));
        ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);
        EXPECT_EQ (statusText(), "VYN - P-1 - 1.0.3 - 3 devices - Connected");

        // The bar counts the blocks of all three: it never shows a whole bar while the slow
        // third device still has blocks to take, though the other two are done by then.
        devices[2]->setWriteDelayMicroseconds (4000);
        const auto whole = (size_t) numBlocks * blockSize;
        bool fullBarTooEarly = false;
        juce::StringArray barTexts;

        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&]
        {
            barTexts.addIfNotAlreadyThere (barText());
            fullBarTooEarly = fullBarTooEarly || (barText() == "100.0 %" && devices[2]->flash().size() < whole);
            return c.getStep() == UpdateWorkflow::finished;
        }, 20000));

        EXPECT_FALSE (fullBarTooEarly);
        EXPECT_GT (barTexts.size(), 5);

        for (const auto& d : devices)
            EXPECT_EQ (flashOf (d), payload) << d->info.path;

        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }));
        EXPECT_EQ (alerts[0].title, "Upgrade finished!");
        EXPECT_EQ (barText(), "100.0 %");
    }

    //==============================================================================
    TEST_F (UpdateWorkflowTest, SeveralDevicesEachHaveALineThatFollowsTheirTransfers)
    {
        auto devices = plugSeveral (3, 1);
        auto& c = makeWorkflow();
        waitForFirstRefresh();
        EXPECT_EQ (infoText(), "SN-0 - waiting\nSN-1 - waiting\nSN-2 - waiting");

        constexpr int numBlocks = 40;
        selectFile (writeImage (imageFor (2, numBlocks * blockSize)));
        ASSERT_EQ (c.getStep(), UpdateWorkflow::readyToStart);
        // The image's description, with its signature (none checked without trusted keys) below its version.
        const auto description = c.getSession().getImage().getDescription()
                                     .replaceFirstOccurrenceOf ("\n\n", "\nSignature: not checked (no trusted key is set up)\n\n");
        EXPECT_EQ (infoText(), "SN-0 - 1.0.3 - waiting\nSN-1 - 1.0.3 - waiting\nSN-2 - 1.0.3 - waiting\n\n" + description);

        // Live: a device's line shows its own percent while it is written.
        devices[2]->setWriteDelayMicroseconds (2000);
        bool sawWritingInTheMiddle = false;

        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&]
        {
            const auto line = infoText().fromFirstOccurrenceOf ("SN-2 - 1.0.3 - writing ", false, false).upToFirstOccurrenceOf (" %", false, false);
            sawWritingInTheMiddle = sawWritingInTheMiddle || (line.isNotEmpty() && line.getIntValue() > 0 && line.getIntValue() < 100);
            return c.getStep() == UpdateWorkflow::failed;
        }, 30000));
        EXPECT_TRUE (sawWritingInTheMiddle);

        // The failing device stops answering altogether, so a search after its failure finds
        // it without a version; its line keeps the failure either way.
        const auto afterBatch = infoText();
        const auto lines = juce::StringArray::fromLines (afterBatch);
        ASSERT_GE (lines.size(), 3);
        EXPECT_EQ (lines[0], "SN-0 - 1.0.3 - done");
        EXPECT_TRUE (lines[1] == "SN-1 - failed: write failed" || lines[1] == "SN-1 - 1.0.3 - failed: write failed") << lines[1];
        EXPECT_EQ (lines[2], "SN-2 - 1.0.3 - done");
        EXPECT_TRUE (afterBatch.endsWith ("\n\n" + description));

        // The failed device's line is marked, at Start Update as at a station.
        EXPECT_EQ (c.getInfoFailureLines(), juce::Array<int> ({ 1 }));

        // The engine's own search after the transfers finds the same devices: the lines stay.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.mayClose() && ! c.getSession().isAskingDeviceVersion(); }));
        c.refreshDevices();
        waitForVersionAnswer();
        EXPECT_EQ (infoText(), "SN-0 - 1.0.3 - done\nSN-1 - failed: write failed\nSN-2 - 1.0.3 - done\n\n" + description);

        // A refresh the user asks for keeps them, with the failed step and its bar: which
        // device failed is not forgotten, and its line stays marked.
        refreshAndWait();
        EXPECT_EQ (infoText(), "SN-0 - 1.0.3 - done\nSN-1 - failed: write failed\nSN-2 - 1.0.3 - done\n\n" + description);
        EXPECT_EQ (c.getInfoFailureLines(), juce::Array<int> ({ 1 }));
        EXPECT_EQ (c.getStep(), UpdateWorkflow::failed);
        EXPECT_EQ (stepText(), TRANS ("step4.err"));
        EXPECT_EQ (barText(), "-1");

        // A device gone takes its line with it, and the bar goes back to its start with the
        // outcome it showed; the others keep their lines.
        vhid::Bus::get().unplug (devices[0]->info.path);
        c.refreshDevices();
        waitForVersionAnswer();
        EXPECT_EQ (infoText(), "SN-1 - failed: write failed\nSN-2 - 1.0.3 - done\n\n" + description);
        EXPECT_EQ (barText(), "100");

        // One device: the description alone, as ever.
        vhid::Bus::get().unplug (devices[1]->info.path);
        c.refreshDevices();
        waitForVersionAnswer();
        EXPECT_EQ (infoText(), description);
    }

    //==============================================================================
    TEST_F (UpdateWorkflowTest, DevicesArrivingAfterAnUpdateAreOfferedAndWrittenAndAnotherFileIsReadyForEveryDevice)
    {
        constexpr int numBlocks = 6;
        const auto payload = payloadOf (numBlocks * blockSize);
        Question q;
        auto& c = makeWorkflow();
        keepQuestions (q);
        waitForFirstRefresh();

        std::vector<std::shared_ptr<vhid::Device>> devices { plugNumbered (0) };
        ASSERT_TRUE (runMessageLoopUntil ([&] { return statusText().startsWith ("VYN - P-1"); }));
        selectFile (writeImage (imageFor (2, numBlocks * blockSize)));
        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 1; }, 20000));
        ASSERT_EQ (c.getStep(), UpdateWorkflow::finished);
        EXPECT_EQ (stepText(), "4. Device successfully updated. You can close this software.");

        // Three more come one after another once it is over: the success text gives way, and
        // Start Update is offered for them.
        for (int k = 1; k <= 3; ++k)
        {
            devices.push_back (plugNumbered (k));
            ASSERT_TRUE (runMessageLoopUntil ([&] { return infoText().contains ("SN-" + juce::String (k) + " - 1.0.3 - waiting"); }))
                << infoText();
            expectReadyToStart();
        }

        EXPECT_TRUE (infoText().startsWith ("SN-0 - 1.0.3 - done\nSN-1 - 1.0.3 - waiting\n")) << infoText();

        // Start Update writes the three it has not written, asking nothing about the first.
        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 2; }, 20000));
        EXPECT_EQ (q.answer, nullptr) << q.message;
        EXPECT_EQ (c.getStep(), UpdateWorkflow::finished);
        EXPECT_EQ (stepText(), "4. 3 of 3 devices updated. You can close this software.");

        for (const auto& d : devices)
            EXPECT_EQ (flashOf (d), payload) << d->info.path;      // the first, too, once only

        // Every device attached has been dealt with: a refresh leaves the result as it is.
        refreshAndWait();
        EXPECT_EQ (c.getStep(), UpdateWorkflow::finished);
        EXPECT_FALSE (c.getShownStep().startEnabled);
        EXPECT_EQ (infoText().upToFirstOccurrenceOf ("\n\n", false, false),
                   "SN-0 - 1.0.3 - done\nSN-1 - 1.0.3 - done\nSN-2 - 1.0.3 - done\nSN-3 - 1.0.3 - done");

        // Another file: nothing of it has been written, so the workflow is ready for every device.
        auto other = imageFor (2, 2 * blockSize);
        const auto otherPayload = payloadOf (2 * blockSize);
        other.setVersionText ("7.7.7");
        selectFile (writeImage (other, "other.bin"));
        expectReadyToStart();
        EXPECT_TRUE (infoText().startsWith ("SN-0 - 1.0.3 - waiting\n")) << infoText();

        clickStart();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() == 3; }, 20000));
        EXPECT_EQ (stepText(), "4. 4 of 4 devices updated. You can close this software.");

        for (const auto& d : devices)
        {
            auto both = payload;
            both.append (otherPayload.getData(), otherPayload.getSize());
            EXPECT_EQ (flashOf (d), both) << d->info.path;
        }
    }

    //==============================================================================
    // The station: the devices come one by one, as on a line, and the bus says so as the
    // hot-plug manager does.

    struct UpdateWorkflowStationTest  : public UpdateWorkflowTest
    {
        /** A workflow with an image of this many blocks chosen and its station switched on
            (off before, as a new user has it).
        */
        UpdateWorkflow& stationWithImage (int numBlocks)
        {
            auto& w = makeWorkflow();
            waitForFirstRefresh();
            selectFile (writeImage (imageFor (2, numBlocks * blockSize)));
            EXPECT_FALSE (w.isStationOn());
            w.setStationOn (true);
            return w;
        }
    };

    TEST_F (UpdateWorkflowStationTest, WritesEachDeviceOncePerPlugCountsFailuresAndStopsStartingWhenSwitchedOff)
    {
        constexpr int numBlocks = 12;
        const auto payload = payloadOf (numBlocks * blockSize);
        auto& c = stationWithImage (numBlocks);

        // Kept for the next run.
        EXPECT_TRUE (loadStationSetting());

        auto plug = [&] (int k, bool failing)
        {
            return plugNumbered (k, "1.0.3", [failing] (vhid::Device& d) { if (failing) d.failWritesFrom (9 * 3); });
        };

        auto counted = [&] (int updated, int failed)
        {
            return runMessageLoopUntil ([&]
            {
                const auto& tally = c.getStationTally();
                return tally.count (StationTally::State::written) == updated && tally.count (StationTally::State::failed) == failed;
            }, 20000);
        };

        auto first = plug (0, false);
        ASSERT_TRUE (counted (1, 0));
        EXPECT_EQ (flashOf (first), payload);

        // Start Update is not used; files, searches and the language (with the switch) stay offered.
        auto failing = plug (1, true);
        ASSERT_TRUE (counted (1, 1));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.isStationRunning() && ! c.getShownStep().startEnabled
                                                       && c.getShownStep().selectFileEnabled && c.getShownStep().languageEnabled; }));

        // The failure stays in its line, marked, beside the device written before it.
        // The failing device stops answering altogether, so a search after its failure finds
        // it without a version; its line keeps the failure either way.
        EXPECT_TRUE (infoText().startsWith ("Updated: 1 - failed: 1\nSN-0 - 1.0.3 - done\nSN-1 - 1.0.3 - failed: write failed\n")
                     || infoText().startsWith ("Updated: 1 - failed: 1\nSN-0 - 1.0.3 - done\nSN-1 - failed: write failed\n")) << infoText();
        EXPECT_EQ (c.getInfoFailureLines(), juce::Array<int> ({ 2 }));
        EXPECT_EQ (stepText(), "Station: each device is updated when it is plugged in.");

        // A third device is written; the first, still attached, is not written again.
        // Reports other than the version question, which every search asks again.
        auto transferReports = [] (const std::shared_ptr<vhid::Device>& d)
        {
            const auto reports = d->writtenReports();
            return std::count_if (reports.begin(), reports.end(), [] (const auto& r) { return ! vhid::isVersionRequest (r); });
        };

        const auto firstReports = transferReports (first);
        auto third = plug (2, false);
        ASSERT_TRUE (counted (2, 1));
        EXPECT_EQ (flashOf (third), payload);
        EXPECT_EQ (transferReports (first), firstReports);

        // That search asked the failed device again, which no longer answers: its line keeps
        // the failure, without a version.
        EXPECT_TRUE (infoText().contains ("\nSN-1 - failed: write failed\n")) << infoText();

        // Unplugged, the failed device's line goes; plugged in again, the first is written again,
        // and counted once: the count is of devices.
        unplugAndSay (failing);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! infoText().contains ("SN-1"); }));
        unplugAndSay (first);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! infoText().contains ("SN-0"); }));
        first = plug (0, false);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return infoText().contains ("SN-0 - 1.0.3 - done"); }, 20000)) << infoText();
        EXPECT_EQ (flashOf (first), payload);
        EXPECT_TRUE (counted (2, 1));
        EXPECT_TRUE (infoText().startsWith ("Updated: 2 - failed: 1\n")) << infoText();

        // Switched off while a device is being written: that one ends and is counted; the
        // next device plugged in is left alone.
        // Held once its version is in, so that the question is answered and the transfer waits.
        std::atomic<bool> holding { true };
        auto held = plug (3, false);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return infoText().contains ("SN-3 - 1.0.3 - waiting"); }, 20000)) << infoText();
        held->holdWritesWhile ([&holding] { return holding.load(); });
        ASSERT_TRUE (runMessageLoopUntil ([&] { return infoText().contains ("SN-3 - 1.0.3 - writing"); }, 20000)) << infoText();
        c.setStationOn (false);
        EXPECT_FALSE (loadStationSetting());
        holding = false;
        ASSERT_TRUE (counted (3, 1));
        EXPECT_EQ (flashOf (held), payload);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! c.isStationRunning(); }));

        const auto searches = vhid::Bus::get().enumerateCalls();
        auto later = plug (4, false);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return vhid::Bus::get().enumerateCalls() > searches; }));
        runMessageLoopFor (UpdateBatch::settleMs + 500);
        EXPECT_TRUE (later->flash().empty());
        EXPECT_EQ (c.getStationTally().count (StationTally::State::written), 3);
        EXPECT_EQ (c.getStep(), UpdateWorkflow::readyToStart);

        // No alert interrupted the operator.
        EXPECT_TRUE (alerts.empty());
    }

    TEST_F (UpdateWorkflowStationTest, CountsEachDeviceOnceAsUpToDateRemovedOrWrittenAndItsLinesAgree)
    {
        constexpr int numBlocks = 20;
        const auto payload = payloadOf (numBlocks * blockSize);
        auto& c = stationWithImage (numBlocks);

        // Already on the image's version: up to date, and said so, not left waiting.
        auto current = plugNumbered (0, "2.0.1");
        ASSERT_TRUE (runMessageLoopUntil ([&] { return infoText().contains ("SN-0 - 2.0.1 - up to date"); }, 20000)) << infoText();
        EXPECT_TRUE (infoText().startsWith ("Updated: 0 - failed: 0 - up to date: 1\n")) << infoText();
        EXPECT_TRUE (current->flash().empty());

        // Pulled out while it is written: removed, not failed, and its line goes with it.
        auto pulled = plugNumbered (1, "1.0.3", [] (vhid::Device& d) { d.unplugAtWrite (9 * 5); });
        ASSERT_TRUE (runMessageLoopUntil ([&] { return infoText().contains ("removed: 1"); }, 20000)) << infoText();
        sayDeviceChange (juce::VynLibUSBManager::deviceLeft);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! infoText().contains ("SN-1"); }, 20000)) << infoText();
        EXPECT_TRUE (infoText().startsWith ("Updated: 0 - failed: 0 - up to date: 1 - removed: 1\n")) << infoText();

        // Plugged in again and written: counted once, as written.
        pulled = plugNumbered (1);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return infoText().contains ("SN-1 - 1.0.3 - done"); }, 20000)) << infoText();
        EXPECT_EQ (flashOf (pulled), payload);
        EXPECT_TRUE (infoText().startsWith ("Updated: 1 - failed: 0 - up to date: 1\nSN-0 - 2.0.1 - up to date\nSN-1 - 1.0.3 - done")) << infoText();
        EXPECT_TRUE (c.getInfoFailureLines().isEmpty());

        // One that refuses its reports: failed, marked, beside the others.
        auto bad = plugNumbered (2, "1.0.3", [] (vhid::Device& d) { d.failWritesFrom (9 * 3); });
        // It stops answering too, so a later search may find it without a version.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return infoText().contains ("failed: write failed"); }, 20000)) << infoText();
        EXPECT_TRUE (infoText().contains ("\nSN-2 - ")) << infoText();
        EXPECT_TRUE (infoText().startsWith ("Updated: 1 - failed: 1 - up to date: 1\n")) << infoText();
        EXPECT_EQ (c.getInfoFailureLines(), juce::Array<int> ({ 3 }));
        EXPECT_TRUE (alerts.empty());
    }

    TEST (DeviceLinesTest, EachDevicesLineFollowsWhatTheEngineReportsInTheThreeLanguages)
    {
        auto device = [] (const char* serial, const char* path, const char* version)
        {
            UpdateSession::Device d;
            d.entry.serialNumber = serial;
            d.entry.path = path;
            d.version = version;
            d.versionAsked = true;
            return d;
        };

        const UpdateSession::DeviceList devices { device ("SN-0", "/dev/a", "1.0.3"), device ("", "/dev/b", "1.0.3"),
                                                  device ("SN-2", "/dev/c", ""), device ("SN-3", "/dev/d", "1.0.4") };
        DeviceLines lines;
        EXPECT_TRUE (lines.devicesFound (devices));
        EXPECT_EQ (lines.size(), 4);

        EXPECT_TRUE (lines.transferStarted (devices[0]));
        EXPECT_TRUE (lines.transferStarted (devices[1]));
        EXPECT_TRUE (lines.transferStarted (devices[2]));
        EXPECT_TRUE (lines.transferProgress (devices[0], 50, 200));
        EXPECT_FALSE (lines.transferProgress (devices[0], 51, 200));   // still 25 %
        EXPECT_TRUE (lines.transferProgress (devices[1], 3, 200));
        EXPECT_TRUE (lines.transferEnded (devices[2], HID_Write_Thread::Failure::noPermission));
        EXPECT_TRUE (lines.transferEnded (devices[1], HID_Write_Thread::Failure::writeFailed));

        LanguageSettings settings ("VYN/USB_HID_Updater", "config.cfg");
        addUpdaterLanguages (settings);

        struct Case { const char* language; const char* text; };
        const Case cases[] =
        {
            { "en", "SN-0 - 1.0.3 - writing 25 %\n/dev/b - 1.0.3 - failed: write failed\nSN-2 - failed: no permission\nSN-3 - 1.0.4 - waiting" },
            { "zh-CN", "SN-0 - 1.0.3 - \xe6\xad\xa3\xe5\x9c\xa8\xe5\x86\x99\xe5\x85\xa5 25 %\n"
                       "/dev/b - 1.0.3 - \xe5\xa4\xb1\xe8\xb4\xa5\xef\xbc\x9a\xe5\x86\x99\xe5\x85\xa5\xe5\xa4\xb1\xe8\xb4\xa5\n"
                       "SN-2 - \xe5\xa4\xb1\xe8\xb4\xa5\xef\xbc\x9a\xe6\xb2\xa1\xe6\x9c\x89\xe6\x9d\x83\xe9\x99\x90\n"
                       "SN-3 - 1.0.4 - \xe7\xad\x89\xe5\xbe\x85" },
            { "zh-TW", "SN-0 - 1.0.3 - \xe6\xad\xa3\xe5\x9c\xa8\xe5\xaf\xab\xe5\x85\xa5 25 %\n"
                       "/dev/b - 1.0.3 - \xe5\xa4\xb1\xe6\x95\x97\xef\xbc\x9a\xe5\xaf\xab\xe5\x85\xa5\xe5\xa4\xb1\xe6\x95\x97\n"
                       "SN-2 - \xe5\xa4\xb1\xe6\x95\x97\xef\xbc\x9a\xe6\xb2\x92\xe6\x9c\x89\xe6\xac\x8a\xe9\x99\x90\n"
                       "SN-3 - 1.0.4 - \xe7\xad\x89\xe5\xbe\x85" },
        };

        for (const auto& k : cases)
        {
            settings.setLanguage (k.language);
            EXPECT_EQ (lines.toText(), juce::String (juce::CharPointer_UTF8 (k.text))) << k.language;
        }

        settings.setLanguage ("en");

        // Every reason has its short text in every language (a missing key shows as itself).
        for (const auto& row : TransferFailures::rows)
            for (const auto& language : getUpdaterLanguageCodes())
            {
                settings.setLanguage (language);
                EXPECT_FALSE (DeviceLines::failureShortText (row.failure).startsWith ("device.failed.")) << row.reason << " " << language;
            }

        settings.setLanguage ("en");

        // A device keeps its state while it stays attached, whatever else comes and goes; one
        // gone loses its line, one plugged in waits.
        lines.transferEnded (devices[0], HID_Write_Thread::Failure::none);
        bool devicesChanged = true;
        EXPECT_FALSE (lines.devicesFound (devices, &devicesChanged));
        EXPECT_FALSE (devicesChanged);
        EXPECT_EQ (lines.getState (devices[0].entry), DeviceLines::State::done);
        EXPECT_EQ (lines.getState (devices[2].entry), DeviceLines::State::failed);

        const UpdateSession::DeviceList fewer { devices[0], devices[1] };
        EXPECT_TRUE (lines.devicesFound (fewer, &devicesChanged));
        EXPECT_TRUE (devicesChanged);
        EXPECT_EQ (lines.toText(), "SN-0 - 1.0.3 - done\n/dev/b - 1.0.3 - failed: write failed");

        const UpdateSession::DeviceList another { devices[0], device ("SN-5", "/dev/e", "1.2.0"), device ("SN-6", "/dev/f", "1.0.3") };
        EXPECT_TRUE (lines.devicesFound (another, &devicesChanged));
        EXPECT_TRUE (devicesChanged);
        EXPECT_EQ (lines.toText(), "SN-0 - 1.0.3 - done\nSN-5 - 1.2.0 - waiting\nSN-6 - 1.0.3 - waiting");

        // How a run left each device: one already on the image's version is up to date; one
        // that could not be started failed without a transfer; another maker's device left
        // alone just waits.
        auto done = [] (const UpdateSession::Device& d, UpdateOutcome::Result result, UpdateAdmission::DeviceVerdict verdict,
                        HID_Write_Thread::Failure failure = HID_Write_Thread::Failure::none)
        {
            UpdateOutcome::Device r;
            r.device = d;
            r.result = result;
            r.verdict = verdict;
            r.failure = failure;
            return r;
        };

        using Result = UpdateOutcome::Result;
        using Verdict = UpdateAdmission::DeviceVerdict;
        EXPECT_TRUE (lines.deviceDone (done (another[1], Result::notWritten, Verdict::sameVersion)));
        EXPECT_TRUE (lines.deviceDone (done (another[2], Result::failed, Verdict::writable, HID_Write_Thread::Failure::noPermission)));
        EXPECT_FALSE (lines.deviceDone (done (another[0], Result::notWritten, Verdict::otherMaker)));
        EXPECT_EQ (lines.toText(), "SN-0 - 1.0.3 - done\nSN-5 - 1.2.0 - up to date\nSN-6 - 1.0.3 - failed: no permission");
        EXPECT_TRUE (lines.isFailed (2));

        // Written at last, the failure is over.
        EXPECT_TRUE (lines.deviceDone (done (another[2], Result::updated, Verdict::writable)));
        EXPECT_FALSE (lines.isFailed (2));

        lines.reset();
        EXPECT_EQ (lines.getState (devices[0].entry), DeviceLines::State::waiting);
    }

    //==============================================================================
    /** Signed images in the window, with keys and signatures minisign makes now: the trusted
        keys are those of the user's folder and the system's (both below this test's HOME).
    */
    struct SignedImageWorkflowTest  : public UpdateWorkflowTest
    {
        void SetUp() override
        {
            UpdateWorkflowTest::SetUp();
            ASSERT_TRUE (userKeys.createDirectory() && systemKeys.createDirectory() && makerKeys.createDirectory());
            ASSERT_TRUE (systemKeys.isAChildOf (juce::File::getSpecialLocation (juce::File::userHomeDirectory)));
            alphaId = minisign.newKey ("alpha");
            betaId = minisign.newKey ("beta");
            strangerId = minisign.newKey ("stranger");
            ASSERT_TRUE (alphaId.isNotEmpty() && betaId.isNotEmpty() && strangerId.isNotEmpty());
        }

        void TearDown() override
        {
            UpdateWorkflowTest::TearDown();
            userKeys.deleteRecursively();
            systemKeys.deleteRecursively();
        }

        void trust (const juce::String& name, const juce::File& where)
        {
            ASSERT_TRUE (minisign.publicKey (name).copyFileTo (where.getChildFile (name + ".pub")));
        }

        juce::File image (const juce::String& name)     { return writeImage (imageFor (2), name + ".bin"); }

        /** A new workflow (as a new window has) and a device, with this file chosen. */
        UpdateWorkflow& freshWindowWith (const juce::File& file, std::shared_ptr<vhid::Device>& device)
        {
            workflow.reset();
            runUntilPostedActionsHaveRun();
            vhid::Bus::get().reset();
            device = plugDevice();
            auto& c = makeWorkflow();
            waitForFirstRefresh();
            selectFile (file);
            return c;
        }

        /** Whether a new workflow with this file chosen writes it into a device on Start Update. */
        bool choosesAndWrites (const juce::File& file)
        {
            std::shared_ptr<vhid::Device> device;
            auto& c = freshWindowWith (file, device);

            if (c.getStep() != UpdateWorkflow::readyToStart)
                return false;

            clickStart();
            const bool finished = runMessageLoopUntil ([&] { return c.getStep() == UpdateWorkflow::finished; }, 20000);
            const auto payload = payloadOf (8 * blockSize);
            const auto flash = device->flash();
            return finished && flash.size() == payload.getSize() && std::memcmp (flash.data(), payload.getData(), flash.size()) == 0;
        }

        /** The device was only asked its version: no firmware report reached it. */
        static void expectNoFirmwareReport (const vhid::Device& device)
        {
            EXPECT_TRUE (device.flash().empty());

            for (const auto& report : device.writtenReports())
                EXPECT_TRUE (vhid::isVersionRequest (report));
        }

        const juce::File userKeys = TrustedKeys::userFolder(), systemKeys = TrustedKeys::systemFolder();
        const juce::File makerKeys = folder.folder.getChildFile ("maker");
        const testing_helpers::MinisignTool minisign { makerKeys };
        juce::String alphaId, betaId, strangerId;
    };

    TEST_F (SignedImageWorkflowTest, WithoutTrustedKeysAnUnsignedImageIsWrittenAndShownAsNotChecked)
    {
        EXPECT_TRUE (choosesAndWrites (image ("unsigned")));
        EXPECT_TRUE (infoText().contains ("Signature: not checked (no trusted key is set up)"));
    }

    TEST_F (SignedImageWorkflowTest, AnImageATrustedKeySignedIsWrittenAndShowsItsSigner)
    {
        trust ("alpha", userKeys);
        const auto file = image ("signed");
        ASSERT_TRUE (minisign.sign ("alpha", file, "release 2.0.1 \x1b[2J"));
        EXPECT_TRUE (choosesAndWrites (file));

        // With the product and the version, the comment escaped.
        EXPECT_EQ (infoText(),
                   "Product: P-1\nVersion: 2.0.1\nSigned by: " + alphaId + " (a trusted key) - release 2.0.1 \\x1b[2J\n\nFixes.");
    }

    TEST_F (SignedImageWorkflowTest, EveryOtherImageIsRefusedWhenChosenWithItsReasonAndNothingIsWritten)
    {
        trust ("alpha", userKeys);
        auto& c = makeWorkflow();
        const auto device = plugDevice();
        waitForFirstRefresh();

        const auto damaged = image ("damaged"), unknown = image ("unknown"), wrongFile = image ("wrong"), altered = image ("altered");
        const auto other = writeImage (imageFor (2, 9 * blockSize), "other.bin");
        ASSERT_TRUE (minisign.sign ("alpha", damaged, "x"));
        ASSERT_TRUE (juce::File (damaged.getFullPathName() + ".minisig").replaceWithText ("untrusted comment: x\nnot base64\n"));
        ASSERT_TRUE (minisign.sign ("stranger", unknown, "x"));
        ASSERT_TRUE (minisign.sign ("alpha", other, "x", juce::File (wrongFile.getFullPathName() + ".minisig")));
        ASSERT_TRUE (minisign.sign ("alpha", altered, "release 2.0.1"));
        const juce::File alteredSignature (altered.getFullPathName() + ".minisig");
        ASSERT_TRUE (alteredSignature.replaceWithText (alteredSignature.loadFileAsString().replace ("release 2.0.1", "release 9.9.9")));

        struct Case { juce::File file; const char* key; };
        const Case cases[] =
        {
            { image ("unsigned"), "step.err.alert.notSigned" },
            { damaged,            "step.err.alert.signatureDamaged" },
            { unknown,            "step.err.alert.unknownSigner" },
            { wrongFile,          "step.err.alert.signatureMismatch" },
            { altered,            "step.err.alert.commentAltered" },
        };

        for (const auto& k : cases)
        {
            selectFile (k.file);
            EXPECT_EQ (c.getStep(), UpdateWorkflow::signatureRefused) << k.key;
            EXPECT_EQ (stepText(), TRANS (k.key).replace ("%s", strangerId)) << k.key;
            EXPECT_TRUE (infoText().contains ("Signature: refused")) << k.key;
            expectButtons (false, true);

            // Start Update stays off, whatever is clicked or plugged.
            c.startUpdate();
            refreshAndWait();
            EXPECT_EQ (c.getStep(), UpdateWorkflow::signatureRefused) << k.key;
        }

        expectNoFirmwareReport (*device);

        // The reasons in the three languages: each its own text, the unknown key named.
        for (const auto* language : { "en", "zh-CN", "zh-TW" })
        {
            settings->setLanguage (language);
            juce::StringArray texts;

            for (const auto& k : cases)
                texts.addIfNotAlreadyThere (TRANS (k.key));

            EXPECT_EQ (texts.size(), (int) std::size (cases)) << language;
            EXPECT_TRUE (TRANS ("step.err.alert.unknownSigner").contains ("%s")) << language;
            EXPECT_FALSE (TRANS ("signature.refused") == "signature.refused") << language;
        }

        settings->setLanguage ("en");
    }

    TEST_F (SignedImageWorkflowTest, TwoTrustedKeysBothWriteAndARemovedKeyFileRevokesItsKey)
    {
        trust ("alpha", userKeys);
        trust ("beta", systemKeys);
        const auto byAlpha = image ("alpha"), byBeta = image ("beta");
        ASSERT_TRUE (minisign.sign ("alpha", byAlpha, "a"));
        ASSERT_TRUE (minisign.sign ("beta", byBeta, "b"));

        EXPECT_TRUE (choosesAndWrites (byBeta));
        EXPECT_TRUE (choosesAndWrites (byAlpha));

        // Chosen while alpha was trusted, its file removed before Start Update: refused then,
        // naming the key, and nothing written.
        std::shared_ptr<vhid::Device> device;
        freshWindowWith (byAlpha, device);
        ASSERT_EQ (workflow->getStep(), UpdateWorkflow::readyToStart);
        ASSERT_TRUE (userKeys.getChildFile ("alpha.pub").deleteFile());
        const auto alertsBefore = alerts.size();
        clickStart();

        ASSERT_TRUE (runMessageLoopUntil ([&] { return alerts.size() > alertsBefore; }));
        EXPECT_EQ (alerts.back().message, TRANS ("step.err.alert.unknownSigner").replace ("%s", alphaId));
        EXPECT_TRUE (alerts.back().message.contains (alphaId));
        EXPECT_EQ (workflow->getStep(), UpdateWorkflow::failed);
        expectNoFirmwareReport (*device);
    }
}
