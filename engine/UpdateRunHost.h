#pragma once

#include "engine/MatchingDevice.h"
#include "engine/RunClock.h"
#include "engine/UpdateAdmission.h"
#include "firmware/HID_Write_Thread.h"
#include "history/UpdateHistory.h"

#include <functional>

//==============================================================================
/**
    What an update run (UpdateBatch) works on: the devices the chosen image is for, as
    searches find them, and their transfers. The program's is SessionRunHost, over an
    UpdateSession; tests drive the same run over a scripted bus on a clock of their own.

    Message thread only; every Listener call comes on it.
*/
class UpdateRunHost
{
public:
    virtual ~UpdateRunHost() = default;

    /** What the run hears. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** A search has ended: the matching devices attached now, with the versions they gave.
            afterDeviceChange: the search followed a device change (udev reporting a device
            again, for instance once it has granted access).
        */
        virtual void devicesFound (const juce::Array<MatchingDevice>& devices, bool afterDeviceChange) = 0;

        /** A transfer has ended and its write thread with it: Failure::none when every block
            was written; writingBegan once the device had been opened and written to.
        */
        virtual void transferEnded (const MatchingDevice& device, HID_Write_Thread::Failure failure, bool writingBegan) = 0;
    };

    /** The one listener (null: none). */
    virtual void setListener (Listener* listener) = 0;

    /** The clock the run goes by. */
    virtual RunClock& getClock() = 0;

    /** From now on only devices this picks count (empty: every matching device); with
        watchChanges, device changes lead to searches, also while devices are written.
    */
    virtual void beginRun (std::function<bool (const HidDeviceEntry&)> selector, bool watchChanges) = 0;

    /** Searches for the devices as soon as the message loop gets to it. */
    virtual void searchSoon() = 0;

    /** True while a search is under way or due (a device is being asked for its version, or
        device changes are settling): a device that came may not have been reported yet.
    */
    virtual bool isSearching() const = 0;

    /** The image's verdict under these rules (read as a transfer reads it for a checksum). */
    virtual UpdateAdmission::Image judgeImage (const UpdateAdmission::Rules& rules) = 0;

    /** The update the record knows this device was left in the middle of (id 0: none). */
    virtual UpdateHistory::Entry interruptedUpdateOf (const HidDeviceEntry& device) = 0;

    /** The version the image brings. */
    virtual juce::String imageVersion() const = 0;

    /** How long writing the image into a device takes at the least: a check holds its batch
        open this long after a device it checked, as writing that device would.
    */
    virtual double shortestWriteMs() const = 0;

    /** Everything an update of this device does before it writes, without writing. */
    virtual HID_Write_Thread::Failure check (const HidDeviceEntry& device) = 0;

    /** Starts writing this device beside any others: Failure::none when its transfer started,
        else why it did not (transferEnded() is then not called for it).
    */
    virtual HID_Write_Thread::Failure start (const MatchingDevice& device) = 0;

    /** Calls then once what the run's transfers recorded has had its chance to reach the
        records and what went wrong with that has been said (at once when nothing is under
        way). A new call, or setListener (nullptr), forgets a call not made yet.
    */
    virtual void whenRecordsAreKept (std::function<void()> then)       { if (then != nullptr) then(); }
};
