#pragma once

//==============================================================================
/** The exit statuses of vyn-dfu. Scripts rely on these numbers: never renumber them. */
struct ExitCode
{
    static constexpr int success        = 0;    // done; for flash: the image was written
    static constexpr int transferFailed = 1;    // the transfer started and did not complete
    static constexpr int usageError     = 2;    // unknown command or option, missing or unreadable file
    static constexpr int imageRefused   = 3;    // the file is not a firmware image the updater accepts
    static constexpr int noDevice       = 4;    // no matching device, or several without a selector (--device, --serial, --port) or --all
    static constexpr int noPermission   = 5;    // the device node cannot be opened for lack of permission
    static constexpr int interrupted    = 6;    // stopped (signal or answer) before anything was written
    static constexpr int upToDate       = 7;    // flash: the device already runs the image's version; nothing was written
};
