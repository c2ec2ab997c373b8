/*
 * Drives the updater's main window through user scenarios on simulated HID devices and checks its
 * texts, colours, saved settings and the bytes that reach the devices. A window test begins with
 * makeComponent(), which replaces the window's display steps: alerts, file dialogs and menus are
 * recorded in a shared Seams object, and the test plays the user by calling the stored answers.
 * Window reads controls and workflow state from outside. Clicks, searches and transfer events
 * arrive through the message loop or from other threads, so a test triggers something, runs the
 * loop until a condition holds, and then checks. Devices plugged with plugDevice (true) stop at a
 * gate before a given block, which lets a test look at the window in the middle of a write.
 */
#include "ui/MainContentComponent.h"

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
#include "WindowTestBase.h"
#include "FindChildWithId.h"
#include "TestHelpers.h"
#include "UpdateSessionTestAccess.h"
#include "VirtualHidBus.h"
#include "VynLibUSBManagerTestAccess.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <thread>
#include <utility>

using Events = HID_Write_Thread::Events;

using testing_helpers::FirmwareImageBuilder;
using namespace testing_helpers::window;
using testing_helpers::runMessageLoopFor;
using testing_helpers::runMessageLoopUntil;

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
        // The file handed over while a transfer runs, held back until that transfer has ended.
        static const juce::File& getPendingFile (const Content& c)            { return c.getWorkflow().getPendingFile(); }
        static bool isFileDialogOpen (const Content& c)                       { return c.getWorkflow().isChoosingFile(); }
        static bool isStationOn (const Content& c)                            { return c.getWorkflow().isStationOn(); }
        static const StationTally& getStationTally (const Content& c)         { return c.getWorkflow().getStationTally(); }
        // Takes a non-const component, unlike the plain readers around it, because one test goes
        // through the session to its write thread and sends events from there.
        static UpdateSession& getSession (Content& c)                         { return c.getWorkflow().getSession(); }
        static const FirmwareFile& getFirmwareFile (const Content& c)         { return c.getWorkflow().getSession().getImage(); }
        static bool isAskingDeviceVersion (const Content& c)                  { return c.getWorkflow().getSession().isAskingDeviceVersion(); }
        // The workflow itself is the session's listener, so a test can hand it progress and end
        // events directly, without a device or a running transfer.
        static UpdateSession::Listener& engineListener (Content& c)           { return c.getWorkflow(); }
        static void closeFileDialog (Content& c)                              { c.closeFileDialog(); }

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
            // JUCE does not take ownership of the default look, so the object stays in this class
            // until TearDown() has withdrawn it.
            juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());
            DefaultTypeface::installOn (*lookAndFeel);
        }

        void TearDown() override
        {
            // The order matters: the default must be withdrawn while the object still exists, or
            // JUCE would be left referring to a deleted look.
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
            lookAndFeel.reset();
        }

    private:
        std::unique_ptr<ApplicationLookAndFeel> lookAndFeel;
    };

    // GoogleTest owns and deletes the environment. The pointer exists just so that the
    // registration runs during static initialisation, before the tests start, which is why it may
    // stay unused.
    [[maybe_unused]] auto* const applicationLook = ::testing::AddGlobalTestEnvironment (new ApplicationLook());

    //==============================================================================
    const juce::Colour barFill  { 0xff20b5b4 };
    // The part of the bar that progress has not reached. At 0 % both ends of the bar have this
    // colour, at 100 % neither has.
    const juce::Colour barTrack { 0xfff0f0f0 };
    // Covers the whole width after a failed update, whatever had been written until then: the
    // failure test finds it at 10 % and at 95 %.
    const juce::Colour barFail  { 0xfffc5252 };

    //==============================================================================
    struct Alert
    {
        // The field order counts, as alerts are recorded by brace initialisation in the order
        // icon, title, message.
        juce::MessageBoxIconType icon;
        juce::String title, message;
    };

    // A copy of one popup menu entry. The menu reaches the showMenu step by reference and need not
    // live past that call, so what the tests look at later is copied out.
    struct MenuItem
    {
        // The value the menu's callback is given when this entry is chosen. The languages have 1
        // to 3; the entry without text between them and the station's switch has 0, the same value
        // that a dismissed menu reports.
        int id;
        juce::String text;
        bool enabled, ticked;
    };

    /** What the replaceable steps of the component saw; shared so that it outlives it. */
    struct Seams
    {
        // In order of arrival. Many tests wait for the size to become 1 as the sign that an update
        // has ended.
        std::vector<Alert> alerts;
        juce::File nextFile;
        // Tests compare this with a value taken earlier rather than with a fixed number, since
        // selectFile() may run several times in one test.
        int fileChooserCalls = 0;
        // An empty File when no folder is remembered; the dialog then picks its own starting
        // place.
        juce::File dialogStartFolder;
        std::function<void (const juce::File&)> dialogAnswer;   // set while the dialog is open
        int menusShown = 0;
        std::vector<MenuItem> menuItems;
        // Compared by address and not dereferenced.
        juce::Component* menuTarget = nullptr;
        // Takes an item's id, or 0 for a dismissal. Calling it does not clear it, so a test can
        // choose from the same menu twice, as the station test does to switch on and off.
        std::function<void (int)> menuCallback;
        float menuFontHeight = 0.0f;

        // What a test puts in place of the usual stand-ins, after the component was made.
        MainContentComponent::AlertFunction alertBox;         // shows boxes of its own
        // Runs after the alert has been recorded, so it can look at the whole list. It is not
        // called when alertBox is set, because that replaces the recording as well.
        std::function<void (const Alert&)> onAlert;           // looks at each alert as it comes
    };

    //==============================================================================
    class MainContentComponentTest  : public WindowTestBase
    {
    protected:
        void closeWindow() override          { component.reset(); }

        MainContentComponent& makeComponent()
        {
            // The recording steps hold this shared pointer by value instead of going through the
            // fixture. A callback that comes late still has an object to write to, and it cannot
            // write into the fresh Seams that a later case of the same test has put in place.
            auto s = seams;
            MainContentComponent::DisplaySteps steps;

            // Alerts are only looked at: no box to follow, unless a test shows boxes of its own.
            steps.showAlert = [s] (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message) -> juce::Component*
                              {
                                  // A test's own box function takes over completely, so it has to
                                  // add the alert to the list itself if the list is to be checked.
                                  if (s->alertBox != nullptr)
                                      return s->alertBox (icon, title, message);

                                  s->alerts.push_back ({ icon, title, message });

                                  // The reference points into the vector and is good until the
                                  // next alert is added.
                                  if (s->onAlert != nullptr)
                                      s->onAlert (s->alerts.back());

                                  return nullptr;
                              };
            steps.chooseFile = [s] (const juce::File& startFolder, std::function<void (const juce::File&)> onChosen)
                               {
                                   ++s->fileChooserCalls;
                                   s->dialogStartFolder = startFolder;
                                   // Kept instead of called, so the dialog stays open from the
                                   // workflow's point of view until answerDialog() passes a file
                                   // on.
                                   s->dialogAnswer = std::move (onChosen);
                                   // No dialog object is made. The workflow still counts the
                                   // dialog as open, as openDialog() checks, because that state
                                   // ends with the answer and not with the object.
                                   return std::unique_ptr<FirmwareFileDialog>();
                               };
            steps.showMenu = [s] (juce::PopupMenu& menu, const juce::PopupMenu::Options& options, std::function<void (int)> callback)
                             {
                                 ++s->menusShown;
                                 // Emptied first so that the list describes the latest menu alone.
                                 // Without this a second menu would give 10 items instead of 5.
                                 s->menuItems.clear();

                                 for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
                                 {
                                     auto& item = it.getItem();
                                     s->menuItems.push_back ({ item.itemID, item.text, item.isEnabled, item.isTicked });
                                 }

                                 // The window's language menu is its own kind of menu.
                                 s->menuFontHeight = static_cast<juce::CustomMenu&> (menu).getLookAndFeelLocal().fontHeight;
                                 s->menuTarget = options.getTargetComponent();
                                 // The menu counts as unanswered until a test calls this with an
                                 // item's id.
                                 s->menuCallback = std::move (callback);
                             };
            // Questions are left unanswered: what they ask is the workflow's test.
            steps.askQuestion = [] (const juce::String&, const juce::String&, const juce::String&,
                                    const juce::String&, std::function<void (bool)>) {};

            component = std::make_unique<MainContentComponent> (*settings, std::move (steps));
            return *component;
        }

        /** Chooses the file through the Select File button, as a user would. */
        void selectFile (const juce::File& file)
        {
            seams->nextFile = file;
            // Taken before the click because triggerClick() only posts a message: the dialog opens
            // once the loop below runs, and dialogs opened earlier in the test are already in the
            // count.
            const auto calls = seams->fileChooserCalls;
            Window::getSelectFileButton (*component).triggerClick();
            ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->fileChooserCalls > calls; }));
            // An empty File stands for a cancelled dialog.
            answerDialog (file);
            // The file is loaded within the answer, but with a device plugged in the step is
            // settled when the device has told its version. Waiting here lets callers check the
            // current step straight away.
            waitForVersionAnswer();
        }

        /** The device's version is asked on a thread of its own; the step follows its answer. */
        void waitForVersionAnswer()
        {
            // A failed ASSERT leaves this helper alone, not the test that called it: the failure
            // is recorded and the test carries on with its next line.
            ASSERT_TRUE (runMessageLoopUntil ([&] { return ! Window::isAskingDeviceVersion (*component); }));
        }

        /** Clicks Select File and waits for the dialog to open. */
        void openDialog()
        {
            const auto calls = seams->fileChooserCalls;
            Window::getSelectFileButton (*component).triggerClick();
            ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->fileChooserCalls > calls; }));
            // On return the dialog is still unanswered, and the caller has to answer or close it.
            // This is the difference from selectFile().
            ASSERT_TRUE (Window::isFileDialogOpen (*component));
        }

        /** The open dialog answers, as the user's choice (or cancel) would. */
        void answerDialog (const juce::File& file)
        {
            ASSERT_NE (seams->dialogAnswer, nullptr);
            // Emptied before the call, so that a dialog opened from within the answer can store
            // its own callback without losing it afterwards. It also makes a second answer to the
            // same dialog fail at the check above.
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
            // The marker takes the place of the button's own onClick for this one click. The
            // window's reaction is not lost, since it listens through buttonClicked(), which has
            // run by the time the marker is set.
            auto previous = std::exchange (button.onClick, [&handled] { handled = true; });
            button.triggerClick();
            // An EXPECT and not an ASSERT: after a timeout the line below must still run, or the
            // button would keep a lambda that refers to a local variable which no longer exists.
            EXPECT_TRUE (runMessageLoopUntil ([&] { return handled; }));
            button.onClick = std::move (previous);
        }

        /** Waits for the first device search that the constructor posts. */
        void waitForFirstRefresh()
        {
            // The status text is empty after construction, and the first search fills it either
            // with a device or with "(No device found)". Any text therefore means that the search
            // is over.
            ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getDeviceStatusLabel (*component).getText().isNotEmpty(); }));
        }

        juce::String stepText() const           { return Window::getStepLabel (*component).getText(); }
        juce::String statusText() const         { return Window::getDeviceStatusLabel (*component).getText(); }
        juce::String barText() const            { return Window::getProgressBarLabel (*component).getText(); }

        // Start Update has a state of its own, while the other three buttons are expected to be
        // enabled and disabled together. With no device found, for example, the call is
        // expectButtons (false, true).
        void expectButtons (bool start, bool others)
        {
            EXPECT_EQ (Window::getStartUpdateButton (*component).isEnabled(), start);
            EXPECT_EQ (Window::getSelectFileButton (*component).isEnabled(), others);
            EXPECT_EQ (Window::getRefreshButton (*component).isEnabled(), others);
            EXPECT_EQ (Window::getLanguageButton (*component).isEnabled(), others);
        }

        // Drawn at scale 1 and cut to the component's bounds, so a pixel's position in the image
        // equals its position in the window. barColourAt() relies on this.
        juce::Image snapshot()
        {
            return component->createComponentSnapshot (component->getLocalBounds(), true, 1.0f);
        }

        // The pictures are for people to look at and are not compared with anything; this fails
        // when the file cannot be written.
        void saveSnapshot (const juce::String& name)
        {
            auto file = testing_helpers::artefactFolder().getChildFile ("main_content_" + name + ".png");
            // A FileOutputStream continues at the end of an existing file, so a picture from an
            // earlier run has to go first.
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
            // In the 350 wide window the bar starts at x = -1 and is 352 wide, so 0.5 reads x = -1
            // + 176 = 175 and 0.99 reads x = -1 + 348 = 347. Fractions of exactly 0 and 1 would
            // fall outside the image, which is why the tests stay between them.
            return image.getPixelAt (bar.getX() + (int) ((float) bar.getWidth() * fraction), bar.getCentreY());
        }

        // Declared before the component, so it is destroyed after it. The steps inside the
        // component hold their own share as well.
        std::shared_ptr<Seams> seams = std::make_shared<Seams>();
        std::unique_ptr<MainContentComponent> component;
    };

    //==============================================================================
    TEST_F (MainContentComponentTest, StartsAtStepOneThenReportsNoDeviceAfterTheFirstSearch)
    {
        auto& c = makeComponent();

        // Before the message loop runs: the state right after construction.
        EXPECT_EQ (stepText(), "1. Click the 'Select file' button to select a firmware file.");
        // The label's text is the bar's value, and the bar is drawn from it. A fresh window starts
        // with a full bar, hence the filled colour near its right end.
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

        // Looks for the shared manager without creating one, so that the check itself cannot bring
        // it into being. The same call must give null once the window is gone.
        auto* manager = VynLibUSBManagerTestAccess::getInstanceWithoutCreating();
        ASSERT_NE (manager, nullptr);
        EXPECT_EQ (VynLibUSBManagerTestAccess::getNumListeners (*manager), 1);
        auto filters = VynLibUSBManagerTestAccess::getFilters (*manager);
        ASSERT_EQ (filters.size(), 2);
        EXPECT_EQ (filters[0].vendorId, 0x9527);  EXPECT_EQ (filters[0].productId, 0xC157);
        EXPECT_EQ (filters[1].vendorId, 0x0483);  EXPECT_EQ (filters[1].productId, 0x5550);

        // With no device plugged in, the window goes on to ask for one although no file has been
        // chosen yet.
        waitForFirstRefresh();
        EXPECT_EQ (statusText(), "(No device found)");
        EXPECT_EQ (stepText(), "2. Turn the device to DFU mode and connect to the computer.\nEnsure the firmware is match the device.");
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);
        expectButtons (false, true);

        // JUCE drops clicks on a disabled button, so the handler is called as a click would.
        c.buttonClicked (&Window::getStartUpdateButton (c));
        EXPECT_FALSE (Window::getSession (c).isTransferRunning());

        // Destroying the window has to take the USB manager with it and leave system sleep
        // allowed.
        component.reset();
        EXPECT_EQ (VynLibUSBManagerTestAccess::getInstanceWithoutCreating(), nullptr);
        EXPECT_TRUE (juce::isSystemSleepAllowed());
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, ACancelledDialogChangesNothingAfterAGoodOrARejectedFile)
    {
        auto& c = makeComponent();
        waitForFirstRefresh();

        const auto goodFile = writeImage (imageFor (0));
        selectFile (goodFile);
        // Kept to compare with the text after the cancel, which must neither clear the description
        // nor write a different one.
        const auto goodDescription = Window::getInfoEditor (c).getText();

        // The chosen image stays loaded and valid.
        selectFile (juce::File());
        // No device is plugged in during this test, so a good file leaves the window waiting for
        // one.
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);
        EXPECT_EQ (stepText(), TRANS ("step2"));
        EXPECT_TRUE (Window::getFirmwareFile (c).isValid());
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), goodFile.getFullPathName());
        EXPECT_EQ (Window::getInfoEditor (c).getText(), goodDescription);

        // The refusal stays.
        selectFile (writeImage (imageFor (0).setMagic ("VYN DFX")));
        // The cancel must not bring back the step of the good image chosen earlier: the window
        // keeps talking about the last file it was given.
        selectFile (juce::File());
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::notFirmware);
        EXPECT_EQ (stepText(), "1. The file you had selected is not a firmware file.");
    }

    //==============================================================================
    class MainContentComponentWholeUpdateTest  : public MainContentComponentTest,
                             public ::testing::WithParamInterface<const char*> {};

    // Runs one update block by block in each language, with the write thread stopped before each
    // block so that the bar can be compared with an exact value. Pictures are saved before the
    // start, halfway and at the end.
    TEST_P (MainContentComponentWholeUpdateTest, DrawsEachStepOfTheUpdate)
    {
        const juce::String language = GetParam();
        settings->setLanguage (language);

        constexpr int numBlocks = 8;
        // Plugged in before the window is made, so the window's first search finds it and the
        // update can start without a refresh.
        plugDevice (true);
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0, numBlocks * blockSize)));
        saveSnapshot (language + "_step3");

        click (Window::getStartUpdateButton (c));

        for (int block = 1; block <= numBlocks; ++block)
        {
            // While the thread stands at this block, the blocks before it are the ones written.
            // Without the gate the bar could have moved on before it was looked at.
            ASSERT_TRUE (gate->waitUntilHeldAt (block));

            // The previous block's progress reaches the bar.
            const auto expected = percentText ((block - 1) * 100.0 / numBlocks);
            ASSERT_TRUE (runMessageLoopUntil ([&] { return barText() == expected; })) << barText() << " at block " << block;

            // Nothing is written yet, so even the middle of the bar is empty. The bar was full
            // before the start, which makes this show that it was set back.
            if (block == 1)
            {
                EXPECT_EQ (barColourAt (0.5f), barTrack);
            }

            // Block 5 of 8: four blocks are done, (5 - 1) * 100 / 8 = 50 %, so a quarter of the
            // way along is filled and three quarters is not.
            if (block == numBlocks / 2 + 1)
            {
                EXPECT_EQ (barColourAt (0.25f), barFill);
                EXPECT_EQ (barColourAt (0.75f), barTrack);
                saveSnapshot (language + "_writing");
            }

            // Lets the thread write this block and run on to the next stop, for which the next
            // pass waits.
            gate->release();
        }

        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }));
        EXPECT_EQ (seams->alerts[0].icon, juce::MessageBoxIconType::InfoIcon);
        saveSnapshot (language + "_finished");
    }

    // GoogleTest allows letters, digits and underscores in these names, so the hyphen is dropped:
    // "zh-CN" becomes "zhCN".
    INSTANTIATE_TEST_SUITE_P (Languages, MainContentComponentWholeUpdateTest, ::testing::Values ("en", "zh-CN"),
                              [] (const auto& p) { return juce::String (p.param).removeCharacters ("-").toStdString(); });

    //==============================================================================
    TEST_F (MainContentComponentTest, AFailedUpdateHasAWarningAndARedBarDrawnAgainInAnotherLanguage)
    {
        auto device = plugDevice();
        // The very first write is refused, so the update fails before anything has been written.
        device->failWritesFrom (0);
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0)));

        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::failed; }));

        ASSERT_EQ (seams->alerts.size(), 1u);
        EXPECT_EQ (seams->alerts[0].icon, juce::MessageBoxIconType::WarningIcon);
        // Two points near the ends show that failure colours the whole bar and not just the part
        // that had been reached.
        EXPECT_EQ (barColourAt (0.1f), barFail);
        EXPECT_EQ (barColourAt (0.95f), barFail);

        // Puts a wrong value into the bar before the language changes. The bar reads "-1" after a
        // failure anyway, so without this the last check would pass even if the language change
        // left the bar alone.
        Window::getProgressBarLabel (c).setText ("50", juce::dontSendNotification);
        c.onLanguageChosen (1);
        EXPECT_EQ (barText(), "-1");
    }

    //==============================================================================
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

        // The points lie close to the edge of the filled part: 85 of 200 is 42.5 %, so 40 % must
        // be filled and 45 % must not. The other two rows check both ends at 0 % and at 100 %.
        const Case cases[] =
        {
            { 85,  200, "42.5 %",  0.40f, barFill,  0.45f, barTrack },
            { 0,   200, "0.0 %",   0.01f, barTrack, 0.99f, barTrack },
            { 200, 200, "100.0 %", 0.01f, barFill,  0.99f, barFill  },
        };

        for (auto& k : cases)
        {
            SCOPED_TRACE (k.text);
            // Handed straight to the workflow, which sets the bar within the call. No message loop
            // is needed before the checks.
            Window::engineListener (c).transferProgress ({}, k.written, k.total);
            EXPECT_EQ (barText(), k.text);
            EXPECT_EQ (barColourAt (k.firstAt), k.firstColour);
            EXPECT_EQ (barColourAt (k.secondAt), k.secondColour);
        }

        // Progress moves the bar and nothing else: the step is still the one reached by the search
        // that found no device.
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

        // Calls the handler instead of click(), because click() runs the message loop. The loop
        // could deliver the thread's first event, which disables the buttons, and the gap this
        // test is about would be over.
        c.buttonClicked (&Window::getStartUpdateButton (c));
        ASSERT_TRUE (Window::getSession (c).isTransferRunning());
        ASSERT_TRUE (gate->waitUntilHeldAt (1));
        // Makes sure that the test is inside the gap: the thread is already at its first block,
        // but the window has not heard from it. With the button disabled the checks below would
        // prove nothing.
        ASSERT_TRUE (Window::getSelectFileButton (c).isEnabled());

        seams->nextFile = writeImage (imageFor (0));
        const auto chooserCalls = seams->fileChooserCalls;
        // The handler has to refuse by itself here, since the button's enabled state does not hold
        // the click back yet.
        c.buttonClicked (&Window::getSelectFileButton (c));
        EXPECT_EQ (seams->fileChooserCalls, chooserCalls);
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), file.getFullPathName());

        // The new language is saved at once, but the description of the image stays in the old one
        // while the transfer runs.
        c.onLanguageChosen (2);
        EXPECT_EQ (settings->getLanguageCode(), "zh-CN");
        EXPECT_EQ (Window::getInfoEditor (c).getText(), description);

        gate->openFully();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }));
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::finished);
        // The bytes in the device's flash are the final proof. Had the other file or the language
        // change touched the image, they would differ from the payload computed at the start.
        EXPECT_EQ (device->flash(), vhid::Bytes ((const uint8_t*) payload.getData(),
                                                 (const uint8_t*) payload.getData() + payload.getSize()));
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, LanguageMenuRelabelsEverything)
    {
        // Not English, so that a dismissal taken for the first item would show.
        settings->setLanguage ("zh-CN");
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::connectDevice);

        Window::getLanguageButton (c).triggerClick();
        // The menu opens when the posted click is handled, so its items can be read from here on.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->menusShown == 1; }));

        // The languages, then the station's switch, off.
        ASSERT_EQ (seams->menuItems.size(), 5u);
        // The Chinese texts are given as UTF-8 bytes through CharPointer_UTF8, because a
        // juce::String made from a plain char pointer expects ASCII. The loop below compares ids
        // and texts with this table and works out the expected tick from the id.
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
        // There is no condition to wait for when nothing is supposed to happen, so the loop runs
        // for a short while to give anything posted by the dismissal its turn.
        runMessageLoopFor (20);
        EXPECT_EQ (settings->getLanguageCode(), "zh-CN");
        EXPECT_EQ (before, std::make_tuple (stepText(), statusText(), Window::getInfoEditor (c).getText(),
                                            Window::getLanguageButton (c).getButtonText(), settings->getLanguageCode()));
        EXPECT_TRUE (seams->alerts.empty());

        // The third item: Traditional Chinese.
        seams->menuCallback (3);
        EXPECT_EQ (settings->getLanguageCode(), "zh-TW");
        // A second settings object on the file sees the choice too, so it was saved when the
        // language was chosen and is not just held in memory.
        EXPECT_EQ (LanguageSettings ("VYN/USB_HID_Updater", "config.cfg").getLanguageCode(), "zh-TW");

        EXPECT_EQ (Window::getLanguageButton (c).getButtonText(), juce::String (juce::CharPointer_UTF8 ("\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87")));
        EXPECT_EQ (Window::getSelectFileButton (c).getButtonText(), juce::String (juce::CharPointer_UTF8 ("\xe9\x81\xb8\xe6\x93\x87\xe6\x96\x87\xe4\xbb\xb6...")));
        EXPECT_EQ (Window::getStartUpdateButton (c).getButtonText(), juce::String (juce::CharPointer_UTF8 ("\xe9\x96\x8b\xe5\xa7\x8b\xe5\x8d\x87\xe7\xb4\x9a")));
        EXPECT_EQ (Window::getRefreshButton (c).getButtonText(), juce::String (juce::CharPointer_UTF8 ("\xe5\x88\xb7\xe6\x96\xb0")));
        EXPECT_EQ (statusText(), juce::String (juce::CharPointer_UTF8 ("(\xe6\xb2\x92\xe6\x9c\x89\xe6\x89\xbe\xe5\x88\xb0\xe8\xa8\xad\xe5\x82\x99)")));
        // TRANS looks the key up in the language now in force and returns the key itself when
        // there is no translation. The literal beginning checked on the next line shows that the
        // text really is in the new language.
        EXPECT_EQ (stepText(), TRANS ("step2"));
        EXPECT_TRUE (stepText().startsWith (juce::CharPointer_UTF8 ("2.\xe4\xbd\xbf\xe8\xa8\xad\xe5\x82\x99")));
        // The description is written anew for the loaded image. The literal is split before
        // "2.0.1" because a hex escape takes in every hex digit that follows it, so the 2 would
        // become part of the last escaped byte.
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

        // The tick has moved from item 2 to item 3, and no other entry has one.
        for (const auto& item : seams->menuItems)
            EXPECT_EQ (item.ticked, item.id == 3) << item.id;
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, LayoutFollowsTheSize)
    {
        auto& c = makeComponent();

        // Rectangles are x, y, width, height, for the window's initial 350 by 350 and for 500 by
        // 420.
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

        // Grows the window by 150 in width and 70 in height. The info box takes up both, from 268
        // by 218 to 418 by 288, while the buttons keep their size and move. The step label then
        // ends at y = 368 and the lower buttons begin at 374, which leaves the row at 371, read at
        // the end, free of controls.
        c.setSize (500, 420);

        for (auto& e : table)
            EXPECT_EQ (e.control->getBounds(), e.at500x420) << e.control->getName();

        // The info box's text never runs under the buttons beside it.
        for (auto* button : { &Window::getRefreshButton (c), &Window::getLanguageButton (c) })
            EXPECT_FALSE (Window::getInfoEditor (c).getBounds().intersects (button->getBounds()));

        // Creation order is z-order; every control is visible.
        ASSERT_EQ (c.getNumChildComponents(), 9);
        // JUCE paints children in this order, so a control that comes later lies on top of an
        // earlier one where they overlap.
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
        // The first field is the number of write calls to wait for before the window is closed,
        // the second the time each write takes, and the third how long a blocked write hangs, with
        // 0 for none.
        struct Case { int writesBeforeClosing, writeDelayUs, blockedWriteMs; };
        // The first case closes right after the click; the second after 3 reports at 300 ms each;
        // the third once the fourth write call has been made, and that call is set to block for 3
        // seconds.
        const Case cases[] = { { 0, 1000, 0 }, { 3, 300 * 1000, 0 }, { 4, 1000, 3000 } };

        for (auto& k : cases)
        {
            const auto writes = k.writesBeforeClosing, writeDelayUs = k.writeDelayUs;
            SCOPED_TRACE ("closed after " + std::to_string (writes) + " reports");
            // Each case begins with an empty bus, so the counts of calls and openings below belong
            // to this case's device alone.
            vhid::Bus::get().reset();
            // A fresh record, so that an alert from an earlier case cannot be counted here. The
            // previous window is gone by now.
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

            // Called directly so that the message loop does not run between the start and the
            // destruction in the case with 0 writes, where the window has to go before it has
            // heard from the thread.
            c.buttonClicked (&Window::getStartUpdateButton (c));
            ASSERT_TRUE (Window::getSession (c).isTransferRunning());

            if (writes > 0)
            {
                // The slow device needs far longer than the other waits allow for, hence the
                // larger limit.
                ASSERT_TRUE (runMessageLoopUntil ([&] { return device->writeCalls() >= writes; }, 30000));
            }

            // The step under test: the destructor has to bring the running write thread to an end
            // and close the device before it returns, as the checks right after it do not wait for
            // anything.
            component.reset();

            EXPECT_FALSE (device->isOpen());
            // Every opening was matched by a closing, so no handle to the device was left behind.
            EXPECT_EQ (device->openCount(), device->closeCount());
            // Far fewer writes than 200 * 9 = 1800 show that the transfer was cut short and that
            // the destructor did not wait for its whole length.
            EXPECT_LT (device->writeCalls(), numBlocks * 9);
            // The stop falls between reports: the device has not received a broken one.
            EXPECT_EQ (device->flashModel().malformedReports, 0);
            EXPECT_TRUE (juce::isSystemSleepAllowed());

            // Whatever was posted before the destruction has had its turn.
            runUntilPostedActionsHaveRun();
            EXPECT_TRUE (seams->alerts.empty());
        }
    }

    TEST_F (MainContentComponentTest, DestroyedComponentRunsNoPostedAction)
    {
        plugDevice();
        auto& c = makeComponent();   // posts its first search
        selectFile (writeImage (imageFor (0)));
        ASSERT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);

        const float value = 55.0f;
        // The events are sent from another thread, as they are during a real transfer, so they
        // have to be passed on to the message thread and are still on their way when the window is
        // destroyed.
        std::thread writeThread ([&]
        {
            auto& thread = UpdateSessionTestAccess::writeThread (Window::getSession (c));
            thread.sendEvent (Events::fail);
            thread.sendEvent (Events::progress, &value, (int) sizeof (float));
            thread.sendEvent (Events::finish);
        });
        // Joined before the window goes, because the thread works on an object inside the window's
        // session. Its local value also has to outlive the sending.
        writeThread.join();

        sayDeviceChange (0);

        c.buttonClicked (&Window::getRefreshButton (c));
        Window::engineListener (c).transferEnded ({}, HID_Write_Thread::Failure::none);    // posts the success action
        Window::getLanguageButton (c).triggerClick();

        // Events, a search, the success action and a click on the language button have been set
        // off by now. Anything that still ran after the destruction would raise this count, add an
        // alert or show a menu.
        const auto searches = vhid::Bus::get().enumerateCalls();
        component.reset();

        // A fixed time, since the expected result is that nothing happens.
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
        // Both counts are taken with the dialog open, so the opening itself is not mistaken for a
        // reaction to the clicks below.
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
        // Unlike during a write, the buttons stay enabled. It is their handlers that hold back
        // while the dialog is open.
        expectButtons (true, true);

        // Nor is a file taken from elsewhere meanwhile: the dialog's answer decides.
        const auto second = writeImage (imageFor (2), "second.bin");
        EXPECT_FALSE (c.isInterestedInFileDrag ({ second.getFullPathName() }));
        // False means that the file was not taken at all. This differs from a running transfer,
        // where openFile() returns true and keeps the file for later.
        EXPECT_FALSE (c.openFile (second));
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), first.getFullPathName());

        // The dialog's answer loads the file within this call, so the path can be checked without
        // running the loop.
        answerDialog (second);
        EXPECT_FALSE (Window::isFileDialogOpen (c));
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), second.getFullPathName());
        EXPECT_TRUE (Window::getInfoEditor (c).getText().contains ("P-1"));

        // Cancelling changes nothing but closes the dialog.
        openDialog();
        answerDialog (juce::File());
        EXPECT_FALSE (Window::isFileDialogOpen (c));
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), second.getFullPathName());
        // The menu opens again, which shows that the cancel ended the state in which the buttons
        // did nothing.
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
        // Choosing a file is what makes its folder the remembered one.
        selectFile (imageFor (0).writeTo (images, "fw.BIN"));

        // A cancelled dialog and another choice in the same folder keep it.
        for (const auto& answer : { juce::File(), imageFor (2).writeTo (images, "again.bin") })
        {
            // The folder is checked before the dialog is answered. The second pass therefore tests
            // what the first pass's cancel left behind, and the new window below tests the choice
            // made in the second.
            openDialog();
            EXPECT_EQ (seams->dialogStartFolder.getFullPathName(), images.getFullPathName());
            answerDialog (answer);
        }

        // The next window (the next start) starts there as well.
        component.reset();
        // A new window on the same settings has no memory of the old one, so the folder it starts
        // in must have been stored outside the window.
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

        // Closes the dialog from the program's side, without an answer: the callback kept in the
        // seams is not called, and the workflow must still leave its waiting state.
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
        // A drop of two files is turned down as a whole, even though one of them is good firmware,
        // because the window works with a single image.
        EXPECT_FALSE (c.isInterestedInFileDrag ({ good.getFullPathName(), bad.getFullPathName() }));

        c.filesDropped ({ good.getFullPathName() }, 10, 10);
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), good.getFullPathName());
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
        EXPECT_TRUE (Window::getInfoEditor (c).getText().contains ("P-1"));

        // True means that the file was taken, not that it is firmware. Its contents are judged
        // afterwards and show in the step.
        EXPECT_TRUE (c.openFile (bad));
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::notFirmware);
        EXPECT_EQ (stepText(), "1. The file you had selected is not a firmware file.");

        // A good file after a refused one brings the window back to the ready step, without a new
        // search or a restart.
        EXPECT_TRUE (c.openFile (good));
        EXPECT_EQ (Window::getCurrentStep (c), UpdateWorkflow::readyToStart);
        // Neither dropping nor opening a file goes through the dialog.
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
        // A transfer does not stop a drop from being accepted, while an open dialog does.
        EXPECT_TRUE (c.isInterestedInFileDrag ({ other.getFullPathName() }));
        c.filesDropped ({ other.getFullPathName() }, 1, 1);
        EXPECT_TRUE (c.openFile (other));
        EXPECT_EQ (Window::getFirmwareFile (c).getPath(), file.getFullPathName());
        // The same file was handed over twice, by drop and by openFile(), and it is held once. The
        // image in use is still the first one.
        EXPECT_EQ (Window::getPendingFile (c), other);

        gate->openFully();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }));
        // This alert belongs to the first image's transfer. The file held back is loaded by the
        // time it has been shown.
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
        // The arguments are built without starting the program, so the test needs neither zenity
        // nor a screen.
        const auto args = FirmwareFileDialog::zenityArguments (start.folder);

        EXPECT_EQ (args[0], "zenity");
        EXPECT_TRUE (args.contains ("--file-selection"));
        EXPECT_TRUE (args.contains ("--title=Choose a preset file to load."));
        // A folder with a trailing separator: without it GTK shows its recent files.
        EXPECT_TRUE (args.contains ("--filename=" + start.folder.getFullPathName() + "/"));
        // zenity expects a filter as a name, a bar and then the pattern. The name shown is
        // "*.bin", while the pattern behind it matches the extension in any case.
        EXPECT_TRUE (args.contains (juce::String ("--file-filter=*.bin | ") + FirmwareFileDialog::filePattern));

        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        // Without a folder to start in, the dialog begins in the user's home directory, again with
        // the trailing separator.
        EXPECT_TRUE (FirmwareFileDialog::zenityArguments (juce::File()).contains ("--filename=" + home.getFullPathName() + "/"));

        // GTK matches the pattern as fnmatch does.
        struct NameCase { const char* name; bool shown; };

        for (auto n : { NameCase { "fw.bin", true }, NameCase { "FW.BIN", true }, NameCase { "fw.Bin", true },
                        NameCase { "fw.bIN", true }, NameCase { "fw.bin.txt", false }, NameCase { "fwbin", false },
                        NameCase { "fw.bi", false }, NameCase { "fw.hex", false } })
        {
            // fnmatch returns 0 for a match. Without flags it distinguishes upper and lower case,
            // so the pattern has to allow for both in each letter of the extension: "fw.bIN" must
            // match, "fw.bin.txt" must not.
            EXPECT_EQ (::fnmatch (FirmwareFileDialog::filePattern, n.name, 0) == 0, n.shown) << n.name;

            // JUCE's own browser, without zenity: its wildcards ignore case.
            const juce::WildcardFileFilter fallback (FirmwareFileDialog::fallbackPatterns, {}, {});
            // The same names must give the same result in the fallback browser, so users see the
            // same files whichever dialog they get. The files need not exist, as the filter looks
            // at the name.
            EXPECT_EQ (fallback.isFileSuitable (juce::File ("/tmp").getChildFile (n.name)), n.shown) << n.name;
        }
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, TheStationIsSwitchedInTheLanguageMenuAndItsFailedLinesAreRed)
    {
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (2, 12 * blockSize)));

        Window::getLanguageButton (c).triggerClick();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->menusShown == 1; }));
        ASSERT_EQ (seams->menuItems.size(), 5u);
        EXPECT_EQ (seams->menuItems[4].id, MainContentComponent::stationItemId);
        EXPECT_EQ (seams->menuItems[4].text, "Update each device when it is plugged in");
        EXPECT_FALSE (seams->menuItems[4].ticked);
        // Choosing the entry turns the station on, and from then on devices are handled as they
        // are plugged in, without Start Update.
        seams->menuCallback (MainContentComponent::stationItemId);
        EXPECT_TRUE (Window::isStationOn (c));

        // One already on the image's version, one written, one that refuses its reports.
        auto counted = [&] (StationTally::State state, int count)
        {
            // Waits for exactly this count. As each device is awaited before the next is plugged
            // in, the results come in a known order.
            return runMessageLoopUntil ([&] { return Window::getStationTally (c).count (state) == count; }, 20000);
        };

        // This device reports the version that the image carries, so it is counted as up to date
        // and is not written.
        plugNumbered (0, "2.0.1");
        ASSERT_TRUE (counted (StationTally::State::upToDate, 1));
        plugNumbered (1);
        ASSERT_TRUE (counted (StationTally::State::written, 1));
        // The device is prepared before it is plugged in. Its first writes succeed and those from
        // number 27 on are refused, so it fails part of the way through the transfer.
        plugNumbered (2, "1.0.3", [] (vhid::Device& d) { d.failWritesFrom (9 * 3); });
        ASSERT_TRUE (counted (StationTally::State::failed, 1));

        // Of the three devices, the one that failed is the only one whose line is marked.
        EXPECT_EQ (Window::getInfoEditor (c).getFailureLines(), juce::Array<int> ({ 3 }));
        saveSnapshot ("station");

        // The callback of the menu shown earlier is used again: the same entry works as a switch
        // and turns the station off.
        seams->menuCallback (MainContentComponent::stationItemId);
        EXPECT_FALSE (Window::isStationOn (c));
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
        // The gate shows that the thread has begun, but the window learns of it later through the
        // loop. The close requests are made once both agree.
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
            // The language is changed in the settings alone, without going through the menu, so
            // the alert must look up its text at the moment of the request.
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
        // Waited for separately from the finished step, since the permission to close need not
        // come in the same moment.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.getCanClose(); }));
        // All 8 blocks of the image are in the device, so the refused requests did not cut the
        // transfer short.
        EXPECT_EQ (vhid::Bus::get().find (devicePath)->flash().size(), (size_t) 8 * blockSize);
        const auto alerts = seams->alerts.size();
        EXPECT_TRUE (c.requestClose());
        // Compared with the count taken after the update, which already holds its success alert:
        // closing an idle window adds nothing.
        EXPECT_EQ (seams->alerts.size(), alerts);
    }

    TEST_F (MainContentComponentTest, CloseRequestsDuringATransferShowOneAlertAtATimeWithdrawnWhenItEnds)
    {
        plugDevice (true);
        auto& c = makeComponent();

        // Boxes as the real alert leaves them: modal, deleted once dismissed.
        std::vector<juce::Component::SafePointer<juce::Component>> boxes;
        // Holds a plain pointer on purpose. The function is stored inside the Seams object itself,
        // and a shared pointer there would keep that object alive for good.
        seams->alertBox = [s = seams.get(), &boxes] (juce::MessageBoxIconType icon, const juce::String& title,
                                                     const juce::String& message) -> juce::Component*
                          {
                              s->alerts.push_back ({ icon, title, message });
                              auto* box = new juce::Component (title);
                              // The last argument makes JUCE delete the box once it is dismissed,
                              // so the plain new above has an owner.
                              box->enterModalState (false, nullptr, true);
                              // A SafePointer turns null when its component is deleted, which is
                              // how the test sees that a box has gone without touching freed
                              // memory.
                              boxes.emplace_back (box);
                              return box;
                          };

        // Whether the window could close each time it was told that it may.
        std::vector<bool> closeAllowedCalls;
        // Records the state at the moment of the call, because a window that closes from within
        // this callback depends on getCanClose() being true already.
        c.onCloseAllowed = [&] { closeAllowedCalls.push_back (c.getCanClose()); };

        auto closeAlerts = [&]
        {
            // Counted by title, since the success alert lands in the same list.
            return std::count_if (seams->alerts.begin(), seams->alerts.end(), [] (const Alert& a) { return a.title == "Update running"; });
        };

        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0)));
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (gate->waitUntilHeldAt (1));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::writing; }));

        // Requests while the alert is on screen add none; one dismissed lets the next show again.
        struct Step { bool dismissFirst; int requests; long alertsAfter; };
        // Traced: two requests give one alert; a third, with the box still open, leaves it at one;
        // after that box is dismissed, three more requests give just one more, which makes two.
        const Step steps[] = { { false, 2, 1 }, { false, 1, 1 }, { true, 3, 2 } };

        for (const auto& step : steps)
        {
            if (step.dismissFirst)
            {
                ASSERT_NE (boxes.back().getComponent(), nullptr);
                // The box is not deleted within this call but later from the message loop, hence
                // the wait before the next request.
                boxes.back()->exitModalState (0);
                ASSERT_TRUE (runMessageLoopUntil ([&] { return boxes.back() == nullptr; }));
            }

            for (int i = 0; i < step.requests; ++i)
                EXPECT_FALSE (c.requestClose());

            EXPECT_EQ (closeAlerts(), step.alertsAfter);
        }

        ASSERT_EQ (boxes.size(), (size_t) 2);
        EXPECT_TRUE (boxes[1]->isCurrentlyModal());
        // Dismissing an alert is no permission to close: the window is not told anything while the
        // device is being written.
        EXPECT_TRUE (closeAllowedCalls.empty());

        // The transfer's end withdraws the alert still shown, and the window may close.
        gate->openFully();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::finished; }, 20000));
        // Nobody dismissed the second box, so it was the end of the transfer that took it away.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return boxes[1] == nullptr; }));
        // Told once, and at that moment the window really could close.
        EXPECT_EQ (closeAllowedCalls, std::vector<bool> { true });
        EXPECT_TRUE (c.requestClose());
        EXPECT_EQ (closeAlerts(), 2);

        // The success alert's box is not the close request's: it stays until dismissed.
        runUntilPostedActionsHaveRun();
        ASSERT_EQ (seams->alerts.back().title, "Upgrade finished!");
        ASSERT_NE (boxes.back().getComponent(), nullptr);
        EXPECT_TRUE (boxes.back()->isCurrentlyModal());
        // Dismissed by the test so that the box is deleted before the test ends.
        boxes.back()->exitModalState (0);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return boxes.back() == nullptr; }));
    }

    TEST_F (MainContentComponentTest, AFileHandedOverDuringATransferIsNotedOnOneLineWholeOrWithoutItsMiddle)
    {
        plugDevice (true);
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (0), "first.bin"));
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (gate->waitUntilHeldAt (1));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::writing; }));

        // A drop is taken too.
        const auto dropped = writeImage (imageFor (0), "third.bin");
        EXPECT_TRUE (c.isInterestedInFileDrag ({ dropped.getFullPathName() }));
        c.filesDropped ({ dropped.getFullPathName() }, 10, 10);
        // A drop and openFile() lead to the same place, so the loop below can use openFile()
        // alone. Each file handed over there takes the place of the one before.
        EXPECT_EQ (Window::getPendingFile (c), dropped);

        // 16 + 120 + 12 = 148 characters, which do not fit on one line at either width tried
        // below.
        const auto longName = "vyn-p1-firmware-" + juce::String::repeatedString ("0123456789", 12) + "-release.bin";
        const auto ellipsis = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
        auto& label = Window::getStepLabel (c);

        // Its whole name while it fits; its start and end around an ellipsis otherwise, the
        // more of it the wider the window.
        struct Case { const char* name; int width; bool whole; };
        // A null name stands for the long one. It is tried at two widths so that the shortened
        // forms can be compared with each other.
        const Case cases[] = { { "second.bin", 350, true }, { nullptr, 350, false }, { nullptr, 700, false } };
        // Starts at 0, so the first shortened name passes with any length, and the second, in the
        // window twice as wide, must show more than the first.
        int keptBefore = 0;

        for (const auto& k : cases)
        {
            // Resized before the file is handed over, so the note is fitted to this width.
            c.setSize (k.width, 350);
            const auto name = k.name != nullptr ? juce::String (k.name) : longName;
            ASSERT_TRUE (c.openFile (writeImage (imageFor (0), name)));

            // The step text has two lines, the step itself and then the note, so index 1 is the
            // note.
            const auto note = juce::StringArray::fromLines (stepText())[1];
            // Measured in the label's own font and against the width left between its borders. A
            // wider note would not fit on its one line.
            EXPECT_LE (label.getFont().getStringWidthFloat (note), (float) (label.getWidth() - label.getBorderSize().getLeftAndRight()))
                << note << " at " << k.width;
            // Cuts away the words around the name, which leaves the name as the window shows it.
            const auto shown = note.fromFirstOccurrenceOf ("Next: ", false, false).upToLastOccurrenceOf (" is loaded", false, false);

            if (k.whole)
            {
                EXPECT_EQ (stepText(), "3. Updating, please wait.\nNext: " + name + " is loaded when this update ends.");
                continue;
            }

            const auto head = shown.upToFirstOccurrenceOf (ellipsis, false, false), tail = shown.fromFirstOccurrenceOf (ellipsis, false, false);
            // Both ends have to be there and be the true beginning and end of the name, so that
            // the version at one end and the extension at the other stay readable.
            EXPECT_TRUE (head.isNotEmpty() && tail.isNotEmpty() && name.startsWith (head) && name.endsWith (tail)) << shown;
            EXPECT_GT (shown.length(), keptBefore) << shown;
            EXPECT_LT (shown.length(), name.length()) << shown;
            keptBefore = shown.length();
        }

        // Loaded once the transfer ends, the file's note is gone.
        gate->openFully();
        // The long name was the last one handed over, so it is the file that gets loaded; the
        // earlier ones were replaced while they waited.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getFirmwareFile (c).getPath().endsWith (longName); }, 20000));
        EXPECT_FALSE (stepText().contains ("Next: ")) << stepText();
    }

    //==============================================================================
    TEST_F (MainContentComponentTest, SeveralDevicesLinesAreDrawnAndAFailedOneIsRed)
    {
        plugSeveral (3, 1);
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (imageFor (2, 40 * blockSize)));
        saveSnapshot ("several_devices_ready");

        click (Window::getStartUpdateButton (c));
        // One failed device is enough for the whole batch to end in the failed step, even though
        // the others were written.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::failed; }, 30000));

        // At Start Update as at a station.
        EXPECT_EQ (Window::getInfoEditor (c).getFailureLines(), juce::Array<int> ({ 1 }));
        saveSnapshot ("device_lines_after_batch");
    }

    TEST_F (MainContentComponentTest, DevicesArrivingAfterAnUpdateAreDrawnBesideTheOneWritten)
    {
        auto& c = makeComponent();
        waitForFirstRefresh();
        plugNumbered (0);
        // The device was plugged in after the window was made, so the test waits until the window
        // shows it before choosing a file.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return statusText().startsWith ("VYN - P-1"); }));
        selectFile (writeImage (imageFor (2, 6 * blockSize)));
        click (Window::getStartUpdateButton (c));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return seams->alerts.size() == 1; }, 20000));

        // One at a time, each awaited before the next. The station is off, so the new devices are
        // listed as waiting and are not written on arrival.
        for (int k = 1; k <= 3; ++k)
        {
            plugNumbered (k);
            ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getInfoEditor (c).getText().contains ("SN-" + juce::String (k) + " - 1.0.3 - waiting"); }))
                << Window::getInfoEditor (c).getText();
        }

        saveSnapshot ("devices_arriving_after_an_update");
    }

    TEST_F (MainContentComponentTest, TheNotesTakeTheFocusAfterTheButtonsAndScrollWithTheKeyboard)
    {
        juce::StringArray notes;

        // Far more lines than the info box can show, so there is something to scroll.
        for (int i = 1; i <= 80; ++i)
            notes.add ("Line " + juce::String (i) + " of the release notes.");

        auto image = imageFor (0);
        // Notes carry a section for each language between such tags. The window is in English
        // here, so this section is the one shown.
        image.setNotesText ("[en]" + notes.joinIntoString ("\n") + "[/en]");
        plugDevice();
        auto& c = makeComponent();
        waitForFirstRefresh();
        selectFile (writeImage (image));

        // Tab goes Start Update, Select File, Refresh, the language, then the notes.
        const auto order = juce::KeyboardFocusTraverser().getAllComponents (&c);
        // This differs from the order in which the controls were created: the info box is created
        // first and comes last here, so the tab order does not simply follow the z-order.
        const std::vector<juce::Component*> expected { &Window::getStartUpdateButton (c), &Window::getSelectFileButton (c), &Window::getRefreshButton (c),
                                                       &Window::getLanguageButton (c), &Window::getInfoEditor (c) };
        EXPECT_EQ (order, expected);

        auto& notesBox = Window::getInfoEditor (c);
        // Notes just loaded are shown from their first line.
        EXPECT_EQ (notesBox.getViewTop(), 0);

        const juce::KeyPress down (juce::KeyPress::downKey), up (juce::KeyPress::upKey), pageDown (juce::KeyPress::pageDownKey),
                             pageUp (juce::KeyPress::pageUpKey), home (juce::KeyPress::homeKey), end (juce::KeyPress::endKey);

        EXPECT_TRUE (notesBox.keyPressed (down));
        // One press of the down key from the top gives the height of a line's step, which serves
        // below as the unit for judging a page.
        const auto oneLine = notesBox.getViewTop();
        EXPECT_GT (oneLine, 0);

        EXPECT_TRUE (notesBox.keyPressed (pageDown));
        const auto afterPage = notesBox.getViewTop();
        EXPECT_GT (afterPage - oneLine, 5 * oneLine);   // a page is several lines

        EXPECT_TRUE (notesBox.keyPressed (end));
        const auto bottom = notesBox.getViewTop();
        EXPECT_GT (bottom, afterPage);
        // The key counts as handled even though the view cannot move any further, so it is not
        // passed on to the window.
        EXPECT_TRUE (notesBox.keyPressed (down));
        EXPECT_EQ (notesBox.getViewTop(), bottom);      // nothing beyond the end

        EXPECT_TRUE (notesBox.keyPressed (pageUp));
        EXPECT_LT (notesBox.getViewTop(), bottom);
        EXPECT_TRUE (notesBox.keyPressed (up));
        EXPECT_TRUE (notesBox.keyPressed (home));
        EXPECT_EQ (notesBox.getViewTop(), 0);

        // Typing changes nothing in the notes.
        const auto text = notesBox.getText();
        // Whether the box claims the key does not matter here, so the result is not checked; what
        // counts is that the text stays as it was.
        notesBox.keyPressed (juce::KeyPress ('x', 0, 'x'));
        EXPECT_EQ (notesBox.getText(), text);
    }

    TEST_F (MainContentComponentTest, CtrlOAndF5DoWhatTheirButtonsDoWhileTheButtonsAreEnabled)
    {
        auto device = plugDevice();
        // Slows each write to 3 ms, so that the 40 blocks chosen below are still being written
        // during the 50 ms in which the keys are tried.
        device->setWriteDelayMicroseconds (3000);
        auto& c = makeComponent();
        waitForFirstRefresh();

        // commandModifier is Ctrl on Linux and Windows, and Command on macOS.
        const juce::KeyPress ctrlO ('o', juce::ModifierKeys::commandModifier, 0);
        const juce::KeyPress f5 (juce::KeyPress::F5Key);

        const auto calls = seams->fileChooserCalls;
        // The key is reported as handled at once, while the dialog opens later from the message
        // loop, as after a click.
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
        // Counted again, because the searches made so far are not the ones this part is about.
        searches = vhid::Bus::get().enumerateCalls();
        // The keys are still claimed while their buttons are disabled, so they do not reach
        // anything behind the window; they just have no effect.
        EXPECT_TRUE (c.keyPressed (ctrlO));
        EXPECT_TRUE (c.keyPressed (f5));
        runMessageLoopFor (50);
        EXPECT_EQ (seams->fileChooserCalls, calls + 1);
        EXPECT_EQ (vhid::Bus::get().enumerateCalls(), searches);

        // Waits for the end so that the window is not torn down in the middle of a transfer.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return Window::getCurrentStep (c) == UpdateWorkflow::finished; }, 20000));
    }

}
