#include "ui/MainContentComponent.h"

#include "engine/TransferFailures.h"
#include "firmware/TrustedKeys.h"

#include "inhouse/SystemSleep.h"
#include "inhouse/VynLibUSBManager.h"
#include "shell/ApplicationLookAndFeel.h"
#include "shell/ConfigFile.h"
#include "shell/DefaultTypeface.h"
#include "shell/LanguageSettings.h"
#include "shell/LastFolder.h"
#include "shell/StationSetting.h"
#include "shell/UpdaterLanguages.h"

#include "FirmwareImageBuilder.h"
#include "MinisignTool.h"
#include "FindChildWithId.h"
#include "RecordFiles.h"
#include "TestHelpers.h"
#include "UpdateSessionTestAccess.h"
#include "VirtualHidBus.h"
#include "VynLibUSBManagerTestAccess.h"
#include "history/SiteConnection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fnmatch.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

using Events = HID_Write_Thread::Events;

using testing_helpers::FirmwareImageBuilder;
using testing_helpers::runMessageLoopFor;
using testing_helpers::runMessageLoopUntil;
using testing_helpers::waitUntil;

namespace
{
    //==============================================================================
    // The test main gives this process its own HOME, no system bus and no display.

    //==============================================================================
    /** The window's controls, found by their component IDs as any code outside can, and
        what its workflow says, through the component's public members.
    */
    struct Window
    {
        using Content = MainContentComponent;

        static NotesEditor& getInfoEditor (Content& c)                { return control<NotesEditor> (c, "infoEditor"); }
        static juce::Label& getDeviceStatusLabel (Content& c)         { return control<juce::Label> (c, "deviceStatusLabel"); }
        static juce::Label& getVersionLabel (Content& c)              { return control<juce::Label> (c, "versionLabel"); }
        static juce::Label& getProgressBarLabel (Content& c)          { return control<juce::Label> (c, "progressBarLabel"); }
        static juce::TextButton& getSelectFileButton (Content& c)     { return control<juce::TextButton> (c, "selectFileButton"); }
        static juce::TextButton& getStartUpdateButton (Content& c)    { return control<juce::TextButton> (c, "startUpdateButton"); }
        static juce::Label& getStepLabel (Content& c)                 { return control<juce::Label> (c, "stepLabel"); }
        static juce::TextButton& getLanguageButton (Content& c)       { return control<juce::TextButton> (c, "languageButton"); }
        static juce::TextButton& getRefreshButton (Content& c)        { return control<juce::TextButton> (c, "refreshButton"); }

        static int getCurrentStep (const Content& c)                          { return c.getWorkflow().getStep(); }
        static const juce::File& getPendingFile (const Content& c)            { return c.getWorkflow().getPendingFile(); }
        static bool isFileDialogOpen (const Content& c)                       { return c.getWorkflow().isChoosingFile(); }
        static bool isStationOn (const Content& c)                            { return c.getWorkflow().isStationOn(); }
        static bool isStationRunning (const Content& c)                       { return c.getWorkflow().isStationRunning(); }
        static const StationTally& getStationTally (const Content& c)         { return c.getWorkflow().getStationTally(); }
        static UpdateSession& getSession (Content& c)                         { return c.getWorkflow().getSession(); }
        static const FirmwareFile& getFirmwareFile (const Content& c)         { return c.getWorkflow().getSession().getImage(); }
        static bool isAskingDeviceVersion (const Content& c)                  { return c.getWorkflow().getSession().isAskingDeviceVersion(); }
        static UpdateSession::Listener& engineListener (Content& c)           { return c.getWorkflow(); }
        static void closeFileDialog (Content& c)                              { c.closeFileDialog(); }
        static juce::String failureAlertMessage (HID_Write_Thread::Failure reason)    { return UpdateWorkflow::failureAlertMessage (reason); }
        static constexpr int interruptedUpdatesCheckDelayMs = UpdateWorkflow::interruptedUpdatesCheckDelayMs;

    private:
        template <typename ControlType>
        static ControlType& control (Content& c, const char* componentId)   { return testing_helpers::findChildWithId<ControlType> (c, componentId); }
    };

    //==============================================================================
    /** The look the application installs for the whole program (ApplicationLookAndFeel)
        with a typeface that shows both Chinese scripts.
    */
    class ApplicationLook  : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            lookAndFeel = std::make_unique<ApplicationLookAndFeel>();
            juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());
            DefaultTypeface::installOn (*lookAndFeel);
        }

        void TearDown() override
        {
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
            lookAndFeel.reset();
        }

    private:
        std::unique_ptr<ApplicationLookAndFeel> lookAndFeel;
    };

    [[maybe_unused]] auto* const applicationLook = ::testing::AddGlobalTestEnvironment (new ApplicationLook());

    //==============================================================================
    constexpr const char* devicePath = "/dev/hidraw-main-content";
    constexpr int blockSize = FirmwareReportLayout::blockSize;

    const juce::Colour barFill  { 0xff20b5b4 };
    const juce::Colour barTrack { 0xfff0f0f0 };
    const juce::Colour barFail  { 0xfffc5252 };

    juce::MemoryBlock payloadOf (int size)
    {
        juce::MemoryBlock bytes ((size_t) size);

        for (int i = 0; i < size; ++i)
            bytes[i] = (char) (uint8_t) ((i * 13 + i / blockSize * 5 + 3) & 0xff);

        return bytes;
    }

    vhid::DeviceInfo dfuDevice()
    {
        vhid::DeviceInfo info;
        info.path = devicePath;
        info.manufacturer = L"VYN";
        info.product = L"P-1";
        return info;
    }

    bool wroteVersionRequest (const vhid::Device& device)
    {
        for (auto& report : device.writtenReports())
            if (vhid::isVersionRequest (report))
                return true;

        return false;
    }

    juce::String percentText (double value)
    {
        return juce::String::formatted ("%.1f %%", value);
    }

    //==============================================================================
    /** Holds the write thread right after the first report of each block, until the test
        lets it go on, so that the window can be looked at between blocks.
    */
    class BlockGate
    {
    public:
        /** Runs on the write thread for every successful write. */
        void onWrite (const vhid::Bytes& report)
        {
            if (report.size() != (size_t) FirmwareReportLayout::reportSize
                || report[FirmwareReportLayout::commandOffset] != FirmwareReportLayout::firmwareCommand
                || report[FirmwareReportLayout::packetIndexOffset] != 0)
                return;

            std::unique_lock<std::mutex> l (lock);
            ++blocksStarted;

            if (! holding)
                return;

            heldAtBlock = blocksStarted;
            changed.notify_all();
            changed.wait_for (l, std::chrono::seconds (10), [this] { return heldAtBlock == 0; });
            heldAtBlock = 0;
        }

        /** Waits until the thread is held at the start of this (1-based) block. */
        bool waitUntilHeldAt (int block)
        {
            std::unique_lock<std::mutex> l (lock);
            return changed.wait_for (l, std::chrono::seconds (10), [&] { return heldAtBlock == block; });
        }

        void release()
        {
            std::lock_guard<std::mutex> l (lock);
            heldAtBlock = 0;
            changed.notify_all();
        }

        void openFully()
        {
            std::lock_guard<std::mutex> l (lock);
            holding = false;
            heldAtBlock = 0;
            changed.notify_all();
        }

    private:
        std::mutex lock;
        std::condition_variable changed;
        bool holding = true;
        int heldAtBlock = 0, blocksStarted = 0;
    };

    //==============================================================================
    struct Alert
    {
        juce::MessageBoxIconType icon;
        juce::String title, message;
    };

    struct MenuItem
    {
        int id;
        juce::String text;
        bool enabled, ticked;
    };

    /** What the replaceable steps of the component saw; shared so that it outlives it. */
    struct Seams
    {
        std::vector<Alert> alerts;
        juce::File nextFile;
        int fileChooserCalls = 0;
        juce::File dialogStartFolder;
        std::function<void (const juce::File&)> dialogAnswer;   // set while the dialog is open
        int menusShown = 0;
        std::vector<MenuItem> menuItems;
        juce::Component* menuTarget = nullptr;
        std::function<void (int)> menuCallback;
        float menuFontHeight = 0.0f;

        // What a test puts in place of the usual stand-ins, after the component was made.
        std::function<void (const juce::String& title, const juce::String& message, const juce::String& yes,
                            const juce::String& no, std::function<void (bool)> answer)> question;
        MainContentComponent::AlertFunction alertBox;         // shows boxes of its own
        std::function<void (const Alert&)> onAlert;           // looks at each alert as it comes
    };

    //==============================================================================
    class MainContentComponentTest  : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            vhid::Bus::get().reset();
            settings = std::make_unique<LanguageSettings> ("VYN/USB_HID_Updater", "config.cfg");
            addUpdaterLanguages (*settings);
            settings->setLanguage ("en");

            // Each test starts with the station off, as a new user does, and a record of its
            // own: no update of an earlier test is taken for an interrupted one of this test.
            juce::File (getConfigDirectory() + stationSettingFileName).deleteFile();
            ::setenv (UpdateHistory::environmentVariable, folder.folder.getChildFile ("record.sqlite").getFullPathName().toRawUTF8(), 1);
        }

        void TearDown() override
        {
            if (gate != nullptr)
                gate->openFully();

            component.reset();
            runUntilPostedActionsHaveRun();
            settings.reset();
            vhid::Bus::get().reset();
            ::unsetenv (UpdateHistory::environmentVariable);
        }

        /** Actions the component posted run (or find it gone) before a marker posted now;
            one left in JUCE's timer list at the end would count as a leak.
        */
        static void runUntilPostedActionsHaveRun()
        {
            auto markerRan = std::make_shared<bool> (false);
            juce::Timer::callAfterDelay (1, [markerRan] { *markerRan = true; });
            EXPECT_TRUE (runMessageLoopUntil ([&] { return *markerRan; }));
        }

        MainContentComponent& makeComponent()
        {
            auto s = seams;
            MainContentComponent::DisplaySteps steps;

            // Alerts are only looked at: no box to follow, unless a test shows boxes of its own.
            steps.showAlert = [s] (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message) -> juce::Component*
                              {
                                  if (s->alertBox != nullptr)
                                      return s->alertBox (icon, title, message);

                                  s->alerts.push_back ({ icon, title, message });

                                  if (s->onAlert != nullptr)
                                      s->onAlert (s->alerts.back());

                                  return nullptr;
                              };
            steps.chooseFile = [s] (const juce::File& startFolder, std::function<void (const juce::File&)> onChosen)
                               {
                                   ++s->fileChooserCalls;
                                   s->dialogStartFolder = startFolder;
                                   s->dialogAnswer = std::move (onChosen);
                                   return std::unique_ptr<FirmwareFileDialog>();
                               };
            steps.showMenu = [s] (juce::PopupMenu& menu, const juce::PopupMenu::Options& options, std::function<void (int)> callback)
                             {
                                 ++s->menusShown;
                                 s->menuItems.clear();

                                 for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
                                 {
                                     auto& item = it.getItem();
                                     s->menuItems.push_back ({ item.itemID, item.text, item.isEnabled, item.isTicked });
                                 }

                                 // The window's language menu is its own kind of menu.
                                 s->menuFontHeight = static_cast<juce::CustomMenu&> (menu).getLookAndFeelLocal().fontHeight;
                                 s->menuTarget = options.getTargetComponent();
                                 s->menuCallback = std::move (callback);
                             };
            // Questions are kept unanswered unless a test answers them.
            steps.askQuestion = [s] (const juce::String& title, const juce::String& message, const juce::String& yes,
                                     const juce::String& no, std::function<void (bool)> answer)
                                {
                                    if (s->question != nullptr)
                                        s->question (title, message, yes, no, std::move (answer));
                                };

            component = std::make_unique<MainContentComponent> (*settings, std::move (steps));
            return *component;
        }

        std::shared_ptr<vhid::Device> plugDevice (bool withGate = false, const std::string& version = "1.0.3")
        {
            auto device = vhid::Bus::get().plug (dfuDevice());

            if (withGate)
                gate = std::make_unique<BlockGate>();

            auto* g = gate.get();
            const auto reply = vhid::versionReply (version);
            const bool replies = ! version.empty();

            device->setReplyHandler ([g, reply, replies] (const vhid::Bytes& written) -> vhid::Bytes
            {
                if (vhid::isVersionRequest (written))
                    return replies ? reply : vhid::Bytes();

                if (g != nullptr)
                    g->onWrite (written);

                return {};
            });

            return device;
        }

        /** The window's last question, left unanswered until the test answers it. */
        struct Question
        {
            juce::String message;
            std::function<void (bool)> answer;
        };

        /** A device on the image's version, the image chosen and Start Update clicked: the
            window asks whether to write it again, and the question is kept open.
        */
        MainContentComponent& askedToWriteAgain (std::shared_ptr<vhid::Device>& device, Question& q)
        {
            device = plugDevice (false, "2.0.1");
            auto& c = makeComponent();
            keepQuestions (c, q);
            waitForFirstRefresh();
            selectFile (writeImage (imageFor (2)));
            click (Window::getStartUpdateButton (c));
            return c;
        }

        void keepQuestions (MainContentComponent&, Question& q)
        {
            seams->question = [&q] (const juce::String&, const juce::String& message, const juce::String&,
                                    const juce::String&, std::function<void (bool)> a)
                              {
                                  q.message = message;
                                  q.answer = std::move (a);
                              };
        }

        juce::File writeImage (FirmwareImageBuilder builder, const juce::String& name = {})
        {
            auto file = builder.writeTo (folder.folder, name);
            EXPECT_TRUE (file.existsAsFile());
            return file;
        }

        static FirmwareImageBuilder imageFor (uint8_t format, int payloadBytes = 8 * blockSize)
        {
            FirmwareImageBuilder b;
            b.setFormatVersion (format)
             .setProductName ("P-1")
             .setManufacturerName ("VYN")
             .setVersionText ("2.0.1")
             .setNotesText (juce::CharPointer_UTF8 ("[en]Fixes.[/en][zh-CN]\xe4\xbf\xae\xe5\xa4\x8d\xe3\x80\x82[/zh-CN][zh-TW]\xe4\xbf\xae\xe5\xbe\xa9\xe3\x80\x82[/zh-TW]"))
             .setPayload (payloadOf (payloadBytes));

            if (format == 2)
                b.setOptions (0);

            return b;
        }

        /** Chooses the file through the Select File button, as a user would. */
        void selectFile (const juce::File& file)
        {
            seams->nextFile = file;
            const auto calls = seams->fileChooserCalls;
            Window::getSelectFileButton (*component).triggerClick();
            ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->fileChooserCalls > calls; }));
            answerDialog (file);
            waitForVersionAnswer();
        }

        /** The device's version is asked on a thread of its own; the step follows its answer. */
        void waitForVersionAnswer()
        {
            ASSERT_TRUE (runMessageLoopUntil ([&] { return ! Window::isAskingDeviceVersion (*component); }));
        }

        /** Clicks Select File and waits for the dialog to open. */
        void openDialog()
        {
            const auto calls = seams->fileChooserCalls;
            Window::getSelectFileButton (*component).triggerClick();
            ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->fileChooserCalls > calls; }));
            ASSERT_TRUE (Window::isFileDialogOpen (*component));
        }

        /** The open dialog answers, as the user's choice (or cancel) would. */
        void answerDialog (const juce::File& file)
        {
            ASSERT_NE (seams->dialogAnswer, nullptr);
            auto answer = std::exchange (seams->dialogAnswer, nullptr);
            answer (file);
        }

        /** Clicks Refresh and waits for the search it posts. */
        void refreshAndWait()
        {
            const auto searches = vhid::Bus::get().enumerateCalls();
            Window::getRefreshButton (*component).triggerClick();
            ASSERT_TRUE (runMessageLoopUntil ([&] { return vhid::Bus::get().enumerateCalls() > searches; }));
            waitForVersionAnswer();
        }

        /** Clicks a button as a user would and returns once the click has been handled:
            JUCE delivers it later, and calls onClick after the button's listeners.
        */
        void click (juce::Button& button)
        {
            bool handled = false;
            auto previous = std::exchange (button.onClick, [&handled] { handled = true; });
            button.triggerClick();
            EXPECT_TRUE (runMessageLoopUntil ([&] { return handled; }));
            button.onClick = std::move (previous);
        }

        /** Waits for the first device search that the constructor posts. */
        void waitForFirstRefresh()
        {
            ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getDeviceStatusLabel (*component).getText().isNotEmpty(); }));
        }

        juce::String stepText() const           { return Window::getStepLabel (*component).getText(); }
        juce::String statusText() const         { return Window::getDeviceStatusLabel (*component).getText(); }
        juce::String barText() const            { return Window::getProgressBarLabel (*component).getText(); }

        void expectButtons (bool start, bool others)
        {
            EXPECT_EQ (Window::getStartUpdateButton (*component).isEnabled(), start);
            EXPECT_EQ (Window::getSelectFileButton (*component).isEnabled(), others);
            EXPECT_EQ (Window::getRefreshButton (*component).isEnabled(), others);
            EXPECT_EQ (Window::getLanguageButton (*component).isEnabled(), others);
        }

        juce::Image snapshot()
        {
            return component->createComponentSnapshot (component->getLocalBounds(), true, 1.0f);
        }

        void saveSnapshot (const juce::String& name)
        {
            auto file = testing_helpers::artefactFolder().getChildFile ("main_content_" + name + ".png");
            file.deleteFile();
            juce::FileOutputStream out (file);
            ASSERT_TRUE (out.openedOk());
            juce::PNGImageFormat png;
            ASSERT_TRUE (png.writeImageToStream (snapshot(), out));
        }

        /** The colour of the progress bar at this fraction of its width. */
        juce::Colour barColourAt (float fraction)
        {
            auto image = snapshot();
            auto bar = Window::getProgressBarLabel (*component).getBounds();
            return image.getPixelAt (bar.getX() + (int) ((float) bar.getWidth() * fraction), bar.getCentreY());
        }

        testing_helpers::TemporaryFolder folder;
        std::unique_ptr<LanguageSettings> settings;
        std::shared_ptr<Seams> seams = std::make_shared<Seams>();
        std::unique_ptr<BlockGate> gate;
        std::unique_ptr<MainContentComponent> component;
    };

    //==============================================================================
    TEST_F (MainContentComponentTest, StartsAtStepOneThenReportsNoDeviceAfterTheFirstSearch)
    {
        auto& c = makeComponent();

        // Before the message loop runs: the state right after construction.
        EXPECT_EQ (stepText(), "1. Click the 'Select file' button to select a firmware file.");
        EXPECT_EQ (barText(), "100");
        EXPECT_EQ (barColourAt (0.99f), barFill);
        EXPECT_EQ (statusText(), "");
        EXPECT_EQ (Window::getInfoEditor (c).getText(), "");
        EXPECT_EQ (Window::getVersionLabel (c).getText(), "v" VYN_UPDATER_VERSION);
        EXPECT_EQ (Window::getLanguageButton (c).getButtonText(), "English");
        EXPECT_EQ (Window::getSelectFileButton (c).getButtonText(), "Select File...");
        EXPECT_EQ (Window::getStartUpdateButton (c).getButtonText(), "Start Update");
        EXPECT_EQ (Window::getRefreshButton (c).getButtonText(), "Refresh");
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::chooseFile);
        EXPECT_TRUE (c.getCanClose());
        expectButtons (false, true);

        auto* manager = VynLibUSBManagerTestAccess::getInstanceWithoutCreating();
        ASSERT_NE (manager, nullptr);
        EXPECT_EQ (VynLibUSBManagerTestAccess::getNumListeners (*manager), 1);
        auto filters = VynLibUSBManagerTestAccess::getFilters (*manager);
        ASSERT_EQ (filters.size(), 2);
        EXPECT_EQ (filters[0].vendorId, 0x9527);  EXPECT_EQ (filters[0].productId, 0xC157);
        EXPECT_EQ (filters[1].vendorId, 0x0483);  EXPECT_EQ (filters[1].productId, 0x5550);

        waitForFirstRefresh();
        EXPECT_EQ (statusText(), "(No device found)");
        EXPECT_EQ (stepText(), "2. Turn the device to DFU mode and connect to the computer.\nEnsure the firmware is match the device.");
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);
        expectButtons (false, true);

        // JUCE drops clicks on a disabled button, so the handler is called as a click would.
        c.buttonClicked (&Window::getStartUpdateButton (c));
        EXPECT_FALSE (Window::getSession (c).isTransferRunning());

        component.reset();
        EXPECT_EQ (VynLibUSBManagerTestAccess::getInstanceWithoutCreating(), nullptr);
        EXPECT_TRUE (juce::isSystemSleepAllowed());
    }

    TEST_F (MainContentComponentTest, MatchingDeviceWithoutFileWaitsForTheFile)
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

        auto& c = makeComponent();
        waitForFirstRefresh();

        EXPECT_EQ (statusText(), "Other Maker - Thing - Device connected. ");
        EXPECT_EQ (stepText(), "1. Click the 'Select file' button to select a firmware file.");
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::chooseFile);
        expectButtons (false, true);
        EXPECT_FALSE (wroteVersionRequest (*device));

        // Start Update is disabled, and its handler refuses on its own: a device with the
        // default ids is there, but without a valid file nothing may be sent to it. The
        // thread would be running when the call returns (it waits before its first event).
        c.buttonClicked (&Window::getStartUpdateButton (c));
        EXPECT_FALSE (Window::getSession (c).isTransferRunning());
        EXPECT_EQ (device->openCount(), 0);
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::chooseFile);
    }

    //==============================================================================
    struct FileCase
    {
        uint8_t format;
        std::string version;        // empty: the device does not answer the version request
        const char* status;
        bool asksVersion;
    };

    class FileAndDeviceTest  : public MainContentComponentTest,
                               public ::testing::WithParamInterface<FileCase> {};

    TEST_P (FileAndDeviceTest, ValidFileWithItsDeviceIsReadyToStart)
    {
        const auto param = GetParam();
        auto device = plugDevice (false, param.version);
        auto& c = makeComponent();
        waitForFirstRefresh();

        const auto file = writeImage (imageFor (param.format));
        selectFile (file);

        // A format-2 image's device answers on another thread; status and step come together.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::readyToStart; }));
        EXPECT_EQ (statusText(), param.status);
        EXPECT_EQ (wroteVersionRequest (*device), param.asksVersion);
        EXPECT_EQ (stepText(), "3. Device found. Click \xe2\x80\x98Start Update\xe2\x80\x99 and continue.");
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
        expectButtons (true, true);
        EXPECT_EQ (Window::getInfoEditor (c).getText(),
                   "Product: P-1\nVersion: 2.0.1\nSignature: not checked (no trusted key is set up)\n\nFixes.");
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), file.getFullPathName());
    }

    INSTANTIATE_TEST_SUITE_P (Formats, FileAndDeviceTest, ::testing::Values (
        FileCase { 2, "1.0.3", "VYN - P-1 - 1.0.3 - Connected", true },
        FileCase { 0, "1.0.3", "VYN - P-1 - Connected",         false },
        FileCase { 2, "",      "VYN - P-1 -  - Connected",      true }));

    TEST_F (MainContentComponentTest, FileWhoseDeviceIsMissingAsksForTheDevice)
    {
        auto info = dfuDevice();
        info.product = L"P-2";      // attached, but not the one the file is for
        vhid::Bus::get().plug (info);

        auto& c = makeComponent();
        waitForFirstRefresh();
        EXPECT_EQ (statusText(), "VYN - P-2 - Device connected. ");

        selectFile (writeImage (imageFor (0)));
        EXPECT_EQ (statusText(), "(No device found)");
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);
        expectButtons (false, true);

        // Start Update with a valid file but no device: nothing happens, on screen or off.
        // A thread that started would still be running when the call returns.
        c.buttonClicked (&Window::getStartUpdateButton (c));
        EXPECT_FALSE (Window::getSession (c).isTransferRunning());
        runMessageLoopFor (20);
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);
    }

    TEST_F (MainContentComponentTest, RejectedFileShowsStepOneErrorAndKeepsTheLastDescription)
    {
        auto& c = makeComponent();
        waitForFirstRefresh();

        const auto goodFile = writeImage (imageFor (0));
        selectFile (goodFile);
        const auto goodDescription = Window::getInfoEditor (c).getText();
        ASSERT_TRUE (goodDescription.startsWith ("Product: P-1"));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);

        // A cancelled dialog changes nothing: the chosen image stays loaded and valid.
        selectFile (juce::File());
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);
        EXPECT_EQ (stepText(), TRANS ("step2"));
        EXPECT_TRUE (Window::getFirmwareFile (c).isValid());
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), goodFile.getFullPathName());
        EXPECT_EQ (Window::getInfoEditor (c).getText(), goodDescription);

        selectFile (writeImage (imageFor (0).setMagic ("VYN DFX")));
        EXPECT_EQ (stepText(), "1. The file you had selected is not a firmware file.");
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::notFirmware);
        EXPECT_EQ (Window::getInfoEditor (c).getText(), goodDescription);
        EXPECT_FALSE (Window::getFirmwareFile (c).isValid());
        expectButtons (false, true);

        // A cancelled dialog changes nothing.
        selectFile (juce::File());
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::notFirmware);
        EXPECT_EQ (stepText(), "1. The file you had selected is not a firmware file.");
    }

    //==============================================================================
    class WholeUpdateTest  : public MainContentComponentTest,
                             public ::testing::WithParamInterface<const char*> {};

    TEST_P (WholeUpdateTest, WritesTheImageAndFollowsItStepByStep)
    {
        const juce::String language = GetParam();
        settings->setLanguage (language);

        constexpr int numBlocks = 8;
        const auto payload = payloadOf (numBlocks * blockSize);
        auto device = plugDevice (true);
        auto& c = makeComponent();
        waitForFirstRefresh();

        selectFile (writeImage (imageFor (0, numBlocks * blockSize)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
        const auto readyStatus = statusText();
        EXPECT_EQ (readyStatus, "VYN - P-1 - " + TRANS ("connected"));
        saveSnapshot (language + "_step3");

        // Two quick clicks: the second finds the thread running and starts nothing.
        Window::getStartUpdateButton (c).triggerClick();
        Window::getStartUpdateButton (c).triggerClick();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getSession (c).isTransferRunning(); }));
        runMessageLoopFor (5);

        ASSERT_TRUE (gate->waitUntilHeldAt (1));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::writing; }));
        EXPECT_EQ (stepText(), TRANS ("step3.wait"));
        EXPECT_FALSE (c.getCanClose());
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
            EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::writing);
            EXPECT_FALSE (c.getCanClose());

            if (block == 1)
            {
                EXPECT_EQ (barColourAt (0.5f), barTrack);
            }

            if (block == numBlocks / 2 + 1)
            {
                EXPECT_EQ (barColourAt (0.25f), barFill);
                EXPECT_EQ (barColourAt (0.75f), barTrack);
                saveSnapshot (language + "_writing");

                // Clicks during the transfer (the buttons are disabled; these reach the
                // handlers anyway): a refresh searches nothing, Start Update starts nothing.
                const auto searches = vhid::Bus::get().enumerateCalls();
                c.buttonClicked (&Window::getRefreshButton (c));
                runMessageLoopFor (20);
                EXPECT_EQ (vhid::Bus::get().enumerateCalls(), searches);
                EXPECT_EQ (statusText(), readyStatus);

                c.buttonClicked (&Window::getStartUpdateButton (c));
                runMessageLoopFor (20);
                EXPECT_EQ (device->openCount(), 1);
                EXPECT_EQ (stepText(), TRANS ("step3.wait"));
            }

            gate->release();
        }

        const auto searchesBeforeEnd = vhid::Bus::get().enumerateCalls();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }));

        EXPECT_EQ (barText(), "100.0 %");
        EXPECT_EQ (stepText(), TRANS ("step4.ok"));
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::finished);
        EXPECT_TRUE (c.getCanClose());
        expectButtons (false, true);
        EXPECT_GT (vhid::Bus::get().enumerateCalls(), searchesBeforeEnd);   // the success action's search
        EXPECT_EQ (statusText(), readyStatus);

        EXPECT_EQ (seams->alerts[0].icon, juce::MessageBoxIconType::InfoIcon);
        EXPECT_EQ (seams->alerts[0].title, TRANS ("step.finish.alert.title"));
        EXPECT_EQ (seams->alerts[0].message, TRANS ("step.finish.alert.comment"));
        EXPECT_NE (seams->alerts[0].title, "step.finish.alert.title");

        EXPECT_EQ (device->openCount(), 1);
        EXPECT_EQ (device->flash(), vhid::Bytes ((const uint8_t*) payload.getData(),
                                                 (const uint8_t*) payload.getData() + payload.getSize()));
        EXPECT_EQ (device->flashModel().malformedReports, 0);
        EXPECT_FALSE (device->isOpen());
        EXPECT_TRUE (juce::isSystemSleepAllowed());

        saveSnapshot (language + "_finished");
    }

    INSTANTIATE_TEST_SUITE_P (Languages, WholeUpdateTest, ::testing::Values ("en", "zh-CN"),
                              [] (const auto& p) { return juce::String (p.param).removeCharacters ("-").toStdString(); });

    //==============================================================================
    TEST_F (MainContentComponentTest, FailedUpdateShowsTheAlertAndARedBar)
    {
        auto device = plugDevice();
        device->failWritesFrom (0);
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0)));

        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::failed; }));

        ASSERT_EQ (seams->alerts.size(), 1u);
        EXPECT_EQ (seams->alerts[0].icon, juce::MessageBoxIconType::WarningIcon);
        EXPECT_EQ (seams->alerts[0].title, "Upgrade failure!");
        EXPECT_EQ (seams->alerts[0].message, "Check your USB cable connection and try again.");
        EXPECT_EQ (stepText(), "4. Update failed. Try again or select another firmware file.");
        EXPECT_EQ (barText(), "-1");
        EXPECT_EQ (barColourAt (0.1f), barFail);
        EXPECT_EQ (barColourAt (0.95f), barFail);
        EXPECT_TRUE (c.getCanClose());
        expectButtons (true, true);

        // Guards of `failed`: a search without device and step 0 leave the failure on screen.
        vhid::Bus::get().unplug (devicePath);
        refreshAndWait();
        EXPECT_EQ (statusText(), "(No device found)");
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::failed);
        EXPECT_EQ (stepText(), "4. Update failed. Try again or select another firmware file.");

        c.getWorkflow().setStep (UpdateWorkflow::chooseFile);
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::failed);
        EXPECT_EQ (stepText(), "4. Update failed. Try again or select another firmware file.");

        // Start Update is enabled, but without a device nothing starts.
        click (Window::getStartUpdateButton (c));
        EXPECT_FALSE (Window::getSession (c).isTransferRunning());
        EXPECT_EQ (seams->alerts.size(), 1u);

        // Changing the language shows the failure alert again, and the red bar.
        Window::getProgressBarLabel (c).setText ("50", juce::dontSendNotification);
        c.onLanguageChosen (1);
        EXPECT_EQ (seams->alerts.size(), 2u);
        EXPECT_EQ (barText(), "-1");

        // A rejected file while `failed` shows step 1's error.
        selectFile (writeImage (imageFor (0).truncateTo (571)));
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::notFirmware);
        EXPECT_EQ (stepText(), "1. The file you had selected is not a firmware file.");
        expectButtons (false, true);
    }

    TEST_F (MainContentComponentTest, AFileEndingInsideItsFirmwareIsRefusedWhenChosenSayingWhy)
    {
        auto device = plugDevice();
        auto& c = makeComponent();
        waitForFirstRefresh();

        // The last 100 bytes of the payload are missing: an interrupted download.
        auto cut = imageFor (2);
        cut.truncateTo (cut.getPayloadPosition() + 8 * blockSize - 100);
        selectFile (writeImage (cut));

        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::incompleteFile);
        EXPECT_EQ (stepText(), "1. The file you had selected is incomplete: the last 100 bytes of its firmware are missing "
                               "(an interrupted download?). Select a complete file.");
        expectButtons (false, true);

        // Devices that come and go change nothing: nothing may be written from it.
        refreshAndWait();
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::incompleteFile);
        Window::getStartUpdateButton (c).triggerClick();
        runMessageLoopFor (50);
        EXPECT_FALSE (Window::getSession (c).isTransferRunning());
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
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
    }

    TEST_F (MainContentComponentTest, AFileCutOrDeletedAfterItWasChosenGetsItsOwnAlertNotTheCable)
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
            auto& c = makeComponent();
            waitForFirstRefresh();
            const auto file = writeImage (imageFor (2));
            selectFile (file);
            ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);

            k.change (file);
            const auto alertsBefore = seams->alerts.size();
            click (Window::getStartUpdateButton (c));
            ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::failed; }));

            ASSERT_EQ (seams->alerts.size(), alertsBefore + 1);
            EXPECT_EQ (seams->alerts.back().message, TRANS (k.key));
            EXPECT_NE (seams->alerts.back().message, "Check your USB cable connection and try again.");
            EXPECT_TRUE (device->flash().empty());
        }
    }

    TEST_F (MainContentComponentTest, ADeviceOnTheImagesVersionOrANewerOneGetsOneQuestionDefaultNo)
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
            auto& c = makeComponent();
            std::vector<Asked> asked;
            seams->question = [&asked] (const juce::String&, const juce::String& message, const juce::String& yes,
                                        const juce::String& no, std::function<void (bool)> answer)
                              {
                                  asked.push_back ({ message, yes, no, std::move (answer) });
                              };
            waitForFirstRefresh();
            selectFile (writeImage (imageFor (2)));
            ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);

            click (Window::getStartUpdateButton (c));

            if (juce::String (k.question).isEmpty())
            {
                EXPECT_TRUE (asked.empty());
            }
            else
            {
                ASSERT_EQ (asked.size(), 1u);
                EXPECT_EQ (asked[0].message, k.question);
                EXPECT_FALSE (Window::getSession (c).isTransferRunning());

                // A second click while it is asked asks nothing more.
                click (Window::getStartUpdateButton (c));
                EXPECT_EQ (asked.size(), 1u);
                asked[0].answer (k.yes);
            }

            if (k.written)
                ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::finished; }, 20000));
            else
                runMessageLoopFor (100);

            EXPECT_EQ (! device->flash().empty(), k.written);
        }
    }

    TEST_F (MainContentComponentTest, ADevicePluggedInWhileTheQuestionIsAskedIsNotWrittenUnjudged)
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
        Window::getSession (c).refreshDevices();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getSession (c).getMatchingDevices().size() == 2; }));

        question.answer (true);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! seams->alerts.empty(); }, 20000));
        EXPECT_EQ (seams->alerts[0].title, "Upgrade finished!");
        EXPECT_FALSE (shown->flash().empty());
        EXPECT_TRUE (late->flash().empty());

        // Not written, it is offered to the next Start Update.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::readyToStart; }));
        EXPECT_TRUE (Window::getStartUpdateButton (c).isEnabled());
    }

    TEST_F (MainContentComponentTest, AFileChosenWhileTheQuestionIsAskedEndsTheQuestionsRun)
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
        EXPECT_FALSE (Window::getSession (c).isTransferRunning());
    }

    TEST_F (MainContentComponentTest, AnotherMakersDeviceIsAskedNothingAndWrittenOnlyWhenTheUserSaysSoByName)
    {
        // An image naming a security key's IDs: loading it asks the key nothing, and Start Update
        // names the device in a question whose default is No.
        auto info = dfuDevice();
        info.vendorId = 0x1050;
        info.productId = 0x0407;
        auto key = vhid::Bus::get().plug (info);
        key->setVersionReply (vhid::versionReply ("1.0.3"));
        auto& c = makeComponent();
        Question question;
        keepQuestions (c, question);
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (2).setVendorId (0x1050).setProductId (0x0407)));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::readyToStart; }));
        EXPECT_FALSE (wroteVersionRequest (*key));

        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (question.answer != nullptr);
        EXPECT_TRUE (question.message.contains ("(1050:0407)")) << question.message;
        question.answer (false);
        runMessageLoopFor (300);
        EXPECT_TRUE (key->flash().empty());

        question.answer = nullptr;
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (question.answer != nullptr);
        question.answer (true);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::finished; }, 20000));
        EXPECT_FALSE (key->flash().empty());
    }

    TEST_F (MainContentComponentTest, FinishedKeepsItsTextUntilTheDeviceGoes)
    {
        auto device = plugDevice();
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (2, blockSize)));

        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::finished);
        const auto finishedText = stepText();
        EXPECT_EQ (finishedText, "4. Device successfully updated. You can close this software.");

        // The updated device is still attached: the search's step 4 is ignored.
        refreshAndWait();
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::finished);
        EXPECT_EQ (stepText(), finishedText);
        expectButtons (false, true);

        // Any language choice shows the success alert once more.
        Window::getLanguageButton (c).triggerClick();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->menusShown == 1; }));
        seams->menuCallback (1);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 2; }));
        EXPECT_EQ (seams->alerts[1].title, "Upgrade finished!");
        EXPECT_EQ (stepText(), finishedText);

        // The language change searched too; its version question ends before the device goes.
        waitForVersionAnswer();

        // The device goes: the first search moves on silently, the next one shows step 2.
        vhid::Bus::get().unplug (devicePath);
        refreshAndWait();
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);
        EXPECT_EQ (stepText(), finishedText);
        refreshAndWait();
        EXPECT_EQ (stepText(), TRANS ("step2"));
    }

    TEST_F (MainContentComponentTest, RejectedFileWhileFinishedChangesTheStepButNotTheText)
    {
        plugDevice();
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0, blockSize)));
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }));

        selectFile (writeImage (imageFor (0).setMagic ("XYN DFU")));
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::notFirmware);
        EXPECT_EQ (stepText(), "4. Device successfully updated. You can close this software.");
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, WriteEventsDriveTheSteps)
    {
        plugDevice();
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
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
            { "started",  [&] { Window::engineListener (c).transferStarted (device); },                      UpdateWorkflow::starting, readyText,            false, false, true  },
            { "writing",  [&] { Window::engineListener (c).flashWritingStarted (device, 2); },               UpdateWorkflow::writing,  TRANS ("step3.wait"), false, false, false },
            { "progress", [&] { Window::engineListener (c).transferProgress (device, 1, 2); },                       UpdateWorkflow::writing,  TRANS ("step3.wait"), false, false, false },
        };

        for (auto& e : table)
        {
            SCOPED_TRACE (e.what);
            e.report();
            EXPECT_EQ (Window::getCurrentStep (c), e.step);
            EXPECT_EQ (stepText(), e.text);
            expectButtons (e.start, e.others);
            EXPECT_EQ (c.getCanClose(), e.canClose);
        }

        // The end of a transfer alone decides nothing: the end of the run that wrote it does.
        Window::engineListener (c).transferEnded (device, HID_Write_Thread::Failure::none);
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::writing);

        Window::engineListener (c).allTransfersEnded();
        c.getWorkflow().setStep (UpdateWorkflow::readyToStart);
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::finished; }));
        EXPECT_EQ (stepText(), TRANS ("step4.ok"));
        expectButtons (false, true);
        EXPECT_TRUE (c.getCanClose());
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }));
    }

    TEST_F (MainContentComponentTest, ProgressEventsSetTheBar)
    {
        auto& c = makeComponent();
        waitForFirstRefresh();

        struct Case
        {
            uint32_t written, total;
            const char* text;
            float firstAt;  juce::Colour firstColour;
            float secondAt; juce::Colour secondColour;
        };

        const Case cases[] =
        {
            { 85,  200, "42.5 %",  0.40f, barFill,  0.45f, barTrack },
            { 0,   200, "0.0 %",   0.01f, barTrack, 0.99f, barTrack },
            { 200, 200, "100.0 %", 0.01f, barFill,  0.99f, barFill  },
        };

        for (auto& k : cases)
        {
            SCOPED_TRACE (k.text);
            Window::engineListener (c).transferProgress ({}, k.written, k.total);
            EXPECT_EQ (barText(), k.text);
            EXPECT_EQ (barColourAt (k.firstAt), k.firstColour);
            EXPECT_EQ (barColourAt (k.secondAt), k.secondColour);
        }

        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, FileActionsWaitWhileTheWriteThreadRuns)
    {
        // Between the click on Start Update and the first event, the buttons are still
        // enabled; choosing a file or a language then must not touch the image being sent.
        constexpr int numBlocks = 4;
        const auto payload = payloadOf (numBlocks * blockSize);
        auto device = plugDevice (true);
        auto& c = makeComponent();
        waitForFirstRefresh();
        const auto file = writeImage (imageFor (2, numBlocks * blockSize));
        selectFile (file);
        const auto description = Window::getInfoEditor (c).getText();

        c.buttonClicked (&Window::getStartUpdateButton (c));
        ASSERT_TRUE (Window::getSession (c).isTransferRunning());
        ASSERT_TRUE (gate->waitUntilHeldAt (1));
        ASSERT_TRUE (Window::getSelectFileButton (c).isEnabled());

        seams->nextFile = writeImage (imageFor (0));
        const auto chooserCalls = seams->fileChooserCalls;
        c.buttonClicked (&Window::getSelectFileButton (c));
        EXPECT_EQ (seams->fileChooserCalls, chooserCalls);
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), file.getFullPathName());

        c.onLanguageChosen (2);
        EXPECT_EQ (settings->getLanguageCode(), "zh-CN");
        EXPECT_EQ (Window::getInfoEditor (c).getText(), description);

        gate->openFully();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }));
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::finished);
        EXPECT_EQ (device->flash(), vhid::Bytes ((const uint8_t*) payload.getData(),
                                                 (const uint8_t*) payload.getData() + payload.getSize()));
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, DeviceChangeLeadsToASearch)
    {
        auto& c = makeComponent();
        waitForFirstRefresh();
        ASSERT_EQ (statusText(), "(No device found)");

        plugDevice();
        const auto searches = vhid::Bus::get().enumerateCalls();

        // Whatever the code, notifications that come together lead to one search.
        for (int event : { juce::VynLibUSBManager::devicesChanged, juce::VynLibUSBManager::deviceArrived, juce::VynLibUSBManager::deviceLeft })
        {
            std::thread hotplugThread ([event] { VynLibUSBManagerTestAccess::getInstanceWithoutCreating()->notifyListeners (event); });
            hotplugThread.join();
        }

        // Posted to the message thread, not run by the notifying thread.
        EXPECT_EQ (vhid::Bus::get().enumerateCalls(), searches);
        EXPECT_EQ (statusText(), "(No device found)");

        ASSERT_TRUE (runMessageLoopUntil ([&] { return vhid::Bus::get().enumerateCalls() > searches; }));
        runMessageLoopFor (100);
        EXPECT_EQ (vhid::Bus::get().enumerateCalls(), searches + 1);
        EXPECT_EQ (statusText(), "VYN - P-1 - Device connected. ");
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);
    }

    TEST_F (MainContentComponentTest, LanguageMenuRelabelsEverything)
    {
        // Not English, so that a dismissal taken for the first item would show.
        settings->setLanguage ("zh-CN");
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);

        Window::getLanguageButton (c).triggerClick();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->menusShown == 1; }));

        // The languages, then the station's switch, off.
        ASSERT_EQ (seams->menuItems.size(), 5u);
        const MenuItem expectedItems[] = { { 1, "English", true, false },
                                           { 2, juce::CharPointer_UTF8 ("\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87"), true, false },
                                           { 3, juce::CharPointer_UTF8 ("\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87"), true, false },
                                           { 0, "", true, false },
                                           { MainContentComponent::stationItemId,
                                             juce::CharPointer_UTF8 ("\xe6\x8f\x92\xe5\x85\xa5\xe8\xae\xbe\xe5\xa4\x87\xe6\x97\xb6\xe5\x8d\xb3\xe5\x8d\x87\xe7\xba\xa7\xe8\xaf\xa5\xe8\xae\xbe\xe5\xa4\x87"),
                                             true, false } };

        for (size_t i = 0; i < 5; ++i)
        {
            EXPECT_EQ (seams->menuItems[i].id, expectedItems[i].id);
            EXPECT_EQ (seams->menuItems[i].text, expectedItems[i].text);
            EXPECT_TRUE (seams->menuItems[i].enabled);
            // The current language, Simplified Chinese, is ticked; the others are not.
            EXPECT_EQ (seams->menuItems[i].ticked, seams->menuItems[i].id == 2) << seams->menuItems[i].id;
        }

        EXPECT_EQ (seams->menuTarget, &Window::getLanguageButton (c));
        EXPECT_EQ (seams->menuFontHeight, 16);

        // Dismissing the menu changes nothing.
        const auto before = std::make_tuple (stepText(), statusText(), Window::getInfoEditor (c).getText(),
                                             Window::getLanguageButton (c).getButtonText(), settings->getLanguageCode());
        seams->menuCallback (0);
        runMessageLoopFor (20);
        EXPECT_EQ (settings->getLanguageCode(), "zh-CN");
        EXPECT_EQ (before, std::make_tuple (stepText(), statusText(), Window::getInfoEditor (c).getText(),
                                            Window::getLanguageButton (c).getButtonText(), settings->getLanguageCode()));
        EXPECT_TRUE (seams->alerts.empty());

        // The third item: Traditional Chinese.
        seams->menuCallback (3);
        EXPECT_EQ (settings->getLanguageCode(), "zh-TW");
        EXPECT_EQ (LanguageSettings ("VYN/USB_HID_Updater", "config.cfg").getLanguageCode(), "zh-TW");

        EXPECT_EQ (Window::getLanguageButton (c).getButtonText(), juce::String (juce::CharPointer_UTF8 ("\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87")));
        EXPECT_EQ (Window::getSelectFileButton (c).getButtonText(), juce::String (juce::CharPointer_UTF8 ("\xe9\x81\xb8\xe6\x93\x87\xe6\x96\x87\xe4\xbb\xb6...")));
        EXPECT_EQ (Window::getStartUpdateButton (c).getButtonText(), juce::String (juce::CharPointer_UTF8 ("\xe9\x96\x8b\xe5\xa7\x8b\xe5\x8d\x87\xe7\xb4\x9a")));
        EXPECT_EQ (Window::getRefreshButton (c).getButtonText(), juce::String (juce::CharPointer_UTF8 ("\xe5\x88\xb7\xe6\x96\xb0")));
        EXPECT_EQ (statusText(), juce::String (juce::CharPointer_UTF8 ("(\xe6\xb2\x92\xe6\x9c\x89\xe6\x89\xbe\xe5\x88\xb0\xe8\xa8\xad\xe5\x82\x99)")));
        EXPECT_EQ (stepText(), TRANS ("step2"));
        EXPECT_TRUE (stepText().startsWith (juce::CharPointer_UTF8 ("2.\xe4\xbd\xbf\xe8\xa8\xad\xe5\x82\x99")));
        EXPECT_EQ (Window::getInfoEditor (c).getText(),
                   juce::String (juce::CharPointer_UTF8 ("\xe7\x94\xa2\xe5\x93\x81\xef\xbc\x9aP-1\n\xe7\x89\x88\xe6\x9c\xac\xef\xbc\x9a" "2.0.1\n"
                                                         "\xe7\xb0\xbd\xe7\xab\xa0\xef\xbc\x9a\xe6\x9c\xaa\xe6\xaa\xa2\xe6\x9f\xa5\xef\xbc\x88\xe6\x9c\xaa\xe8\xa8\xad\xe5\xae\x9a"
                                                         "\xe5\x8f\x97\xe4\xbf\xa1\xe4\xbb\xbb\xe9\x87\x91\xe9\x91\xb0\xef\xbc\x89"
                                                         "\n\n\xe4\xbf\xae\xe5\xbe\xa9\xe3\x80\x82")));
        EXPECT_TRUE (seams->alerts.empty());

        // The menu shown again ticks the language now chosen.
        Window::getLanguageButton (c).triggerClick();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->menusShown == 2; }));
        ASSERT_EQ (seams->menuItems.size(), 5u);

        for (const auto& item : seams->menuItems)
            EXPECT_EQ (item.ticked, item.id == 3) << item.id;
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, LayoutFollowsTheSize)
    {
        auto& c = makeComponent();

        struct Expected { juce::Component* control; juce::Rectangle<int> at350, at500x420; };
        const Expected table[] =
        {
            { &Window::getInfoEditor (c),        { 0, 32, 268, 218 },   { 0, 32, 418, 288 } },
            { &Window::getDeviceStatusLabel (c), { 0, 0, 350, 25 },     { 0, 0, 500, 25 } },
            { &Window::getVersionLabel (c),      { 0, 326, 350, 25 },   { 0, 396, 500, 25 } },
            { &Window::getProgressBarLabel (c),  { -1, 250, 352, 5 },   { -1, 320, 502, 5 } },
            { &Window::getSelectFileButton (c),  { 200, 304, 120, 33 }, { 200, 374, 120, 33 } },
            { &Window::getStartUpdateButton (c), { 40, 304, 120, 33 },  { 40, 374, 120, 33 } },
            { &Window::getStepLabel (c),         { 0, 256, 350, 42 },   { 0, 326, 500, 42 } },
            { &Window::getLanguageButton (c),    { 272, 64, 70, 25 },   { 422, 64, 70, 25 } },
            { &Window::getRefreshButton (c),     { 272, 34, 70, 25 },   { 422, 34, 70, 25 } },
        };

        EXPECT_EQ (c.getWidth(), 350);
        EXPECT_EQ (c.getHeight(), 350);

        for (auto& e : table)
            EXPECT_EQ (e.control->getBounds(), e.at350) << e.control->getName();

        c.setSize (500, 420);

        for (auto& e : table)
            EXPECT_EQ (e.control->getBounds(), e.at500x420) << e.control->getName();

        // The info box's text never runs under the buttons beside it.
        for (auto* button : { &Window::getRefreshButton (c), &Window::getLanguageButton (c) })
            EXPECT_FALSE (Window::getInfoEditor (c).getBounds().intersects (button->getBounds()));

        // Creation order is z-order; every control is visible.
        ASSERT_EQ (c.getNumChildComponents(), 9);
        const juce::Component* order[] = { &Window::getInfoEditor (c), &Window::getDeviceStatusLabel (c), &Window::getVersionLabel (c),
                                           &Window::getProgressBarLabel (c), &Window::getSelectFileButton (c), &Window::getStartUpdateButton (c),
                                           &Window::getStepLabel (c), &Window::getLanguageButton (c), &Window::getRefreshButton (c) };

        for (int i = 0; i < 9; ++i)
        {
            EXPECT_EQ (c.getChildComponent (i), order[i]);
            EXPECT_TRUE (order[i]->isVisible());
        }

        // Silver shows where no control lies.
        EXPECT_EQ (snapshot().getPixelAt (5, 371), juce::Colour (0xffc0c0c0));
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, DestroyingTheComponentDuringATransferEndsItCleanly)
    {
        // The window closed (or the program ended) while the write thread runs: right after
        // the click, before the thread's first event, while blocks go out to a device that
        // takes 300 ms per report, and while a write to a device that stopped taking reports
        // blocks for longer than a stop used to wait. The thread is stopped, not killed (JUCE
        // asserts on that), the device is closed, sleep is allowed again, and nothing posted
        // runs.
        constexpr int numBlocks = 200;
        struct Case { int writesBeforeClosing, writeDelayUs, blockedWriteMs; };
        const Case cases[] = { { 0, 1000, 0 }, { 3, 300 * 1000, 0 }, { 4, 1000, 3000 } };

        for (auto& k : cases)
        {
            const auto writes = k.writesBeforeClosing, writeDelayUs = k.writeDelayUs;
            SCOPED_TRACE ("closed after " + std::to_string (writes) + " reports");
            vhid::Bus::get().reset();
            seams = std::make_shared<Seams>();
            auto device = plugDevice();
            device->setWriteDelayMicroseconds (writeDelayUs);

            // The last write call before closing is the one that blocks.
            if (k.blockedWriteMs > 0)
                device->blockWritesFrom (writes - 1, k.blockedWriteMs);

            auto& c = makeComponent();
            waitForFirstRefresh();
            selectFile (writeImage (imageFor (0, numBlocks * blockSize)));
            ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);

            c.buttonClicked (&Window::getStartUpdateButton (c));
            ASSERT_TRUE (Window::getSession (c).isTransferRunning());

            if (writes > 0)
            {
                ASSERT_TRUE (runMessageLoopUntil ([&] { return device->writeCalls() >= writes; }, 30000));
            }

            component.reset();

            EXPECT_FALSE (device->isOpen());
            EXPECT_EQ (device->openCount(), device->closeCount());
            EXPECT_LT (device->writeCalls(), numBlocks * 9);
            EXPECT_EQ (device->flashModel().malformedReports, 0);
            EXPECT_TRUE (juce::isSystemSleepAllowed());

            // Whatever was posted before the destruction has had its turn.
            runUntilPostedActionsHaveRun();
            EXPECT_TRUE (seams->alerts.empty());
        }
    }

    TEST_F (MainContentComponentTest, NoCloseWhileReportsGoOutBeforeTheirEventsAreHandled)
    {
        // The write thread's events wait in the message queue while the thread is already
        // writing: a close request then must not cut the transfer.
        auto device = plugDevice();
        device->setWriteDelayMicroseconds (20 * 1000);
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0, 3 * blockSize)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
        ASSERT_TRUE (c.getCanClose());

        c.buttonClicked (&Window::getStartUpdateButton (c));
        ASSERT_TRUE (waitUntil ([&] { return device->writeCalls() > 0; }));
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);   // nothing handled yet
        EXPECT_FALSE (c.getCanClose());

        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }, 30000));
        ASSERT_TRUE (UpdateSessionTestAccess::writeThread (Window::getSession (c)).waitForThreadToExit (10000));
        EXPECT_TRUE (c.getCanClose());
    }

    TEST_F (MainContentComponentTest, DestroyedComponentRunsNoPostedAction)
    {
        plugDevice();
        auto& c = makeComponent();   // posts its first search
        selectFile (writeImage (imageFor (0)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);

        const float value = 55.0f;
        std::thread writeThread ([&]
        {
            auto& thread = UpdateSessionTestAccess::writeThread (Window::getSession (c));
            thread.sendEvent (Events::fail);
            thread.sendEvent (Events::progress, &value, (int) sizeof (float));
            thread.sendEvent (Events::finish);
        });
        writeThread.join();

        std::thread hotplugThread ([] { VynLibUSBManagerTestAccess::getInstanceWithoutCreating()->notifyListeners (0); });
        hotplugThread.join();

        c.buttonClicked (&Window::getRefreshButton (c));
        Window::engineListener (c).transferEnded ({}, HID_Write_Thread::Failure::none);    // posts the success action
        Window::getLanguageButton (c).triggerClick();

        const auto searches = vhid::Bus::get().enumerateCalls();
        component.reset();

        runMessageLoopFor (50);
        EXPECT_EQ (vhid::Bus::get().enumerateCalls(), searches);
        EXPECT_TRUE (seams->alerts.empty());
        EXPECT_EQ (seams->menusShown, 0);
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, OpenFileDialogLeavesEveryButtonInertUntilItAnswers)
    {
        auto device = plugDevice();
        auto& c = makeComponent();
        waitForFirstRefresh();
        const auto first = writeImage (imageFor (0), "first.bin");
        selectFile (first);
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);

        openDialog();
        const auto calls = seams->fileChooserCalls;
        const auto searches = vhid::Bus::get().enumerateCalls();

        // The buttons keep their looks but do nothing: no transfer, no second dialog, no
        // menu, no search.
        for (auto* button : { &Window::getStartUpdateButton (c), &Window::getSelectFileButton (c),
                              &Window::getLanguageButton (c), &Window::getRefreshButton (c) })
            click (*button);

        EXPECT_FALSE (Window::getSession (c).isTransferRunning());
        EXPECT_EQ (seams->fileChooserCalls, calls);
        EXPECT_EQ (seams->menusShown, 0);
        EXPECT_EQ (vhid::Bus::get().enumerateCalls(), searches);
        expectButtons (true, true);

        // Nor is a file taken from elsewhere meanwhile: the dialog's answer decides.
        const auto second = writeImage (imageFor (2), "second.bin");
        EXPECT_FALSE (c.isInterestedInFileDrag ({ second.getFullPathName() }));
        EXPECT_FALSE (c.openFile (second));
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), first.getFullPathName());

        answerDialog (second);
        EXPECT_FALSE (Window::isFileDialogOpen (c));
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), second.getFullPathName());
        EXPECT_TRUE (Window::getInfoEditor (c).getText().contains ("P-1"));

        // Cancelling changes nothing but closes the dialog.
        openDialog();
        answerDialog (juce::File());
        EXPECT_FALSE (Window::isFileDialogOpen (c));
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), second.getFullPathName());
        click (Window::getLanguageButton (c));
        EXPECT_EQ (seams->menusShown, 1);
    }

    TEST_F (MainContentComponentTest, DialogStartsInTheFolderOfTheLastChosenFile)
    {
        // Other tests choose files too; this one starts with nothing remembered.
        juce::File (getConfigDirectory()).getChildFile (lastFolderFileName).deleteFile();
        makeComponent();
        waitForFirstRefresh();

        openDialog();
        EXPECT_EQ (seams->dialogStartFolder.getFullPathName(), juce::String());   // nothing remembered: the dialog's default
        answerDialog (juce::File());

        const auto images = folder.folder.getChildFile ("images");
        ASSERT_TRUE (images.createDirectory());
        selectFile (imageFor (0).writeTo (images, "fw.BIN"));

        // A cancelled dialog and another choice in the same folder keep it.
        for (const auto& answer : { juce::File(), imageFor (2).writeTo (images, "again.bin") })
        {
            openDialog();
            EXPECT_EQ (seams->dialogStartFolder.getFullPathName(), images.getFullPathName());
            answerDialog (answer);
        }

        // The next window (the next start) starts there as well.
        component.reset();
        makeComponent();
        openDialog();
        EXPECT_EQ (seams->dialogStartFolder.getFullPathName(), images.getFullPathName());
        answerDialog (juce::File());
    }

    TEST_F (MainContentComponentTest, ClosingTheDialogLeavesTheWindowUsable)
    {
        auto& c = makeComponent();
        waitForFirstRefresh();
        openDialog();

        Window::closeFileDialog (c);
        EXPECT_FALSE (Window::isFileDialogOpen (c));
        click (Window::getLanguageButton (c));
        EXPECT_EQ (seams->menusShown, 1);
    }

    TEST_F (MainContentComponentTest, DroppedOrOpenedFileLoadsAsIfChosen)
    {
        auto device = plugDevice();
        auto& c = makeComponent();
        waitForFirstRefresh();
        const auto good = writeImage (imageFor (0), "dropped.bin");
        const auto bad = folder.folder.getChildFile ("not-firmware.bin");
        ASSERT_TRUE (bad.replaceWithText ("hello"));

        EXPECT_TRUE (c.isInterestedInFileDrag ({ good.getFullPathName() }));
        EXPECT_FALSE (c.isInterestedInFileDrag ({ good.getFullPathName(), bad.getFullPathName() }));

        c.filesDropped ({ good.getFullPathName() }, 10, 10);
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), good.getFullPathName());
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
        EXPECT_TRUE (Window::getInfoEditor (c).getText().contains ("P-1"));

        EXPECT_TRUE (c.openFile (bad));
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::notFirmware);
        EXPECT_EQ (stepText(), "1. The file you had selected is not a firmware file.");

        EXPECT_TRUE (c.openFile (good));
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
        EXPECT_EQ (seams->fileChooserCalls, 0);
    }

    TEST_F (MainContentComponentTest, NoFileReplacesTheImageOfARunningTransfer)
    {
        constexpr int numBlocks = 4;
        auto device = plugDevice (true);
        auto& c = makeComponent();
        waitForFirstRefresh();
        const auto file = writeImage (imageFor (0, numBlocks * blockSize));
        selectFile (file);

        c.buttonClicked (&Window::getStartUpdateButton (c));
        ASSERT_TRUE (gate->waitUntilHeldAt (1));

        // A file handed over now waits for the transfer's end: the image written stays.
        const auto other = writeImage (imageFor (2), "other.bin");
        EXPECT_TRUE (c.isInterestedInFileDrag ({ other.getFullPathName() }));
        c.filesDropped ({ other.getFullPathName() }, 1, 1);
        EXPECT_TRUE (c.openFile (other));
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), file.getFullPathName());
        EXPECT_EQ (Window::getPendingFile (c), other);

        gate->openFully();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }));
        EXPECT_EQ (seams->alerts[0].title, "Upgrade finished!");

        // Then the file handed over is loaded, and offered for the device, which does not hold it,
        // once the device has given its version.
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), other.getFullPathName());
        EXPECT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::readyToStart; }));
    }

    //==============================================================================
    TEST (FirmwareFileDialogTest, ZenityStartsInTheFolderAndShowsBinFilesInAnyCase)
    {
        testing_helpers::TemporaryFolder start;
        const auto args = FirmwareFileDialog::zenityArguments (start.folder);

        EXPECT_EQ (args[0], "zenity");
        EXPECT_TRUE (args.contains ("--file-selection"));
        EXPECT_TRUE (args.contains ("--title=Choose a preset file to load."));
        // A folder with a trailing separator: without it GTK shows its recent files.
        EXPECT_TRUE (args.contains ("--filename=" + start.folder.getFullPathName() + "/"));
        EXPECT_TRUE (args.contains (juce::String ("--file-filter=*.bin | ") + FirmwareFileDialog::filePattern));

        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        EXPECT_TRUE (FirmwareFileDialog::zenityArguments (juce::File()).contains ("--filename=" + home.getFullPathName() + "/"));

        // GTK matches the pattern as fnmatch does.
        struct NameCase { const char* name; bool shown; };

        for (auto n : { NameCase { "fw.bin", true }, NameCase { "FW.BIN", true }, NameCase { "fw.Bin", true },
                        NameCase { "fw.bIN", true }, NameCase { "fw.bin.txt", false }, NameCase { "fwbin", false },
                        NameCase { "fw.bi", false }, NameCase { "fw.hex", false } })
        {
            EXPECT_EQ (::fnmatch (FirmwareFileDialog::filePattern, n.name, 0) == 0, n.shown) << n.name;

            // JUCE's own browser, without zenity: its wildcards ignore case.
            const juce::WildcardFileFilter fallback (FirmwareFileDialog::fallbackPatterns, {}, {});
            EXPECT_EQ (fallback.isFileSuitable (juce::File ("/tmp").getChildFile (n.name)), n.shown) << n.name;
        }
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, StartUpdateDuringATransferSearchesNothing)
    {
        auto device = plugDevice (true);
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0, 2 * blockSize)));

        c.buttonClicked (&Window::getStartUpdateButton (c));
        ASSERT_TRUE (gate->waitUntilHeldAt (1));

        // The write thread is inside hidapi now; a second click must not enumerate beside it.
        const auto searches = vhid::Bus::get().enumerateCalls();
        c.buttonClicked (&Window::getStartUpdateButton (c));
        EXPECT_EQ (vhid::Bus::get().enumerateCalls(), searches);

        gate->openFully();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }));
        EXPECT_EQ (device->openCount(), 1);
    }

    TEST_F (MainContentComponentTest, TheSearchAfterAFinishedTransferWaitsForTheThreadToEnd)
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
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0, 2 * blockSize)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);

        Lingerer lingerer;
        bool threadEndedBeforeTheAlert = false;
        seams->onAlert = [&lingerer, &c, &threadEndedBeforeTheAlert] (const Alert&)
                         {
                             threadEndedBeforeTheAlert = lingerer.threadEnding && ! Window::getSession (c).isTransferRunning();
                         };

        UpdateSessionTestAccess::listenAfterEngine (Window::getSession (c), &lingerer);

        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }));
        EXPECT_EQ (seams->alerts[0].title, TRANS ("step.finish.alert.title"));
        EXPECT_TRUE (threadEndedBeforeTheAlert);

        ASSERT_TRUE (runMessageLoopUntil ([&] { return statusText() == "(No device found)"; })) << statusText();
        EXPECT_FALSE (Window::getSession (c).isTransferRunning());
        UpdateSessionTestAccess::stopListening (Window::getSession (c), &lingerer);
    }

    TEST_F (MainContentComponentTest, ALanguageChangeLooksAtTheFileAsItIsNow)
    {
        plugDevice();
        auto& c = makeComponent();
        waitForFirstRefresh();
        const auto file = writeImage (imageFor (0), "chosen.bin");
        selectFile (file);
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);

        // Replaced by an image for another product: the device is looked for anew.
        ASSERT_TRUE (writeImage (imageFor (0).setProductName ("P-2"), "other.bin").moveFileTo (file));
        c.onLanguageChosen (1);
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);
        EXPECT_FALSE (Window::getStartUpdateButton (c).isEnabled());
        EXPECT_TRUE (Window::getInfoEditor (c).getText().contains ("P-2"));

        // Back to the first image, then replaced by something that is no image at all.
        ASSERT_TRUE (writeImage (imageFor (0), "again.bin").moveFileTo (file));
        c.onLanguageChosen (1);
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);

        ASSERT_TRUE (writeImage (imageFor (0).setMagic ("XYN DFU"), "broken.bin").moveFileTo (file));
        c.onLanguageChosen (2);
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::notFirmware);
        EXPECT_EQ (stepText(), TRANS ("step1.err"));
        EXPECT_FALSE (Window::getStartUpdateButton (c).isEnabled());
        EXPECT_FALSE (Window::getFirmwareFile (c).isValid());
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, AccessGrantedAMomentAfterStartUpdateIsWaitedForAndTheDeviceWritten)
    {
        auto device = plugDevice();
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);

        // udev's rule lets this user open the node a little after Start Update is clicked.
        device->denyOpenFor (600);
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }, UpdateSession::accessGraceMs + 5000));
        EXPECT_EQ (seams->alerts[0].title, "Upgrade finished!") << seams->alerts[0].message;
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::finished);

        const auto flash = device->flash();
        EXPECT_EQ (juce::MemoryBlock (flash.data(), flash.size()), payloadOf (8 * blockSize));
    }

    TEST_F (MainContentComponentTest, AShortUpdatesAlertCarriesItsOwnSiteRecordProblem)
    {
        // A server that cannot be reached: a Unix socket folder that does not exist.
        ::setenv (SiteConnection::environmentVariable, "host=/nonexistent-site-record user=x dbname=y", 1);
        auto device = plugDevice();
        auto& c = makeComponent();
        ::unsetenv (SiteConnection::environmentVariable);
        waitForFirstRefresh();

        // One block, written at once: the update is over long before the sender has tried.
        selectFile (writeImage (imageFor (0, blockSize)));
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }, UpdateSession::siteRecordWaitMs + 5000));
        EXPECT_EQ (seams->alerts[0].title, "Upgrade finished!");
        EXPECT_TRUE (seams->alerts[0].message.contains ("Site record:")) << seams->alerts[0].message;
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::finished);
    }

    TEST_F (MainContentComponentTest, DeviceThatMayNotBeOpenedGetsTheFixNotTheCable)
    {
        struct Case { int openError; const char* message; };

        for (auto k : { Case { EACCES, "This user may not open the device. Install the vyn-device-updater package, or its udev rule 70-vyn-updater.rules, then unplug the device and plug it in again." },
                        Case { EPERM,  "This user may not open the device. Install the vyn-device-updater package, or its udev rule 70-vyn-updater.rules, then unplug the device and plug it in again." },
                        Case { EIO,    "Check your USB cable connection and try again." } })
        {
            vhid::Bus::get().reset();
            seams->alerts.clear();
            auto device = plugDevice();
            device->setOpenFails (true, k.openError);
            auto& c = makeComponent();
            waitForFirstRefresh();
            selectFile (writeImage (imageFor (0)));

            // A device found a moment ago may still be given access: refused once that time is over.
            click (Window::getStartUpdateButton (c));
            ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::failed; },
                                              UpdateSession::accessGraceMs + 5000));
            ASSERT_EQ (seams->alerts.size(), 1u);
            EXPECT_EQ (seams->alerts[0].title, "Upgrade failure!");
            EXPECT_EQ (seams->alerts[0].message, k.message) << k.openError;
            EXPECT_TRUE (device->flash().empty());

            // In the other languages too, when the alert is shown again.
            c.onLanguageChosen (3);
            ASSERT_EQ (seams->alerts.size(), 2u);
            EXPECT_EQ (seams->alerts[1].message, TRANS (k.openError == EIO ? "step.err.alert.comment" : "step.err.alert.noPermission"));
            EXPECT_NE (seams->alerts[1].message, seams->alerts[0].message);
            c.onLanguageChosen (1);
            component.reset();
        }
    }

    TEST_F (MainContentComponentTest, FailureAlertNamesTheCauseAndKeepsTheCableForTheCable)
    {
        using F = HID_Write_Thread::Failure;
        struct Case { F reason; const char* key; };

        // Each cause the user can act on has its own text; the cable text stays where writes
        // fail or the device cannot be reached.
        for (auto k : { Case { F::noPermission, "step.err.alert.noPermission" }, Case { F::deviceBusy, "step.err.alert.deviceBusy" },
                        Case { F::imageTooLarge, "step.err.alert.imageTooLarge" },
                        Case { F::imageIncomplete, "step.err.alert.imageIncomplete" }, Case { F::imageRefused, "step.err.alert.imageIncomplete" },
                        Case { F::imageChanged, "step.err.alert.imageChanged" }, Case { F::imageMissing, "step.err.alert.imageMissing" },
                        Case { F::readFailed, "step.err.alert.imageUnreadable" },
                        Case { F::unplugged, "step.err.alert.unplugged" }, Case { F::stalled, "step.err.alert.stalled" },
                        Case { F::writeFailed, "step.err.alert.comment" },
                        Case { F::none, "step.err.alert.comment" }, Case { F::cannotOpen, "step.err.alert.comment" },
                        Case { F::stopped, "step.err.alert.comment" } })
        {
            EXPECT_EQ (Window::failureAlertMessage (k.reason), TRANS (k.key)) << k.key;

            // The text exists in every language (a missing key would show as itself).
            for (const auto& code : getUpdaterLanguageCodes())
            {
                settings->setLanguage (code);
                EXPECT_NE (TRANS (k.key), juce::String (k.key)) << k.key << " " << code;
            }

            settings->setLanguage ("en");
        }
    }

    //==============================================================================
    /** Writes into this record the update of the test device (8 blocks, this many
        of them written) whose program ended while it wrote: its process is gone. False, and the
        test failed, when it cannot.
    */
    bool writeInterruptedUpdate (const juce::File& historyFile, int blocksWritten)
    {
        {
            UpdateHistory history (historyFile);
            UpdateHistory::Entry e;
            e.manufacturer = "VYN";
            e.product = "P-1";
            e.path = devicePath;
            e.blocks = 8;
            const auto id = history.begin (e);
            EXPECT_GT (id, 0);

            if (id <= 0 || (blocksWritten > 0 && ! history.saveProgress (id, blocksWritten)))
                return false;
        }

        return testing_helpers::leaveUpdatesToAGoneProcess (historyFile);
    }

    TEST_F (MainContentComponentTest, AnInterruptedUpdateIsSaidAtStartAndWhenItsDeviceIsAttached)
    {
        const auto historyFile = folder.folder.getChildFile ("history.sqlite");
        ASSERT_TRUE (writeInterruptedUpdate (historyFile, 3));

        ::setenv (UpdateHistory::environmentVariable, historyFile.getFullPathName().toRawUTF8(), 1);
        auto& c = makeComponent();
        ::unsetenv (UpdateHistory::environmentVariable);

        // A moment after the window opens.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }, 3 * Window::interruptedUpdatesCheckDelayMs + 2000));
        EXPECT_EQ (seams->alerts[0].title, TRANS ("history.interrupted.title"));
        EXPECT_TRUE (seams->alerts[0].message.contains ("VYN P-1")) << seams->alerts[0].message;
        EXPECT_TRUE (seams->alerts[0].message.contains ("at least 3 of 8 blocks were written")) << seams->alerts[0].message;

        // Again when the device is attached, once; and when it comes back.
        plugDevice();
        selectFile (writeImage (imageFor (0)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
        ASSERT_EQ (seams->alerts.size(), 2u);
        EXPECT_EQ (seams->alerts[1].title, TRANS ("history.interrupted.title"));
        c.refreshDevices();
        EXPECT_EQ (seams->alerts.size(), 2u);

        vhid::Bus::get().unplug (devicePath);
        c.refreshDevices();
        plugDevice();
        c.refreshDevices();
        EXPECT_EQ (seams->alerts.size(), 3u);
    }

    TEST_F (MainContentComponentTest, AnInterruptedUpdateIsSaidOncePerAttachmentInLocalTimeWithItsZone)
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
        auto& c = makeComponent();
        ::unsetenv (UpdateHistory::environmentVariable);

        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }, 3 * Window::interruptedUpdatesCheckDelayMs + 2000));
        const auto message = seams->alerts[0].message;

        const auto localHour = (started.substring (11, 13).getIntValue() + 8) % 24;
        const auto expectedTime = started.substring (0, 10) + " " + juce::String (localHour).paddedLeft ('0', 2)
                                + started.substring (13, 19) + " VYT";

        // Near midnight UTC the local date is the next day; the hour, minutes, seconds and zone say enough.
        EXPECT_TRUE (message.contains (expectedTime.substring (10))) << message << " / " << expectedTime;
        EXPECT_FALSE (message.contains ("UTC")) << message;

        // Loading a file, refreshing: the device never left, so nothing is said again.
        selectFile (writeImage (imageFor (0)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
        refreshAndWait();
        EXPECT_EQ (seams->alerts.size(), 1u);

        // Unplugged and plugged in again: a new attachment, said once.
        vhid::Bus::get().unplug (devicePath);
        c.refreshDevices();
        plugDevice();
        c.refreshDevices();
        waitForVersionAnswer();
        EXPECT_EQ (seams->alerts.size(), 2u);
        c.refreshDevices();
        waitForVersionAnswer();
        EXPECT_EQ (seams->alerts.size(), 2u);

        if (oldZone.isEmpty())
            ::unsetenv ("TZ");
        else
            ::setenv ("TZ", oldZone.toRawUTF8(), 1);

        ::tzset();
    }

    TEST_F (MainContentComponentTest, ADevicesOwnNamesCannotPutControlCharactersIntoTheStatusLine)
    {
        vhid::DeviceInfo info = dfuDevice();
        auto d = vhid::Bus::get().plug (info);
        auto& c = makeComponent();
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

    //==============================================================================
    /** Several matching devices at once: "SN-0", "SN-1"... at paths after the usual one. */
    std::vector<std::shared_ptr<vhid::Device>> plugSeveral (int count, int failingOne = -1, bool withSerials = true)
    {
        std::vector<std::shared_ptr<vhid::Device>> devices;

        for (int k = 0; k < count; ++k)
        {
            auto info = dfuDevice();
            info.path += "-" + std::to_string (k);

            if (withSerials)
                info.serialNumber = L"SN-" + std::to_wstring (k);

            auto d = vhid::Bus::get().plug (info);
            d->setVersionReply (vhid::versionReply ("1.0.3"));
            d->setWriteDelayMicroseconds (200);

            if (k == failingOne)
                d->failWritesFrom (9 * 3);

            devices.push_back (d);
        }

        return devices;
    }

    TEST_F (MainContentComponentTest, SeveralDevicesAreCountedAndWrittenTogether)
    {
        constexpr int numBlocks = 12;
        const auto payload = payloadOf (numBlocks * blockSize);
        auto devices = plugSeveral (3);
        auto& c = makeComponent();
        waitForFirstRefresh();
        EXPECT_EQ (statusText(), "VYN - P-1 - " + juce::String ("3 devices connected. "));

        selectFile (writeImage (imageFor (2, numBlocks * blockSize)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
        EXPECT_EQ (statusText(), "VYN - P-1 - 1.0.3 - 3 devices - Connected");
        saveSnapshot ("several_devices_ready");

        // The bar counts the blocks of all three: it never shows a whole bar while the slow
        // third device still has blocks to take, though the other two are done by then.
        devices[2]->setWriteDelayMicroseconds (4000);
        const auto whole = (size_t) numBlocks * blockSize;
        bool fullBarTooEarly = false;
        juce::StringArray barTexts;

        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&]
        {
            barTexts.addIfNotAlreadyThere (barText());
            fullBarTooEarly = fullBarTooEarly || (barText() == "100.0 %" && devices[2]->flash().size() < whole);
            return Window::getCurrentStep (c) == UpdateWorkflow::finished;
        }, 20000));

        EXPECT_FALSE (fullBarTooEarly);
        EXPECT_GT (barTexts.size(), 5);

        for (const auto& d : devices)
        {
            const auto flash = d->flash();
            EXPECT_EQ (juce::MemoryBlock (flash.data(), flash.size()), payload) << d->info.path;
        }

        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }));
        EXPECT_EQ (seams->alerts[0].title, "Upgrade finished!");
        EXPECT_EQ (barText(), "100.0 %");

    }

    TEST_F (MainContentComponentTest, TheFailureAlertListsEachDeviceThatFailedWithItsSerialAndWhy)
    {
        auto devices = plugSeveral (3, 1);
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (2, 12 * blockSize)));

        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::failed; }, 20000));

        // The other two were written whole.
        EXPECT_EQ (devices[0]->flash().size(), (size_t) 12 * blockSize);
        EXPECT_EQ (devices[2]->flash().size(), (size_t) 12 * blockSize);

        ASSERT_EQ (seams->alerts.size(), 1u);
        EXPECT_EQ (seams->alerts[0].title, "Upgrade failure!");
        EXPECT_EQ (seams->alerts[0].message,
                   "The update failed on these devices:\nSN-1: Check your USB cable connection and try again.");
        EXPECT_EQ (barText(), "-1");
        expectButtons (true, true);
    }

    TEST_F (MainContentComponentTest, OneDeviceOfSeveralWithoutSerialIsNamedByItsPath)
    {
        plugSeveral (2, 0, false);
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0, 4 * blockSize)));

        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::failed; }, 20000));
        ASSERT_EQ (seams->alerts.size(), 1u);
        EXPECT_EQ (seams->alerts[0].message, "The update failed on these devices:\n(no serial number) "
                                             + juce::String (devicePath) + "-0: Check your USB cable connection and try again.");
    }

    /** Plugs device k of a numbered set (serial SN-k) reporting this version, prepared as the
        test needs before anyone hears of it, and says so as the hot-plug manager does.
    */
    std::shared_ptr<vhid::Device> plugNumbered (int k, const std::string& version = "1.0.3",
                                                const std::function<void (vhid::Device&)>& prepare = nullptr)
    {
        auto info = dfuDevice();
        info.path += "-" + std::to_string (k);
        info.serialNumber = L"SN-" + std::to_wstring (k);
        auto d = vhid::Bus::get().plug (info);
        d->setVersionReply (vhid::versionReply (version));
        d->setWriteDelayMicroseconds (200);

        if (prepare != nullptr)
            prepare (*d);

        std::thread ([] { VynLibUSBManagerTestAccess::getInstanceWithoutCreating()->notifyListeners (juce::VynLibUSBManager::deviceArrived); }).join();
        return d;
    }

    juce::MemoryBlock flashOf (const std::shared_ptr<vhid::Device>& d)
    {
        const auto flash = d->flash();
        return juce::MemoryBlock (flash.data(), flash.size());
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, TheStationWritesEachDeviceOncePerPlugCountsFailuresAndStopsStartingWhenSwitchedOff)
    {
        constexpr int numBlocks = 12;
        const auto payload = payloadOf (numBlocks * blockSize);
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (2, numBlocks * blockSize)));
        EXPECT_FALSE (Window::isStationOn (c));

        // Switched on through the language menu, and kept for the next run.
        Window::getLanguageButton (c).triggerClick();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->menusShown == 1; }));
        ASSERT_EQ (seams->menuItems.size(), 5u);
        EXPECT_EQ (seams->menuItems[4].id, MainContentComponent::stationItemId);
        EXPECT_EQ (seams->menuItems[4].text, "Update each device when it is plugged in");
        EXPECT_FALSE (seams->menuItems[4].ticked);
        seams->menuCallback (MainContentComponent::stationItemId);
        EXPECT_TRUE (Window::isStationOn (c));
        EXPECT_TRUE (loadStationSetting());

        // Devices come one by one, as on a line; the bus says so as the hot-plug manager does.
        auto plug = [&] (int k, bool failing)
        {
            return plugNumbered (k, "1.0.3", [failing] (vhid::Device& d) { if (failing) d.failWritesFrom (9 * 3); });
        };

        auto unplug = [&] (const std::shared_ptr<vhid::Device>& d)
        {
            vhid::Bus::get().unplug (d->info.path);
            std::thread ([] { VynLibUSBManagerTestAccess::getInstanceWithoutCreating()->notifyListeners (juce::VynLibUSBManager::deviceLeft); }).join();
        };

        auto counted = [&] (int updated, int failed)
        {
            return runMessageLoopUntil ([&]
            {
                const auto& tally = Window::getStationTally (c);
                return tally.count (StationTally::State::written) == updated && tally.count (StationTally::State::failed) == failed;
            }, 20000);
        };

        auto infoText = [&] { return Window::getInfoEditor (c).getText(); };

        auto first = plug (0, false);
        ASSERT_TRUE (counted (1, 0));
        EXPECT_EQ (flashOf (first), payload);

        auto failing = plug (1, true);
        ASSERT_TRUE (counted (1, 1));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::isStationRunning (c) && Window::getStartUpdateButton (c).isEnabled() == false
                                                       && Window::getSelectFileButton (c).isEnabled(); }));

        // The failure stays in its line, in red, beside the device written before it.
        // The failing device stops answering altogether, so a search after its failure finds
        // it without a version; its line keeps the failure either way.
        EXPECT_TRUE (infoText().startsWith ("Updated: 1 - failed: 1\nSN-0 - 1.0.3 - done\nSN-1 - 1.0.3 - failed: write failed\n")
                     || infoText().startsWith ("Updated: 1 - failed: 1\nSN-0 - 1.0.3 - done\nSN-1 - failed: write failed\n")) << infoText();
        EXPECT_EQ (Window::getInfoEditor (c).getFailureLines(), juce::Array<int> ({ 2 }));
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
        unplug (failing);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! infoText().contains ("SN-1"); }));
        unplug (first);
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
        seams->menuCallback (MainContentComponent::stationItemId);
        EXPECT_FALSE (Window::isStationOn (c));
        EXPECT_FALSE (loadStationSetting());
        holding = false;
        ASSERT_TRUE (counted (3, 1));
        EXPECT_EQ (flashOf (held), payload);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! Window::isStationRunning (c); }));

        const auto searches = vhid::Bus::get().enumerateCalls();
        auto later = plug (4, false);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return vhid::Bus::get().enumerateCalls() > searches; }));
        runMessageLoopFor (UpdateBatch::settleMs + 500);
        EXPECT_TRUE (later->flash().empty());
        EXPECT_EQ (Window::getStationTally (c).count (StationTally::State::written), 3);
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);

        // No alert interrupted the operator.
        EXPECT_TRUE (seams->alerts.empty());
        saveSnapshot ("station");
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, ACloseRequestDuringATransferIsRefusedWithAnAlertInTheWindowsLanguage)
    {
        plugDevice (true);
        auto& c = makeComponent();
        waitForFirstRefresh();

        // Idle: the window may close, and nothing is said.
        EXPECT_TRUE (c.requestClose());
        EXPECT_TRUE (seams->alerts.empty());

        selectFile (writeImage (imageFor (0)));
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (gate->waitUntilHeldAt (1));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::writing; }));

        struct Case { const char* language; const char* title; const char* message; };
        const Case cases[] =
        {
            { "en", "Update running",
              "The firmware is being written to the device. Closing now could leave the device unusable. "
              "The window can be closed once the update has ended." },
            { "zh-CN", "\xe6\xad\xa3\xe5\x9c\xa8\xe5\x8d\x87\xe7\xba\xa7",
              "\xe6\xad\xa3\xe5\x9c\xa8\xe5\x90\x91\xe8\xae\xbe\xe5\xa4\x87\xe5\x86\x99\xe5\x85\xa5\xe5\x9b\xba\xe4\xbb\xb6\xe3\x80\x82"
              "\xe7\x8e\xb0\xe5\x9c\xa8\xe5\x85\xb3\xe9\x97\xad\xe5\x8f\xaf\xe8\x83\xbd\xe5\xaf\xbc\xe8\x87\xb4\xe8\xae\xbe\xe5\xa4\x87\xe6\x97\xa0\xe6\xb3\x95\xe4\xbd\xbf\xe7\x94\xa8\xe3\x80\x82"
              "\xe5\x8d\x87\xe7\xba\xa7\xe7\xbb\x93\xe6\x9d\x9f\xe5\x90\x8e\xe5\x8d\xb3\xe5\x8f\xaf\xe5\x85\xb3\xe9\x97\xad\xe7\xaa\x97\xe5\x8f\xa3\xe3\x80\x82" },
            { "zh-TW", "\xe6\xad\xa3\xe5\x9c\xa8\xe5\x8d\x87\xe7\xb4\x9a",
              "\xe6\xad\xa3\xe5\x9c\xa8\xe5\x90\x91\xe8\xa8\xad\xe5\x82\x99\xe5\xaf\xab\xe5\x85\xa5\xe9\x9f\x8c\xe9\xab\x94\xe3\x80\x82"
              "\xe7\x8f\xbe\xe5\x9c\xa8\xe9\x97\x9c\xe9\x96\x89\xe5\x8f\xaf\xe8\x83\xbd\xe5\xb0\x8e\xe8\x87\xb4\xe8\xa8\xad\xe5\x82\x99\xe7\x84\xa1\xe6\xb3\x95\xe4\xbd\xbf\xe7\x94\xa8\xe3\x80\x82"
              "\xe5\x8d\x87\xe7\xb4\x9a\xe7\xb5\x90\xe6\x9d\x9f\xe5\xbe\x8c\xe5\x8d\xb3\xe5\x8f\xaf\xe9\x97\x9c\xe9\x96\x89\xe8\xa6\x96\xe7\xaa\x97\xe3\x80\x82" },
        };

        for (const auto& k : cases)
        {
            settings->setLanguage (k.language);
            const auto before = seams->alerts.size();
            EXPECT_FALSE (c.requestClose()) << k.language;
            ASSERT_EQ (seams->alerts.size(), before + 1) << k.language;
            EXPECT_EQ (seams->alerts.back().icon, juce::MessageBoxIconType::WarningIcon);
            EXPECT_EQ (seams->alerts.back().title, juce::String (juce::CharPointer_UTF8 (k.title))) << k.language;
            EXPECT_EQ (seams->alerts.back().message, juce::String (juce::CharPointer_UTF8 (k.message))) << k.language;
        }

        // The refusal stops nothing: the device is written whole, and then the window may close.
        settings->setLanguage ("en");
        gate->openFully();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::finished; }, 20000));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getCanClose(); }));
        EXPECT_EQ (vhid::Bus::get().find (devicePath)->flash().size(), (size_t) 8 * blockSize);
        const auto alerts = seams->alerts.size();
        EXPECT_TRUE (c.requestClose());
        EXPECT_EQ (seams->alerts.size(), alerts);
    }

    TEST_F (MainContentComponentTest, CloseRequestsDuringATransferShowOneAlertAtATimeWithdrawnWhenItEnds)
    {
        plugDevice (true);
        auto& c = makeComponent();

        // Boxes as the real alert leaves them: modal, deleted once dismissed.
        std::vector<juce::Component::SafePointer<juce::Component>> boxes;
        seams->alertBox = [s = seams.get(), &boxes] (juce::MessageBoxIconType icon, const juce::String& title,
                                                     const juce::String& message) -> juce::Component*
                          {
                              s->alerts.push_back ({ icon, title, message });
                              auto* box = new juce::Component (title);
                              box->enterModalState (false, nullptr, true);
                              boxes.emplace_back (box);
                              return box;
                          };

        // Whether the window could close each time it was told that it may.
        std::vector<bool> closeAllowedCalls;
        c.onCloseAllowed = [&] { closeAllowedCalls.push_back (c.getCanClose()); };

        auto closeAlerts = [&]
        {
            return std::count_if (seams->alerts.begin(), seams->alerts.end(), [] (const Alert& a) { return a.title == "Update running"; });
        };

        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0)));
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (gate->waitUntilHeldAt (1));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::writing; }));

        // Requests while the alert is on screen add none; one dismissed lets the next show again.
        struct Step { bool dismissFirst; int requests; long alertsAfter; };
        const Step steps[] = { { false, 2, 1 }, { false, 1, 1 }, { true, 3, 2 } };

        for (const auto& step : steps)
        {
            if (step.dismissFirst)
            {
                ASSERT_NE (boxes.back().getComponent(), nullptr);
                boxes.back()->exitModalState (0);
                ASSERT_TRUE (runMessageLoopUntil ([&] { return boxes.back() == nullptr; }));
            }

            for (int i = 0; i < step.requests; ++i)
                EXPECT_FALSE (c.requestClose());

            EXPECT_EQ (closeAlerts(), step.alertsAfter);
        }

        ASSERT_EQ (boxes.size(), (size_t) 2);
        EXPECT_TRUE (boxes[1]->isCurrentlyModal());
        EXPECT_TRUE (closeAllowedCalls.empty());

        // The transfer's end withdraws the alert still shown, and the window may close.
        gate->openFully();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::finished; }, 20000));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return boxes[1] == nullptr; }));
        EXPECT_EQ (closeAllowedCalls, std::vector<bool> { true });
        EXPECT_TRUE (c.requestClose());
        EXPECT_EQ (closeAlerts(), 2);

        // The success alert's box is not the close request's: it stays until dismissed.
        runUntilPostedActionsHaveRun();
        ASSERT_EQ (seams->alerts.back().title, "Upgrade finished!");
        ASSERT_NE (boxes.back().getComponent(), nullptr);
        EXPECT_TRUE (boxes.back()->isCurrentlyModal());
        boxes.back()->exitModalState (0);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return boxes.back() == nullptr; }));
    }

    TEST_F (MainContentComponentTest, AFileHandedOverDuringATransferIsKeptSaidAndLoadedWhenItEnds)
    {
        plugDevice (true);
        auto& c = makeComponent();
        waitForFirstRefresh();

        const auto first = writeImage (imageFor (0), "first.bin");
        auto secondImage = imageFor (0);
        const auto secondPayload = payloadOf (3 * blockSize);
        secondImage.setVersionText ("3.0.0").setPayload (secondPayload);
        const auto second = writeImage (secondImage, "second.bin");
        const auto third = writeImage (imageFor (0), "third.bin");

        selectFile (first);
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (gate->waitUntilHeldAt (1));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::writing; }));

        // A drop is taken too; the last file handed over is the one kept.
        EXPECT_TRUE (c.isInterestedInFileDrag ({ third.getFullPathName() }));
        c.filesDropped ({ third.getFullPathName() }, 10, 10);
        EXPECT_EQ (Window::getPendingFile (c), third);
        EXPECT_TRUE (c.openFile (second));
        EXPECT_EQ (Window::getPendingFile (c), second);

        // Said at once; nothing of the running transfer changes.
        EXPECT_EQ (stepText(), "3. Updating, please wait.\nNext: second.bin is loaded when this update ends.");
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), first.getFullPathName());
        EXPECT_TRUE (Window::getInfoEditor (c).getText().contains ("2.0.1"));

        gate->openFully();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getFirmwareFile (c).getPath() == second.getFullPathName(); }, 20000));

        // The device holds the first image whole; the second is shown, and the note is gone.
        const auto flash = vhid::Bus::get().find (devicePath)->flash();
        EXPECT_EQ (juce::MemoryBlock (flash.data(), flash.size()), payloadOf (8 * blockSize));
        EXPECT_EQ (Window::getPendingFile (c), juce::File());
        EXPECT_TRUE (Window::getInfoEditor (c).getText().contains ("3.0.0")) << Window::getInfoEditor (c).getText();
        EXPECT_FALSE (stepText().contains ("second.bin")) << stepText();

        // The device holds the first image, not the second: the window is ready to write it,
        // and no success text stands beside it.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::readyToStart; }));
        EXPECT_EQ (stepText(), TRANS ("step3"));
        ASSERT_TRUE (Window::getStartUpdateButton (c).isEnabled());

        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::finished; }, 20000));
        const auto both = vhid::Bus::get().find (devicePath)->flash();
        auto expected = payloadOf (8 * blockSize);
        expected.append (secondPayload.getData(), secondPayload.getSize());
        EXPECT_EQ (juce::MemoryBlock (both.data(), both.size()), expected);
    }

    TEST_F (MainContentComponentTest, ALongPendingFileNameLosesItsMiddleSoThatTheNoteFitsOneLine)
    {
        plugDevice (true);
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0), "first.bin"));
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (gate->waitUntilHeldAt (1));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::writing; }));

        const auto longName = "vyn-p1-firmware-" + juce::String::repeatedString ("0123456789", 12) + "-release.bin";
        const auto ellipsis = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
        auto& label = Window::getStepLabel (c);

        // Its whole name while it fits; its start and end around an ellipsis otherwise, the
        // more of it the wider the window.
        struct Case { const char* name; int width; bool whole; };
        const Case cases[] = { { "short.bin", 350, true }, { nullptr, 350, false }, { nullptr, 700, false } };
        int keptBefore = 0;

        for (const auto& k : cases)
        {
            c.setSize (k.width, 350);
            const auto name = k.name != nullptr ? juce::String (k.name) : longName;
            ASSERT_TRUE (c.openFile (writeImage (imageFor (0), name)));

            const auto note = juce::StringArray::fromLines (stepText())[1];
            EXPECT_LE (label.getFont().getStringWidthFloat (note), (float) (label.getWidth() - label.getBorderSize().getLeftAndRight()))
                << note << " at " << k.width;
            const auto shown = note.fromFirstOccurrenceOf ("Next: ", false, false).upToLastOccurrenceOf (" is loaded", false, false);

            if (k.whole)
            {
                EXPECT_EQ (shown, name);
                continue;
            }

            const auto head = shown.upToFirstOccurrenceOf (ellipsis, false, false), tail = shown.fromFirstOccurrenceOf (ellipsis, false, false);
            EXPECT_TRUE (head.isNotEmpty() && tail.isNotEmpty() && name.startsWith (head) && name.endsWith (tail)) << shown;
            EXPECT_GT (shown.length(), keptBefore) << shown;
            EXPECT_LT (shown.length(), name.length()) << shown;
            keptBefore = shown.length();
        }

        gate->openFully();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getFirmwareFile (c).getPath().endsWith (longName); }, 20000));
    }

    TEST_F (MainContentComponentTest, DevicesAreListedInPlugOrder)
    {
        auto& c = makeComponent();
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
            return runMessageLoopUntil ([&] { return Window::getInfoEditor (c).getText() == expected; });
        };

        // One after another, whatever their names; one plugged in again comes last.
        plug ("-z", L"SN-Z");
        ASSERT_TRUE (listed ("")) << Window::getInfoEditor (c).getText();   // one device: no lines
        plug ("-m", L"SN-M");
        ASSERT_TRUE (listed ("SN-Z - waiting\nSN-M - waiting")) << Window::getInfoEditor (c).getText();
        plug ("-a", L"SN-A");
        ASSERT_TRUE (listed ("SN-Z - waiting\nSN-M - waiting\nSN-A - waiting")) << Window::getInfoEditor (c).getText();
        vhid::Bus::get().unplug (devicePath + std::string ("-z"));
        ASSERT_TRUE (listed ("SN-M - waiting\nSN-A - waiting")) << Window::getInfoEditor (c).getText();
        plug ("-z", L"SN-Z");
        ASSERT_TRUE (listed ("SN-M - waiting\nSN-A - waiting\nSN-Z - waiting")) << Window::getInfoEditor (c).getText();

        // Several that came at once follow in their nodes' order, as the kernel numbers them.
        plug ("-node10", L"SN-10");
        plug ("-node9", L"SN-9");
        ASSERT_TRUE (listed ("SN-M - waiting\nSN-A - waiting\nSN-Z - waiting\nSN-9 - waiting\nSN-10 - waiting"))
            << Window::getInfoEditor (c).getText();
    }

    //==============================================================================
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

    TEST_F (MainContentComponentTest, SeveralDevicesEachHaveALineThatFollowsTheirTransfers)
    {
        auto devices = plugSeveral (3, 1);
        auto& c = makeComponent();
        waitForFirstRefresh();
        EXPECT_EQ (Window::getInfoEditor (c).getText(), "SN-0 - waiting\nSN-1 - waiting\nSN-2 - waiting");

        constexpr int numBlocks = 40;
        selectFile (writeImage (imageFor (2, numBlocks * blockSize)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
        // The image's description, with its signature (none checked without trusted keys) below its version.
        const auto description = Window::getFirmwareFile (c).getDescription()
                                     .replaceFirstOccurrenceOf ("\n\n", "\nSignature: not checked (no trusted key is set up)\n\n");
        EXPECT_EQ (Window::getInfoEditor (c).getText(), "SN-0 - 1.0.3 - waiting\nSN-1 - 1.0.3 - waiting\nSN-2 - 1.0.3 - waiting\n\n" + description);

        // Live: a device's line shows its own percent while it is written.
        devices[2]->setWriteDelayMicroseconds (2000);
        bool sawWritingInTheMiddle = false;

        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&]
        {
            const auto text = Window::getInfoEditor (c).getText();
            const auto line = text.fromFirstOccurrenceOf ("SN-2 - 1.0.3 - writing ", false, false).upToFirstOccurrenceOf (" %", false, false);
            sawWritingInTheMiddle = sawWritingInTheMiddle || (line.isNotEmpty() && line.getIntValue() > 0 && line.getIntValue() < 100);
            return Window::getCurrentStep (c) == UpdateWorkflow::failed;
        }, 30000));
        EXPECT_TRUE (sawWritingInTheMiddle);

        // The failing device stops answering altogether, so a search after its failure finds
        // it without a version; its line keeps the failure either way.
        const auto afterBatch = Window::getInfoEditor (c).getText();
        const auto lines = juce::StringArray::fromLines (afterBatch);
        ASSERT_GE (lines.size(), 3);
        EXPECT_EQ (lines[0], "SN-0 - 1.0.3 - done");
        EXPECT_TRUE (lines[1] == "SN-1 - failed: write failed" || lines[1] == "SN-1 - 1.0.3 - failed: write failed") << lines[1];
        EXPECT_EQ (lines[2], "SN-2 - 1.0.3 - done");
        EXPECT_TRUE (afterBatch.endsWith ("\n\n" + description));

        // The failed device's line is red, at Start Update as at a station.
        EXPECT_EQ (Window::getInfoEditor (c).getFailureLines(), juce::Array<int> ({ 1 }));
        saveSnapshot ("device_lines_after_batch");

        // The engine's own search after the transfers finds the same devices: the lines stay.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getCanClose() && ! Window::isAskingDeviceVersion (c); }));
        c.refreshDevices();
        waitForVersionAnswer();
        EXPECT_EQ (Window::getInfoEditor (c).getText(), "SN-0 - 1.0.3 - done\nSN-1 - failed: write failed\nSN-2 - 1.0.3 - done\n\n" + description);

        // A refresh the user asks for keeps them, with the failed step and its red bar: which
        // device failed is not forgotten. The failed line is red.
        refreshAndWait();
        EXPECT_EQ (Window::getInfoEditor (c).getText(), "SN-0 - 1.0.3 - done\nSN-1 - failed: write failed\nSN-2 - 1.0.3 - done\n\n" + description);
        EXPECT_EQ (Window::getInfoEditor (c).getFailureLines(), juce::Array<int> ({ 1 }));
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::failed);
        EXPECT_EQ (stepText(), TRANS ("step4.err"));
        EXPECT_EQ (barText(), "-1");

        // A device gone takes its line with it, and the bar goes back to its start with the
        // outcome it showed; the others keep their lines.
        vhid::Bus::get().unplug (devices[0]->info.path);
        c.refreshDevices();
        waitForVersionAnswer();
        EXPECT_EQ (Window::getInfoEditor (c).getText(), "SN-1 - failed: write failed\nSN-2 - 1.0.3 - done\n\n" + description);
        EXPECT_EQ (barText(), "100");

        // One device: the description alone, as ever.
        vhid::Bus::get().unplug (devices[1]->info.path);
        c.refreshDevices();
        waitForVersionAnswer();
        EXPECT_EQ (Window::getInfoEditor (c).getText(), description);
    }

    TEST_F (MainContentComponentTest, DevicesArrivingAfterAnUpdateAreOfferedAndWrittenAndAnotherFileIsReadyForEveryDevice)
    {
        constexpr int numBlocks = 6;
        const auto payload = payloadOf (numBlocks * blockSize);
        Question q;
        auto& c = makeComponent();
        keepQuestions (c, q);
        waitForFirstRefresh();

        std::vector<std::shared_ptr<vhid::Device>> devices { plugNumbered (0) };
        ASSERT_TRUE (runMessageLoopUntil ([&] { return statusText().startsWith ("VYN - P-1"); }));
        selectFile (writeImage (imageFor (2, numBlocks * blockSize)));
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }, 20000));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::finished);
        EXPECT_EQ (stepText(), "4. Device successfully updated. You can close this software.");

        // Three more come one after another once it is over: the success text gives way, and
        // Start Update is offered for them.
        for (int k = 1; k <= 3; ++k)
        {
            devices.push_back (plugNumbered (k));
            ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getInfoEditor (c).getText().contains ("SN-" + juce::String (k) + " - 1.0.3 - waiting"); }))
                << Window::getInfoEditor (c).getText();
            EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
            EXPECT_EQ (stepText(), TRANS ("step3"));
            EXPECT_TRUE (Window::getStartUpdateButton (c).isEnabled());
        }

        EXPECT_TRUE (Window::getInfoEditor (c).getText().startsWith ("SN-0 - 1.0.3 - done\nSN-1 - 1.0.3 - waiting\n"))
            << Window::getInfoEditor (c).getText();
        saveSnapshot ("devices_arriving_after_an_update");

        // Start Update writes the three it has not written, asking nothing about the first.
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 2; }, 20000));
        EXPECT_EQ (q.answer, nullptr) << q.message;
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::finished);
        EXPECT_EQ (stepText(), "4. 3 of 3 devices updated. You can close this software.");

        for (const auto& d : devices)
            EXPECT_EQ (flashOf (d), payload) << d->info.path;      // the first, too, once only

        // Every device attached has been dealt with: a refresh leaves the result as it is.
        refreshAndWait();
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::finished);
        EXPECT_FALSE (Window::getStartUpdateButton (c).isEnabled());
        EXPECT_EQ (Window::getInfoEditor (c).getText().upToFirstOccurrenceOf ("\n\n", false, false),
                   "SN-0 - 1.0.3 - done\nSN-1 - 1.0.3 - done\nSN-2 - 1.0.3 - done\nSN-3 - 1.0.3 - done");

        // Another file: nothing of it has been written, so the window is ready for every device.
        auto other = imageFor (2, 2 * blockSize);
        const auto otherPayload = payloadOf (2 * blockSize);
        other.setVersionText ("7.7.7");
        selectFile (writeImage (other, "other.bin"));
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
        EXPECT_EQ (stepText(), TRANS ("step3"));
        EXPECT_TRUE (Window::getStartUpdateButton (c).isEnabled());
        EXPECT_TRUE (Window::getInfoEditor (c).getText().startsWith ("SN-0 - 1.0.3 - waiting\n")) << Window::getInfoEditor (c).getText();

        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 3; }, 20000));
        EXPECT_EQ (stepText(), "4. 4 of 4 devices updated. You can close this software.");

        for (const auto& d : devices)
        {
            auto both = payload;
            both.append (otherPayload.getData(), otherPayload.getSize());
            EXPECT_EQ (flashOf (d), both) << d->info.path;
        }
    }

    TEST_F (MainContentComponentTest, TheStationCountsEachDeviceOnceAsUpToDateRemovedOrWrittenAndItsLinesAgree)
    {
        constexpr int numBlocks = 20;
        const auto payload = payloadOf (numBlocks * blockSize);
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (2, numBlocks * blockSize)));
        Window::getLanguageButton (c).triggerClick();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->menusShown == 1; }));
        seams->menuCallback (MainContentComponent::stationItemId);

        auto infoText = [&] { return Window::getInfoEditor (c).getText(); };

        // Already on the image's version: up to date, and said so, not left waiting.
        auto current = plugNumbered (0, "2.0.1");
        ASSERT_TRUE (runMessageLoopUntil ([&] { return infoText().contains ("SN-0 - 2.0.1 - up to date"); }, 20000)) << infoText();
        EXPECT_TRUE (infoText().startsWith ("Updated: 0 - failed: 0 - up to date: 1\n")) << infoText();
        EXPECT_TRUE (current->flash().empty());

        // Pulled out while it is written: removed, not failed, and its line goes with it.
        auto pulled = plugNumbered (1, "1.0.3", [] (vhid::Device& d) { d.unplugAtWrite (9 * 5); });
        ASSERT_TRUE (runMessageLoopUntil ([&] { return infoText().contains ("removed: 1"); }, 20000)) << infoText();
        std::thread ([] { VynLibUSBManagerTestAccess::getInstanceWithoutCreating()->notifyListeners (juce::VynLibUSBManager::deviceLeft); }).join();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! infoText().contains ("SN-1"); }, 20000)) << infoText();
        EXPECT_TRUE (infoText().startsWith ("Updated: 0 - failed: 0 - up to date: 1 - removed: 1\n")) << infoText();

        // Plugged in again and written: counted once, as written.
        pulled = plugNumbered (1);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return infoText().contains ("SN-1 - 1.0.3 - done"); }, 20000)) << infoText();
        EXPECT_EQ (flashOf (pulled), payload);
        EXPECT_TRUE (infoText().startsWith ("Updated: 1 - failed: 0 - up to date: 1\nSN-0 - 2.0.1 - up to date\nSN-1 - 1.0.3 - done")) << infoText();
        EXPECT_TRUE (Window::getInfoEditor (c).getFailureLines().isEmpty());

        // One that refuses its reports: failed, in red, beside the others.
        auto bad = plugNumbered (2, "1.0.3", [] (vhid::Device& d) { d.failWritesFrom (9 * 3); });
        // It stops answering too, so a later search may find it without a version.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return infoText().contains ("failed: write failed"); }, 20000)) << infoText();
        EXPECT_TRUE (infoText().contains ("\nSN-2 - ")) << infoText();
        EXPECT_TRUE (infoText().startsWith ("Updated: 1 - failed: 1 - up to date: 1\n")) << infoText();
        EXPECT_EQ (Window::getInfoEditor (c).getFailureLines(), juce::Array<int> ({ 3 }));
        EXPECT_TRUE (seams->alerts.empty());
        saveSnapshot ("station_up_to_date_failed_and_replugged");
    }

    TEST_F (MainContentComponentTest, TheNotesTakeTheFocusAfterTheButtonsAndScrollWithTheKeyboard)
    {
        juce::StringArray notes;

        for (int i = 1; i <= 80; ++i)
            notes.add ("Line " + juce::String (i) + " of the release notes.");

        auto image = imageFor (0);
        image.setNotesText ("[en]" + notes.joinIntoString ("\n") + "[/en]");
        plugDevice();
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (image));

        // Tab goes Start Update, Select File, Refresh, the language, then the notes.
        const auto order = juce::KeyboardFocusTraverser().getAllComponents (&c);
        const std::vector<juce::Component*> expected { &Window::getStartUpdateButton (c), &Window::getSelectFileButton (c), &Window::getRefreshButton (c),
                                                       &Window::getLanguageButton (c), &Window::getInfoEditor (c) };
        EXPECT_EQ (order, expected);

        auto& notesBox = Window::getInfoEditor (c);
        EXPECT_EQ (notesBox.getViewTop(), 0);

        const juce::KeyPress down (juce::KeyPress::downKey), up (juce::KeyPress::upKey), pageDown (juce::KeyPress::pageDownKey),
                             pageUp (juce::KeyPress::pageUpKey), home (juce::KeyPress::homeKey), end (juce::KeyPress::endKey);

        EXPECT_TRUE (notesBox.keyPressed (down));
        const auto oneLine = notesBox.getViewTop();
        EXPECT_GT (oneLine, 0);

        EXPECT_TRUE (notesBox.keyPressed (pageDown));
        const auto afterPage = notesBox.getViewTop();
        EXPECT_GT (afterPage - oneLine, 5 * oneLine);   // a page is several lines

        EXPECT_TRUE (notesBox.keyPressed (end));
        const auto bottom = notesBox.getViewTop();
        EXPECT_GT (bottom, afterPage);
        EXPECT_TRUE (notesBox.keyPressed (down));
        EXPECT_EQ (notesBox.getViewTop(), bottom);      // nothing beyond the end

        EXPECT_TRUE (notesBox.keyPressed (pageUp));
        EXPECT_LT (notesBox.getViewTop(), bottom);
        EXPECT_TRUE (notesBox.keyPressed (up));
        EXPECT_TRUE (notesBox.keyPressed (home));
        EXPECT_EQ (notesBox.getViewTop(), 0);

        // Typing changes nothing in the notes.
        const auto text = notesBox.getText();
        notesBox.keyPressed (juce::KeyPress ('x', 0, 'x'));
        EXPECT_EQ (notesBox.getText(), text);
    }

    TEST_F (MainContentComponentTest, CtrlOAndF5DoWhatTheirButtonsDoWhileTheButtonsAreEnabled)
    {
        auto device = plugDevice();
        device->setWriteDelayMicroseconds (3000);
        auto& c = makeComponent();
        waitForFirstRefresh();

        const juce::KeyPress ctrlO ('o', juce::ModifierKeys::commandModifier, 0);
        const juce::KeyPress f5 (juce::KeyPress::F5Key);

        const auto calls = seams->fileChooserCalls;
        EXPECT_TRUE (c.keyPressed (ctrlO));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->fileChooserCalls == calls + 1; }));
        answerDialog (writeImage (imageFor (0, 40 * blockSize)));
        waitForVersionAnswer();
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);

        auto searches = vhid::Bus::get().enumerateCalls();
        EXPECT_TRUE (c.keyPressed (f5));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return vhid::Bus::get().enumerateCalls() > searches; }));
        waitForVersionAnswer();

        // Keys of no meaning here go on to the window.
        EXPECT_FALSE (c.keyPressed (juce::KeyPress ('x', 0, 'x')));

        // While flash is written the buttons are disabled, and their keys do nothing either.
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::writing; }));
        searches = vhid::Bus::get().enumerateCalls();
        EXPECT_TRUE (c.keyPressed (ctrlO));
        EXPECT_TRUE (c.keyPressed (f5));
        runMessageLoopFor (50);
        EXPECT_EQ (seams->fileChooserCalls, calls + 1);
        EXPECT_EQ (vhid::Bus::get().enumerateCalls(), searches);

        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::finished; }, 20000));
    }

    //==============================================================================
    /** Signed images in the window, with keys and signatures minisign makes now: the trusted
        keys are those of the user's folder and the system's (both below this test's HOME).
    */
    struct SignedImageWindowTest  : public MainContentComponentTest
    {
        void SetUp() override
        {
            MainContentComponentTest::SetUp();
            ASSERT_TRUE (userKeys.createDirectory() && systemKeys.createDirectory() && makerKeys.createDirectory());
            ASSERT_TRUE (systemKeys.isAChildOf (juce::File::getSpecialLocation (juce::File::userHomeDirectory)));
            alphaId = minisign.newKey ("alpha");
            betaId = minisign.newKey ("beta");
            strangerId = minisign.newKey ("stranger");
            ASSERT_TRUE (alphaId.isNotEmpty() && betaId.isNotEmpty() && strangerId.isNotEmpty());
        }

        void TearDown() override
        {
            MainContentComponentTest::TearDown();
            userKeys.deleteRecursively();
            systemKeys.deleteRecursively();
        }

        void trust (const juce::String& name, const juce::File& where)
        {
            ASSERT_TRUE (minisign.publicKey (name).copyFileTo (where.getChildFile (name + ".pub")));
        }

        juce::File image (const juce::String& name)     { return writeImage (imageFor (2), name + ".bin"); }

        /** A new window and a device: the window with this file chosen. */
        MainContentComponent& freshWindowWith (const juce::File& file, std::shared_ptr<vhid::Device>& device)
        {
            component.reset();
            runUntilPostedActionsHaveRun();
            vhid::Bus::get().reset();
            device = plugDevice();
            auto& c = makeComponent();
            waitForFirstRefresh();
            selectFile (file);
            return c;
        }

        /** Whether a new window with this file chosen writes it into a device on Start Update. */
        bool choosesAndWrites (const juce::File& file)
        {
            std::shared_ptr<vhid::Device> device;
            auto& c = freshWindowWith (file, device);

            if (Window::getCurrentStep (c) != UpdateWorkflow::readyToStart)
                return false;

            click (Window::getStartUpdateButton (c));
            const bool finished = runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::finished; }, 20000);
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

    TEST_F (SignedImageWindowTest, WithoutTrustedKeysAnUnsignedImageIsWrittenAndShownAsNotChecked)
    {
        EXPECT_TRUE (choosesAndWrites (image ("unsigned")));
        EXPECT_TRUE (Window::getInfoEditor (*component).getText().contains ("Signature: not checked (no trusted key is set up)"));
    }

    TEST_F (SignedImageWindowTest, AnImageATrustedKeySignedIsWrittenAndShowsItsSigner)
    {
        trust ("alpha", userKeys);
        const auto file = image ("signed");
        ASSERT_TRUE (minisign.sign ("alpha", file, "release 2.0.1 \x1b[2J"));
        EXPECT_TRUE (choosesAndWrites (file));

        // With the product and the version, the comment escaped.
        EXPECT_EQ (Window::getInfoEditor (*component).getText(),
                   "Product: P-1\nVersion: 2.0.1\nSigned by: " + alphaId + " (a trusted key) - release 2.0.1 \\x1b[2J\n\nFixes.");
    }

    TEST_F (SignedImageWindowTest, EveryOtherImageIsRefusedWhenChosenWithItsReasonAndNothingIsWritten)
    {
        trust ("alpha", userKeys);
        auto& c = makeComponent();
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
            EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::signatureRefused) << k.key;
            EXPECT_EQ (stepText(), TRANS (k.key).replace ("%s", strangerId)) << k.key;
            EXPECT_TRUE (Window::getInfoEditor (c).getText().contains ("Signature: refused")) << k.key;
            expectButtons (false, true);

            // Start Update stays off, whatever is clicked or plugged.
            c.buttonClicked (&Window::getStartUpdateButton (c));
            refreshAndWait();
            EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::signatureRefused) << k.key;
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

    TEST_F (SignedImageWindowTest, TwoTrustedKeysBothWriteAndARemovedKeyFileRevokesItsKey)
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
        ASSERT_EQ (Window::getCurrentStep (*component), UpdateWorkflow::readyToStart);
        ASSERT_TRUE (userKeys.getChildFile ("alpha.pub").deleteFile());
        const auto alertsBefore = seams->alerts.size();
        click (Window::getStartUpdateButton (*component));

        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() > alertsBefore; }));
        EXPECT_EQ (seams->alerts.back().message, TRANS ("step.err.alert.unknownSigner").replace ("%s", alphaId));
        EXPECT_TRUE (seams->alerts.back().message.contains (alphaId));
        EXPECT_EQ (Window::getCurrentStep (*component), UpdateWorkflow::failed);
        expectNoFirmwareReport (*device);
    }
}
