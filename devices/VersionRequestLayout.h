#pragma once

//==============================================================================
/** The version question the updater asks a device in its firmware-update mode, and the
    device's answer. The request is a 65-byte output report (report ID 0 in front); the reply
    is a 64-byte input report whose text starts at byte 3 and ends at the first NUL.

    Plain C++, so that the devices the tests stand up answer with this same layout.
*/
struct VersionRequestLayout
{
    static constexpr int requestSize        = 65;
    static constexpr int commandOffset      = 1;
    static constexpr int replySize          = 64;
    static constexpr int replyTextOffset    = 3;
    static constexpr int replyTimeoutMs     = 500;
    static constexpr int longestReplyText   = replySize - replyTextOffset - 1;   // leaves room for the NUL

    static constexpr unsigned char command  = 0x56;    // "V"

    static_assert (requestSize == replySize + 1, "the request carries the report ID in front of the data");
    static_assert (replyTextOffset < replySize, "the reply has room for its text");
};
