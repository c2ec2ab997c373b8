// Watches the hot-plug manager on a real USB bus, for the real-kernel test of its two event
// paths (libusb hot-plug callbacks, udev "hidraw" monitor):
//
//   usb_hotplug_probe VID:PID [VID:PID...]
//
// It runs a JUCE message loop without any window, creates the manager with getInstance(),
// adds itself as its listener and then the hexadecimal vendor:product pairs as filters, in
// that order, so that a callback libusb made while registering would be seen too. Standard
// output gets one line each, flushed, in the order they were posted to the message thread:
//   "sources libusb-hotplug=yes|no udev-monitor=yes|no"   what the manager could set up
//   "ready"                                                the filters are in place
//   "event CODE thread message|libusb|..."                 one listener call and its thread
//   "hidraw-processed-by-udev K/N"                         after each arrival on the message
//                                                          thread: K of the N hidraw nodes
//                                                          have been through udev's rules
//   "mark TEXT"                                            a line TEXT read from standard input
//   "end"                                                  the manager is gone; last line
// It ends with status 0 when standard input closes, 128 + N on signal N and 2 when it is
// still running after 300 s; each way the manager is deleted first, and no event is lost:
// every event it posted is printed before "end".

#include "platform/TerminationSignals.h"
#include "inhouse/VynLibUSBManager.h"
#include "VynLibUSBManagerTestAccess.h"

#include <cerrno>
#include <iostream>
#include <memory>
#include <vector>

#include <unistd.h>

namespace
{
    // A backstop only: the test ends the probe by closing its standard input.
    constexpr int limitSeconds = 300;

    constexpr int exitLimitReached = 2;
    constexpr int exitSignalBase = 128;
    constexpr int exitBadArguments = 64;

    // Every line goes through the message queue, so the output keeps the order in which
    // things were posted there, whichever thread posted them.
    void printLine (const juce::String& line)
    {
        juce::MessageManager::callAsync ([line] { std::cout << line << std::endl; });
    }

    bool parsePair (const juce::String& text, uint16_t& vendorId, uint16_t& productId)
    {
        const auto vendor = text.upToFirstOccurrenceOf (":", false, false);
        const auto product = text.fromFirstOccurrenceOf (":", false, false);

        const auto isHexId = [] (const juce::String& s)
        {
            return s.length() >= 1 && s.length() <= 4 && s.containsOnly ("0123456789abcdefABCDEF");
        };

        if (! isHexId (vendor) || ! isHexId (product))
            return false;

        vendorId = (uint16_t) vendor.getHexValue32();
        productId = (uint16_t) product.getHexValue32();
        return true;
    }

    //==============================================================================
    class UsbHotplugProbe final  : private juce::VynLibUSBManager::Listener,
                                   private juce::Timer
    {
    public:
        struct Pair { uint16_t vendorId, productId; };

        explicit UsbHotplugProbe (const std::vector<Pair>& filters)
        {
            manager.reset (juce::VynLibUSBManager::getInstance());

            if (manager == nullptr)
            {
                printLine ("no manager");
                finish (1);
                return;
            }

            // The listener comes before the filters: an arrival that libusb reported while
            // registering them would otherwise reach no one and go unnoticed.
            manager->addListener (this);

            for (const auto& pair : filters)
                manager->addDeviceFilter (pair.vendorId, pair.productId);

            printLine (juce::String ("sources libusb-hotplug=")
                       + (VynLibUSBManagerTestAccess::getContext (*manager) != nullptr && libusb_has_capability (LIBUSB_CAP_HAS_HOTPLUG) != 0 ? "yes" : "no")
                       + " udev-monitor=" + (VynLibUSBManagerTestAccess::hasSystemDeviceSource (*manager) ? "yes" : "no"));

            juce::LinuxEventLoop::registerFdCallback (STDIN_FILENO, [this] (int) { readInput(); });
            stdinWatched = true;

            signals.watchOnMessageThread ([this] (int signalNumber)
            {
                printLine ("signal " + juce::String (signalNumber));
                finish (exitSignalBase + signalNumber);
            });

            startTimer (limitSeconds * 1000);
            printLine ("ready");
        }

        ~UsbHotplugProbe() override
        {
            stopWatching();
            manager.reset();
        }

        /** The status to end with, once the message loop has stopped. */
        int getExitStatus() const noexcept     { return exitStatus; }

    private:
        // Any thread: the libusb thread calls with the manager's listener lock held, and
        // printLine() only posts.
        void usbDevicesChanged (int event) override
        {
            juce::String thread ("unknown");

            if (juce::MessageManager::existsAndIsCurrentThread())
                thread = "message";
            else if (auto* current = juce::Thread::getCurrentThread())
                thread = current->getThreadName();

            printLine ("event " + juce::String (event) + " thread " + thread);

            // The updater opens a device as soon as it hears of it, which works only once
            // udev has applied its rules (the access grant among them).
            if (thread == "message" && event == juce::VynLibUSBManager::deviceArrived)
                printLine ("hidraw-processed-by-udev " + describeHidrawNodesProcessedByUdev());
        }

        // "K/N": of the N hidraw nodes in sysfs, K have their entry in udev's database,
        // which udev writes when it has run the rules for the node.
        static juce::String describeHidrawNodesProcessedByUdev()
        {
            int processed = 0, total = 0;

            for (const auto& node : juce::File ("/sys/class/hidraw").findChildFiles (juce::File::findFilesAndDirectories,
                                                                                      false, "hidraw*"))
            {
                ++total;
                const auto deviceNumber = node.getChildFile ("dev").loadFileAsString().trim();

                if (deviceNumber.isNotEmpty() && juce::File ("/run/udev/data/c" + deviceNumber).exists())
                    ++processed;
            }

            return juce::String (processed) + "/" + juce::String (total);
        }

        void readInput()
        {
            char buffer[256];
            const auto got = ::read (STDIN_FILENO, buffer, sizeof (buffer));

            if (got < 0 && errno == EINTR)
                return;

            if (got <= 0)
            {
                finish (0);
                return;
            }

            pendingInput += juce::String::fromUTF8 (buffer, (int) got);

            while (pendingInput.containsChar ('\n'))
            {
                printLine ("mark " + pendingInput.upToFirstOccurrenceOf ("\n", false, false));
                pendingInput = pendingInput.fromFirstOccurrenceOf ("\n", false, false);
            }
        }

        void timerCallback() override
        {
            printLine ("limit");
            finish (exitLimitReached);
        }

        void stopWatching()
        {
            stopTimer();

            if (stdinWatched)
                juce::LinuxEventLoop::unregisterFdCallback (STDIN_FILENO);

            stdinWatched = false;
        }

        void finish (int status)
        {
            if (finished)
                return;

            finished = true;
            exitStatus = status;
            stopWatching();

            // Once the manager is deleted its thread has ended, so every event it will ever
            // report has been posted already: it is printed before "end", and the loop stops
            // after that.
            manager.reset();

            printLine ("end");
            juce::MessageManager::getInstance()->stopDispatchLoop();
        }

        std::unique_ptr<juce::VynLibUSBManager> manager;
        TerminationSignals signals;
        juce::String pendingInput;
        bool stdinWatched = false;
        bool finished = false;
        int exitStatus = 0;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UsbHotplugProbe)
    };
}

int main (int argc, char* argv[])
{
    std::vector<UsbHotplugProbe::Pair> filters;

    for (int i = 1; i < argc; ++i)
    {
        UsbHotplugProbe::Pair pair {};

        if (! parsePair (argv[i], pair.vendorId, pair.productId))
        {
            std::cerr << "usage: usb_hotplug_probe VID:PID [VID:PID...] (hexadecimal IDs)" << std::endl;
            return exitBadArguments;
        }

        filters.push_back (pair);
    }

    // A message loop without any window: the udev monitor and posted events are read on it.
    juce::ScopedJuceInitialiser_GUI messageLoop;
    UsbHotplugProbe probe (filters);
    juce::MessageManager::getInstance()->runDispatchLoop();
    return probe.getExitStatus();
}
