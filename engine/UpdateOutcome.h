#pragma once

#include "engine/DeviceSelection.h"
#include "firmware/HID_Write_Thread.h"
#include "engine/MatchingDevice.h"
#include "engine/UpdateAdmission.h"

//==============================================================================
/**
    What one update run did, device by device, and the one exit status it ends with. Both
    front ends show it: vyn-dfu as its summary and status in every mode, the window as its
    final alert. Nobody else computes a status.

    The status rule, in this order:
      - the image was refused before any device was looked at: its failure's status;
      - the question before writing was answered no: 6;
      - no device was dealt with: 6 when a stop (signal, "no" at the question) ended the run,
        else 4 (no matching device, or several where one was asked for);
      - a device that failed, another maker's device the user did not name (3), a device a
        stop kept from being written (6), or a selector value
        that found no device (4): the lowest such status (the order of the documented table:
        1 transfer failed, 2 the image file is gone or unreadable, 3 image refused, 4 a value
        found nothing, 5 no permission, 6 stopped);
      - no device written or checked (each already on the image's version or a newer one): 7;
      - otherwise 0.
    An output that failed before any device was written turns a status of 0, 6 or 7 into 2:
    what was done could not be shown.
*/
struct UpdateOutcome
{
    /** How one device fared. */
    enum class Result
    {
        updated,        // every block written
        checked,        // --check: it could be written; nothing was
        notWritten,     // its verdict kept it from being written (same or newer version)
        stopped,        // a stop came before it was written (a signal, "no" at the question)
        failed,         // the transfer (or the check) failed: failure says why
        left            // it was unplugged before it was written
    };

    /** One device of the run; a station lists a device again for each time it was written. */
    struct Device
    {
        MatchingDevice device;
        UpdateAdmission::DeviceVerdict verdict = UpdateAdmission::DeviceVerdict::writable;
        Result result = Result::updated;
        HID_Write_Thread::Failure failure = HID_Write_Thread::Failure::none;
        juce::String versionAfter;      // the image's version once updated; the version before when nothing was written; empty (unknown) when writing failed part way
        bool writingBegan = false;      // the device was opened and written to
        double seconds = 0.0;           // from its start to its end; 0 when it was not written

        /** This device's part of the status: 0 written or checked, 7 not written (3 when it is
            another maker's), 6 stopped, else the failure's; left devices have no part (-1).
        */
        int exitStatus() const;
    };

    juce::Array<Device> devices;

    /** Selector values that picked no device the image is for (several values given). */
    juce::Array<DeviceSelection::Value> valuesFoundNothing;

    /** Several devices matched where one was asked for; nothing was written. */
    juce::Array<MatchingDevice> severalDevices;

    /** The image's verdict: anything but writable refused it before any device was looked at. */
    UpdateAdmission::ImageVerdict imageVerdict = UpdateAdmission::ImageVerdict::writable;

    /** A stop request (a signal, or "no" at the question) ended the run. */
    bool stopped = false;

    /** The question before writing was answered no: nothing was written (status 6). */
    bool declined = false;

    /** What the run did could not all be shown (vyn-dfu's output failed). */
    bool outputFailed = false;

    /** The run's exit status (see the rule above). */
    int exitStatus() const;

    int count (Result result) const;
};
