/*
 * Tests the USB manager's single instance, its device filters, its listeners and the shutdown of
 * its thread. Events enter through libusb's hot-plug callbacks, udev action strings or
 * notifyListeners, and reach the listeners as 0 for changed, 1 for arrived and 2 for left. The
 * fixture creates the manager before a test and deletes it afterwards, because the instance is
 * shared by the whole process. What depends on libusb's hot-plug support is checked or skipped
 * according to hotplugRegistrationsExpected.
 */
#include <gtest/gtest.h>

#include "inhouse/VynLibUSBManager.h"
#include "VynLibUSBManagerTestAccess.h"
#include "TestHelpers.h"

#if JUCE_LINUX
 #include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using juce::VynLibUSBManager;

namespace
{
    /** The arguments of one libusb_hotplug_register_callback call. */
    struct Registration { int events, flags, vendorId, productId, deviceClass; };

    // Guards registrations, which the wrapper below fills from whichever thread registers a
    // callback.
    std::mutex registrationLock;
    std::vector<Registration> registrations;

    // Empties the list as it returns it. A test calls this once to drop what came before and again
    // to get only its own registrations.
    std::vector<Registration> takeRegistrations()
    {
        const std::lock_guard<std::mutex> guard (registrationLock);
        return std::exchange (registrations, {});
    }
}

// This test is linked with --wrap=libusb_hotplug_register_callback: the manager's calls
// come here first, so that their arguments can be checked, and then go on to libusb.
extern "C"
{
    // The linker's --wrap option sends calls of the plain name to __wrap_ and binds __real_ to
    // libusb's own function. Both need C linkage, as the linker matches these names literally.
    int LIBUSB_CALL __real_libusb_hotplug_register_callback (libusb_context*, int, int, int, int, int,
                                                             libusb_hotplug_callback_fn, void*,
                                                             libusb_hotplug_callback_handle*);
    int LIBUSB_CALL __wrap_libusb_hotplug_register_callback (libusb_context*, int, int, int, int, int,
                                                             libusb_hotplug_callback_fn, void*,
                                                             libusb_hotplug_callback_handle*);

    int LIBUSB_CALL __wrap_libusb_hotplug_register_callback (libusb_context* context, int events, int flags,
                                                             int vendorId, int productId, int deviceClass,
                                                             libusb_hotplug_callback_fn callback, void* userData,
                                                             libusb_hotplug_callback_handle* handle)
    {
        {
            // The inner scope lets go of the lock before libusb is entered, so a callback that
            // libusb runs inside the registration does not run with it held.
            const std::lock_guard<std::mutex> guard (registrationLock);
            registrations.push_back ({ events, flags, vendorId, productId, deviceClass });
        }

        // The result and the handle are libusb's own, so the manager behaves as it would without
        // the wrapper.
        return __real_libusb_hotplug_register_callback (context, events, flags, vendorId, productId, deviceClass,
                                                        callback, userData, handle);
    }
}

namespace
{
    /** Remembers which listener saw which code, in call order. */
    struct CallLog
    {
        struct Call { int listenerId; int event; };
        std::vector<Call> calls;
    };

    // Appends to a log that several listeners can share, which makes the order between them
    // visible. The log has no lock, so this listener suits only events raised on the test's own
    // thread.
    struct RecordingListener final  : public VynLibUSBManager::Listener
    {
        RecordingListener (CallLog& logToUse, int idToUse) : log (logToUse), id (idToUse) {}

        void usbDevicesChanged (int event) override   { log.calls.push_back ({ id, event }); }

        // A reference, so the log must be declared before the listeners that write to it and
        // outlive them.
        CallLog& log;
        int id;
    };

    // Keeps atomic counts, so it can be called on one thread while the test reads on another.
    struct CountingListener final  : public VynLibUSBManager::Listener
    {
        void usbDevicesChanged (int event) override
        {
            ++calls;
            lastEvent = event;
        }

        std::atomic<int> calls { 0 };
        // -1 is not one of the event codes, so it means that no event has come yet.
        std::atomic<int> lastEvent { -1 };
    };

    // Holds the process's one manager in a unique_ptr, so that resetting the pointer deletes the
    // instance and the next getInstance creates a new one.
    class VynLibUSBManagerTest  : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Asks without creating, since getInstance itself would make the instance whose
            // absence is being checked.
            ASSERT_EQ (VynLibUSBManagerTestAccess::getInstanceWithoutCreating(), nullptr) << "an earlier test leaked the manager";
            manager.reset (VynLibUSBManager::getInstance());
            ASSERT_NE (manager, nullptr);
        }

        void TearDown() override
        {
            manager.reset();
            EXPECT_EQ (VynLibUSBManagerTestAccess::getInstanceWithoutCreating(), nullptr);
        }

        // Registrations need both a libusb context and a libusb that supports hot-plug on this
        // system. The manager is dereferenced here, so this may only be asked while it exists.
        bool hotplugRegistrationsExpected() const
        {
            return VynLibUSBManagerTestAccess::getContext (*manager) != nullptr && libusb_has_capability (LIBUSB_CAP_HAS_HOTPLUG) != 0;
        }

        std::unique_ptr<VynLibUSBManager> manager;
    };
}

//==============================================================================
TEST_F (VynLibUSBManagerTest, GetInstanceReturnsTheSameManagerUntilItIsDeleted)
{
    EXPECT_EQ (VynLibUSBManager::getInstance(), manager.get());
    EXPECT_EQ (VynLibUSBManagerTestAccess::getInstanceWithoutCreating(), manager.get());

    // The old manager has to go before getInstance is called again. While it lives, getInstance
    // returns the same pointer, and reset would delete the very object it then holds.
    manager.reset();
    EXPECT_EQ (VynLibUSBManagerTestAccess::getInstanceWithoutCreating(), nullptr);

    manager.reset (VynLibUSBManager::getInstance());
    EXPECT_EQ (VynLibUSBManagerTestAccess::getInstanceWithoutCreating(), manager.get());
}

TEST_F (VynLibUSBManagerTest, ARepeatedFilterIsOneEntryWithOnePairOfRegistrations)
{
    manager->addDeviceFilter (0x0483, 0x5550);
    manager->addDeviceFilter (0x0483, 0x5550);

    auto filters = VynLibUSBManagerTestAccess::getFilters (*manager);
    ASSERT_EQ (filters.size(), 1);
    EXPECT_EQ (filters[0].vendorId, 0x0483);
    EXPECT_EQ (filters[0].productId, 0x5550);

    if (! hotplugRegistrationsExpected())
    {
        // Zero is the handle's value when nothing was registered. The filter itself is still
        // stored, so the checks above hold with or without hot-plug.
        EXPECT_EQ (filters[0].arrivedCallbackHandle, 0);
        EXPECT_EQ (filters[0].leftCallbackHandle, 0);
        GTEST_SKIP() << "libusb offers no hot-plug here: only the empty handles were checked";
    }

    const auto arrived = filters[0].arrivedCallbackHandle;
    const auto left = filters[0].leftCallbackHandle;
    EXPECT_NE (arrived, 0);
    EXPECT_NE (left, 0);
    EXPECT_NE (arrived, left);

    // libusb hands out a context's callback handles in sequence, so a second pair made for
    // the repeated filter would show up as a gap before the next filter's handles.
    manager->addDeviceFilter (0x9527, 0xC157);
    filters = VynLibUSBManagerTestAccess::getFilters (*manager);
    ASSERT_EQ (filters.size(), 2);
    // If the first filter got handles 1 and 2, this one must get 3 and 4; a hidden second pair
    // would have pushed it to 5 and 6. Arrival is registered before removal, hence + 1 and then +
    // 2.
    EXPECT_EQ (filters[1].arrivedCallbackHandle, std::max (arrived, left) + 1);
    EXPECT_EQ (filters[1].leftCallbackHandle, std::max (arrived, left) + 2);
}

TEST_F (VynLibUSBManagerTest, FiltersOfTheSameVendorAreSeparateEntriesInOrder)
{
    // The second pair differs from the first in the product alone, so it must become an entry of
    // its own. The fourth repeats the first and adds nothing, which leaves three entries whose
    // indexes match the first three pairs.
    const std::vector<std::pair<uint16_t, uint16_t>> pairs { { 0x0483, 0x5550 },
                                                             { 0x0483, 0x5740 },
                                                             { 0x9527, 0xC157 },
                                                             { 0x0483, 0x5550 } };

    for (auto& [vendor, product] : pairs)
        manager->addDeviceFilter (vendor, product);

    const auto filters = VynLibUSBManagerTestAccess::getFilters (*manager);
    ASSERT_EQ (filters.size(), 3);

    for (int i = 0; i < filters.size(); ++i)
    {
        EXPECT_EQ (filters[i].vendorId, pairs[(size_t) i].first) << "entry " << i;
        EXPECT_EQ (filters[i].productId, pairs[(size_t) i].second) << "entry " << i;
        // Compares two truths: a handle is set exactly when this system is expected to register
        // callbacks.
        EXPECT_EQ (filters[i].arrivedCallbackHandle != 0, hotplugRegistrationsExpected()) << "entry " << i;
        EXPECT_EQ (filters[i].leftCallbackHandle != 0, hotplugRegistrationsExpected()) << "entry " << i;
    }
}

//==============================================================================
TEST_F (VynLibUSBManagerTest, ListenersAreCalledInOrderTwiceWhenAddedTwiceAndNullsAreSkipped)
{
    CallLog log;
    RecordingListener first (log, 1), second (log, 2);

    manager->addListener (&first);
    manager->addListener (nullptr);
    manager->addListener (&second);
    manager->addListener (&first);
    // The null counts as an entry and is passed over only when listeners are called: four entries,
    // three calls. A listener added twice keeps both of its places.
    EXPECT_EQ (VynLibUSBManagerTestAccess::getNumListeners (*manager), 4);

    manager->notifyListeners (VynLibUSBManager::devicesChanged);

    ASSERT_EQ (log.calls.size(), 3u);
    EXPECT_EQ (log.calls[0].listenerId, 1);
    EXPECT_EQ (log.calls[1].listenerId, 2);
    EXPECT_EQ (log.calls[2].listenerId, 1);

    for (auto& call : log.calls)
        EXPECT_EQ (call.event, 0);
}

TEST_F (VynLibUSBManagerTest, AnEventWithNoListenersReachesNoOneLater)
{
    // Raises one event by each of the three routes while the list is empty. None may be stored and
    // handed to a listener that is added later.
    manager->notifyListeners (VynLibUSBManager::deviceArrived);
    VynLibUSBManagerTestAccess::handleUdevAction (*manager, "add");
    VynLibUSBManager::onHotplugLeft (VynLibUSBManagerTestAccess::getContext (*manager), nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, manager.get());

    CallLog log;
    RecordingListener listener (log, 1);
    manager->addListener (&listener);
    EXPECT_TRUE (log.calls.empty());

    // Shows that the listener does work, so the empty log above means that nothing was replayed
    // and not that nothing can arrive.
    manager->notifyListeners (VynLibUSBManager::deviceLeft);
    ASSERT_EQ (log.calls.size(), 1u);
    EXPECT_EQ (log.calls[0].event, 2);
}

TEST_F (VynLibUSBManagerTest, AListenerAddedDuringANotificationIsCalledInTheSameRound)
{
    CallLog log;
    RecordingListener late (log, 2);

    // Adds another listener from inside its own callback. The added flag limits this to the first
    // call, as every further addition would be one more entry and one more call for the same
    // listener.
    struct AddingListener final  : public VynLibUSBManager::Listener
    {
        void usbDevicesChanged (int) override
        {
            if (! added)
                manager->addListener (toAdd);

            added = true;
        }

        VynLibUSBManager* manager = nullptr;
        VynLibUSBManager::Listener* toAdd = nullptr;
        bool added = false;
    } adding;

    adding.manager = manager.get();
    adding.toAdd = &late;
    manager->addListener (&adding);

    // The list grows while it is being walked, and the new entry must still get this event, so
    // walking a copy or a count taken beforehand would fail. addListener is entered from within
    // notifyListeners on the same thread, where a non-recursive lock held around the calls would
    // deadlock.
    manager->notifyListeners (VynLibUSBManager::devicesChanged);

    ASSERT_EQ (log.calls.size(), 1u);
    EXPECT_EQ (log.calls[0].listenerId, 2);
}

//==============================================================================
TEST_F (VynLibUSBManagerTest, UdevActionsMapToDeviceEvents)
{
    // Only the exact, lower-case words "add" and "remove" have codes of their own. "ADD", "added",
    // an empty string and a missing action all count as a general change, so no action is dropped.
    struct Row { const char* action; int expected; };
    const Row rows[] { { "add",     VynLibUSBManager::deviceArrived },
                       { "remove",  VynLibUSBManager::deviceLeft },
                       { "change",  VynLibUSBManager::devicesChanged },
                       { "move",    VynLibUSBManager::devicesChanged },
                       { "bind",    VynLibUSBManager::devicesChanged },
                       { "unbind",  VynLibUSBManager::devicesChanged },
                       { "online",  VynLibUSBManager::devicesChanged },
                       { "ADD",     VynLibUSBManager::devicesChanged },
                       { "added",   VynLibUSBManager::devicesChanged },
                       { "",        VynLibUSBManager::devicesChanged },
                       { nullptr,   VynLibUSBManager::devicesChanged } };

    CallLog log;
    RecordingListener listener (log, 1);
    manager->addListener (&listener);

    for (auto& row : rows)
    {
        // A null char pointer must not be streamed into a test message, so the row without an
        // action gets a label.
        const auto label = row.action != nullptr ? row.action : "(none)";
        EXPECT_EQ (VynLibUSBManagerTestAccess::deviceEventForUdevAction (row.action), row.expected) << label;

        // Cleared for each row, so that the size check proves one call per action and not a
        // running total.
        log.calls.clear();
        VynLibUSBManagerTestAccess::handleUdevAction (*manager, row.action);
        ASSERT_EQ (log.calls.size(), 1u) << label;
        EXPECT_EQ (log.calls[0].event, row.expected) << label;
    }
}

TEST_F (VynLibUSBManagerTest, HotplugCallbacksNotifyArrivalAndRemovalAndKeepTheirRegistration)
{
    CallLog log;
    RecordingListener listener (log, 1);
    manager->addListener (&listener);

    // libusb keeps a callback registered when it returns 0 and removes it when it returns 1, so
    // anything but 0 would end the reports after the first device. The device is null here, so the
    // callbacks must manage without looking at it.
    EXPECT_EQ (VynLibUSBManager::onHotplugArrived (VynLibUSBManagerTestAccess::getContext (*manager), nullptr,
                                                   LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, manager.get()), 0);
    EXPECT_EQ (VynLibUSBManager::onHotplugLeft (VynLibUSBManagerTestAccess::getContext (*manager), nullptr,
                                                LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, manager.get()), 0);

    // The event argument is not what decides the code.
    EXPECT_EQ (VynLibUSBManager::onHotplugArrived (nullptr, nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, manager.get()), 0);

    ASSERT_EQ (log.calls.size(), 3u);
    EXPECT_EQ (log.calls[0].event, 1);
    EXPECT_EQ (log.calls[1].event, 2);
    EXPECT_EQ (log.calls[2].event, 1);

    // Without a manager as user data there is no one to tell.
    EXPECT_EQ (VynLibUSBManager::onHotplugArrived (nullptr, nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, nullptr), 0);
    EXPECT_EQ (log.calls.size(), 3u);
}

TEST_F (VynLibUSBManagerTest, NotificationsOnAnotherThreadDoNotRaceWithListenerAdditions)
{
    constexpr int numListeners = 200;
    constexpr int numEvents = 500;

    // All listeners are created up front, so the timed part does nothing but add them. The
    // unique_ptrs also keep them alive until after the thread has been joined.
    std::vector<std::unique_ptr<CountingListener>> added;

    for (int i = 0; i < numListeners; ++i)
        added.push_back (std::make_unique<CountingListener>());

    // Holds the thread back until the additions are about to begin, so that the two loops are
    // likely to overlap.
    std::atomic<bool> go { false };

    // Plays the "libusb" thread: hot-plug callbacks arrive while the message thread adds listeners.
    std::thread hotplugThread ([&]
    {
        while (! go)
            std::this_thread::yield();

        for (int i = 0; i < numEvents; ++i)
            VynLibUSBManager::onHotplugArrived (nullptr, nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, manager.get());
    });

    go = true;

    for (auto& listener : added)
        manager->addListener (listener.get());

    // Joined before anything is compared: the counts no longer move after this, and the thread no
    // longer uses the manager.
    hotplugThread.join();

    EXPECT_EQ (VynLibUSBManagerTestAccess::getNumListeners (*manager), numListeners);

    // Each listener has been called once per event after its addition, and never more.
    for (int i = 0; i < numListeners; ++i)
    {
        EXPECT_LE (added[(size_t) i]->calls.load(), numEvents);

        // Listeners are called in the order they were added, so an event that reached listener 6
        // also reached listener 5. The counts can therefore only fall or stay equal along the
        // list, wherever the two threads happened to meet.
        if (i > 0)
        {
            EXPECT_LE (added[(size_t) i]->calls.load(), added[(size_t) i - 1]->calls.load()) << "listener " << i;
        }
    }

    // How many events the last listener saw depends on timing and may be anything from 0 to 500,
    // so only the step of one is checked.
    const auto before = added.back()->calls.load();
    manager->notifyListeners (VynLibUSBManager::deviceLeft);
    EXPECT_EQ (added.back()->calls.load(), before + 1);
    EXPECT_EQ (added.back()->lastEvent.load(), 2);
}

//==============================================================================
TEST_F (VynLibUSBManagerTest, DestructionWhileTheThreadPumpsEventsEndsWellWithinTheLimit)
{
    // Two filters give the manager registrations to undo when it is deleted, and not just a thread
    // to stop.
    manager->addDeviceFilter (0x9527, 0xC157);
    manager->addDeviceFilter (0x0483, 0x5550);

    CountingListener listener;
    manager->addListener (&listener);

    // Where hot-plug is missing, the test makes no claim about the thread and checks the deletion
    // alone.
    if (hotplugRegistrationsExpected())
    {
        // Let the thread get into libusb's event wait before it is asked to stop.
        EXPECT_TRUE (manager->isThreadRunning());
        testing_helpers::runMessageLoopFor (100);
        EXPECT_TRUE (manager->isThreadRunning());
    }

    // The thread must end by itself: a thread that JUCE has to kill by force at the end of
    // the stop's timeout raises a JUCE assertion, which fails the test.
    manager.reset();

    EXPECT_EQ (VynLibUSBManagerTestAccess::getInstanceWithoutCreating(), nullptr);
    // Neither registering the filters nor stopping the thread may look like a device event to a
    // listener.
    EXPECT_EQ (listener.calls.load(), 0);
}

TEST_F (VynLibUSBManagerTest, DevicesAlreadyAttachedProduceNoEvent)
{
    // The list is global and still holds what earlier tests registered, so it is emptied before
    // the calls under test.
    takeRegistrations();

    // The program's own setup: two filters, then the listener.
    manager->addDeviceFilter (0x9527, 0xC157);
    manager->addDeviceFilter (0x0483, 0x5550);

    CountingListener listener;
    manager->addListener (&listener);
    // Checked right after the setup, because events for attached devices would come from inside
    // the registration calls.
    EXPECT_EQ (listener.calls.load(), 0);
    EXPECT_EQ (VynLibUSBManagerTestAccess::getFilters (*manager).size(), 2);

    if (! hotplugRegistrationsExpected())
        GTEST_SKIP() << "libusb offers no hot-plug here, so nothing is registered";

    // Registered without LIBUSB_HOTPLUG_ENUMERATE, with which libusb would report every
    // matching device that is already attached as arrived, at once, inside the call.
    const auto made = takeRegistrations();
    // The order matters as well as the values: arrival and then removal for each filter, with the
    // filters in the order they were added. The 0 in the second place is the flags argument.
    const Registration expected[] = { { LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0, 0x9527, 0xC157, LIBUSB_HOTPLUG_MATCH_ANY },
                                      { LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,    0, 0x9527, 0xC157, LIBUSB_HOTPLUG_MATCH_ANY },
                                      { LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0, 0x0483, 0x5550, LIBUSB_HOTPLUG_MATCH_ANY },
                                      { LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,    0, 0x0483, 0x5550, LIBUSB_HOTPLUG_MATCH_ANY } };
    // An assertion, because the loop below indexes expected by the size of made and must not run
    // past its four entries.
    ASSERT_EQ (made.size(), std::size (expected));

    for (size_t i = 0; i < made.size(); ++i)
    {
        SCOPED_TRACE ("registration " + std::to_string (i));
        EXPECT_EQ (made[i].events, expected[i].events);
        EXPECT_EQ (made[i].flags, expected[i].flags);
        EXPECT_EQ (made[i].vendorId, expected[i].vendorId);
        EXPECT_EQ (made[i].productId, expected[i].productId);
        EXPECT_EQ (made[i].deviceClass, expected[i].deviceClass);
    }
}

#if JUCE_LINUX
// Uses no fixture, because the list of watched descriptors has to be read before the manager
// exists.
TEST (VynLibUSBManagerUdevSource, TheMonitorIsWatchedByTheMessageLoopOnlyWhileTheManagerLives)
{
    ASSERT_EQ (VynLibUSBManagerTestAccess::getInstanceWithoutCreating(), nullptr);

    // Sorted because std::set_difference requires it, and so that the comparison at the end does
    // not depend on the order in which descriptors were registered.
    auto sorted = [] (std::vector<int> fds) { std::sort (fds.begin(), fds.end()); return fds; };
    const auto before = sorted (juce::LinuxEventLoopInternal::getRegisteredFds());

    std::unique_ptr<VynLibUSBManager> manager (VynLibUSBManager::getInstance());
    const auto during = sorted (juce::LinuxEventLoopInternal::getRegisteredFds());

    // Where udev cannot give a monitor the manager runs without one and watches nothing.
    std::vector<int> added;
    // Takes the difference instead of comparing sizes, so descriptors that were watched before the
    // manager was made are left out. With a udev monitor exactly one is new, without one none is.
    std::set_difference (during.begin(), during.end(), before.begin(), before.end(), std::back_inserter (added));
    EXPECT_EQ (added.size(), VynLibUSBManagerTestAccess::hasSystemDeviceSource (*manager) ? 1u : 0u);

    // Deleting the manager must also take its descriptor out of the message loop, or the loop
    // would go on calling into an object that is gone.
    manager.reset();
    EXPECT_EQ (sorted (juce::LinuxEventLoopInternal::getRegisteredFds()), before);
}
#endif
