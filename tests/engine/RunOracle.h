#pragma once

// What an update run must do over a scripted world, worked out millisecond by millisecond
// from the documented rules alone (written apart from UpdateBatch, which is event-driven):
// which plug of which device ends how, and the exit status.

#include "ScriptedRun.h"

#include "engine/UpdateOutcome.h"

#include <string>
#include <vector>

namespace testing_helpers
{
    /** A run's options, as vyn-dfu or the window would give them. */
    struct RunPlan
    {
        bool all = false;                   // --all (else one device, or the serials below)
        std::vector<std::string> serials;   // --serial, each; two or more take several
        bool wait = false, station = false, check = false;
        bool window = false;                // the window's Start Update: the devices shown at 0, one question for those up to date (answer yes or no)
        int waitSeconds = 0;

        enum class Answer { notAsked, yes, no, never };
        Answer answer = Answer::notAsked;   // the question before writing, answered this long after it is asked
        int answerAfterMs = 200;
        int signalMs = -1;                  // a stop request then; -1 none

        bool takesSeveral() const noexcept  { return all || serials.size() > 1; }
    };

    /** How one plug of one device ended. */
    struct PlugOutcome
    {
        std::string serial;
        UpdateOutcome::Result result = UpdateOutcome::Result::updated;
        HID_Write_Thread::Failure failure = HID_Write_Thread::Failure::none;

        std::string text() const;
        bool operator< (const PlugOutcome& other) const   { return text() < other.text(); }
    };

    struct OracleVerdict
    {
        std::vector<PlugOutcome> devices;   // sorted
        int exitStatus = 0;
        bool ends = true;                   // false: the run goes on past the horizon
        double endMs = 0.0;
    };

    /** The oracle's verdict for this world (copied: writes change it) and plan. */
    OracleVerdict predictRun (ScriptedWorld world, const RunPlan& plan, const std::string& imageVersion, double horizonMs);
}
