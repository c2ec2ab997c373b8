#pragma once

#include "firmware/HID_Write_Thread.h"

//==============================================================================
/**
    What each way a transfer can fail means to the people and scripts that see it: the one
    table behind vyn-dfu's exit statuses, JSON reasons and messages and the window's alerts.
*/
struct TransferFailures
{
    /** One failure, as every front end shows it. */
    struct Row
    {
        HID_Write_Thread::Failure failure;
        int exitStatus;                 /**< vyn-dfu's exit status (ExitCode) */
        const char* reason;             /**< the "reason" of vyn-dfu's JSON fail event */
        const char* message;            /**< English, for vyn-dfu; "{device}" stands for the device's path */
        const char* windowTextKey;      /**< the key of the window's failure alert text */
    };

    /** The row of this failure; an unknown value gets the row of a failed write. Each cause
        the user can act on (the file, the permission, another program, the device or its
        cable) has a window text of its own.
    */
    static const Row& of (HID_Write_Thread::Failure failure) noexcept;

    /** The row's English message about the device at this path. */
    static juce::String messageFor (HID_Write_Thread::Failure failure, const juce::String& devicePath);

    /** Every row, one per Failure value. */
    static constexpr int numRows = 14;
    static const Row rows[numRows];
};
