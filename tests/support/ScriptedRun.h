#pragma once

// A scripted world for update runs in virtual time: a clock moved by hand, devices that are
// plugged, answer, grant access, take or refuse writes and leave at scripted moments, and a
// run host (UpdateRunHost) over them. The world's rules (when a device is visible to a
// search, what a write does) are defined here once, for the host and for the tests' oracle.

#include "engine/UpdateRunHost.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_helpers
{
    //==============================================================================
    /** A clock that moves only when told, firing timers and scripted actions in order of
        their time (and, at the same time, of their scheduling).
    */
    class VirtualClock  : public RunClock
    {
    public:
        double nowMs() const override       { return now; }

        /** Runs this at that time (not before now). */
        void at (double timeMs, std::function<void()> action);

        /** Runs the next due timer or action if it is due by limitMs; false when none is. */
        bool runNext (double limitMs);

        /** Runs everything due up to limitMs, then stands at limitMs. */
        void advanceTo (double limitMs);

    protected:
        void schedule (RunTimer& timer, int delayMs) override;
        void cancel (RunTimer& timer) override;

    private:
        struct Due
        {
            RunTimer* timer = nullptr;
            std::function<void()> action;
        };

        double now = 0.0;
        long sequence = 0;
        std::map<std::pair<double, long>, Due> queue;
    };

    //==============================================================================
    /** The world's fixed timings. */
    struct WorldTiming
    {
        static constexpr int reportDelayMs = 20;        // a device change is searched for after this
        static constexpr int noAnswerMs = 500;          // a version question that gets no answer
        static constexpr int shortestWriteMs = 1007;    // no scripted write is shorter
    };

    /** How a write of a device ends. */
    enum class WriteFate { written, fails, unplugs };

    /** One scripted device. Times in ms of the run; a plug before 0 is attached at its start. */
    struct ScriptedDevice
    {
        std::string serial;
        int plugMs = -5000;
        int unplugMs = -1;              // -1: never
        int replugMs = -1;              // -1: never; else after unplugMs
        std::string version = "1.0.3";  // what it answers
        int answerMs = 0;               // how long its answer takes; noAnswerMs: none comes
        int accessMs = -10000;          // it may be opened from then on (udev reports a change then)
        WriteFate fate = WriteFate::written;
        int writeMs = WorldTiming::shortestWriteMs;     // a whole write; a failing one ends half way
        bool interrupted = false;       // the record holds an interrupted update of it
    };

    /** The devices of a schedule and what writing does to them; shared by the host and the
        oracle, so that both see one world.
    */
    class ScriptedWorld
    {
    public:
        explicit ScriptedWorld (std::vector<ScriptedDevice> devices);

        const std::vector<ScriptedDevice>& getDevices() const noexcept     { return devices; }
        int indexOf (const juce::String& serial) const;

        /** Which plug of the device is attached at t (0 first, 1 replugged), or -1. */
        int plugAt (int device, double t) const;

        /** Which plug a search at t reports (changes are seen reportDelayMs later, a new
            device once it has answered), or -1.
        */
        int visiblePlugAt (int device, double t) const;

        /** True while a change has happened that no search has reported yet. */
        bool isChangePendingAt (double t) const;

        /** Every moment at which a search after a device change reports. */
        std::vector<double> reportTimes() const;

        /** The version a search at t hears from the device (empty: no answer, or no access). */
        juce::String versionAt (int device, double t) const;

        bool mayOpenAt (int device, double t) const     { return t >= devices[(size_t) device].accessMs; }

        /** The device as a search at t reports it. */
        MatchingDevice matchingDevice (int device, double t) const;

        /** How a write of the device started at startMs ends: when, how, whether it touched
            the device, and whether it makes the device leave the bus (unplugByWrite then).
        */
        struct Write
        {
            double endMs = 0.0;
            HID_Write_Thread::Failure failure = HID_Write_Thread::Failure::none;
            bool began = false, unplugs = false;
        };

        Write writeOf (int device, double startMs) const;

        /** A write that makes the device leave the bus ends its plug then. */
        void unplugByWrite (int device, double t);

        static juce::String pathOf (int device)        { return "/dev/hidraw" + juce::String (device); }

    private:
        std::vector<ScriptedDevice> devices;
        std::vector<double> forcedUnplugMs;
    };

    //==============================================================================
    /** An UpdateRunHost over a scripted world on a virtual clock, keeping each device's flash
        and the record's interrupted updates as writes change them.
    */
    class ScriptedRunHost  : public UpdateRunHost
    {
    public:
        ScriptedRunHost (ScriptedWorld& world, VirtualClock& clock, juce::String imageVersion);

        void setListener (Listener* l) override             { listener = l; }
        RunClock& getClock() override                       { return clock; }
        void beginRun (std::function<bool (const HidDeviceEntry&)> selector, bool watchChanges) override;
        void searchSoon() override;
        bool isSearching() const override;
        UpdateAdmission::Image judgeImage (const UpdateAdmission::Rules&) override     { return {}; }
        UpdateHistory::Entry interruptedUpdateOf (const HidDeviceEntry& device) override;
        juce::String imageVersion() const override          { return version; }
        double shortestWriteMs() const override             { return WorldTiming::shortestWriteMs; }
        HID_Write_Thread::Failure check (const HidDeviceEntry& device) override;
        HID_Write_Thread::Failure start (const MatchingDevice& device) override;

        /** The matching devices a search now would report. */
        juce::Array<MatchingDevice> currentDevices() const;

        /** What the devices hold: "image" once written whole, "part" after a write that
            ended part way, empty when never written.
        */
        std::vector<std::string> flash;

        /** How many writes each device has received. */
        std::vector<int> writes;

    private:
        void report (bool afterDeviceChange);

        ScriptedWorld& world;
        VirtualClock& clock;
        juce::String version;
        Listener* listener = nullptr;
        std::function<bool (const HidDeviceEntry&)> selector;
        std::vector<bool> recordInterrupted, writing;
        bool watching = false;
    };
}
