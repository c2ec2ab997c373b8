#pragma once

#include <juce_core/juce_core.h>

#include <memory>

//==============================================================================
/**
    Ships the local record's rows to the site record (SiteRecord) in the background: the
    outbox of the local file (LocalOutbox) is sent on a thread of its own, so a server that
    is down, slow or refuses the login never delays or fails an update; its rows wait in the
    local file. The sender tries again when a transfer begins, at its start, and on a timer
    that waits longer after each failure (firstRetryMs, doubled up to longestRetryMs).

    Nothing is held between passes: the local file, libsqlite3, libpq and the connection are
    opened for a pass that has rows to send and let go of after it.

    Every member may be called from any thread but the sender's own.
*/
class SiteRecordSender
{
public:
    /** The wait before the first retry after a failed pass; each further failure doubles it. */
    static constexpr int firstRetryMs = 1000;

    /** The longest wait between retries. */
    static constexpr int longestRetryMs = 60000;

    /** How long a pass waits after the row that asked for it: the first reports of a
        transfer that just began go out before the sender opens anything.
    */
    static constexpr int passDelayMs = 100;

    /** How long the destructor waits for the sender's thread to notice that it should end. */
    static constexpr int stopTimeoutMs = 10000;

    /** Ships the rows of this local record to the server this libpq connection string names. */
    SiteRecordSender (const juce::String& conninfo, const juce::File& localRecord);

    /** Stops the sender: a connection or statement under way is given up (within 100 ms,
        or the local file's busy timeout); its rows stay in the outbox. A thread that has
        not ended after stopTimeoutMs is left to end on its own (or with the process): it
        owns what it uses, and is never killed.
    */
    ~SiteRecordSender();

    /** Starts the thread, which sends what waits in the outbox at once. */
    void start();

    /** Says that the local record has a new or changed row: a pass is made at once, unless
        the server failed lately and the retry timer has not run out; a new transfer
        (newTransfer) is worth a try even then. Never waits.
    */
    void rowsWritten (bool newTransfer);

    /** Waits until no pass runs and none is due at once, for at most timeoutMs; true when
        that came. What could not be sent by then stays in the outbox.
    */
    bool waitUntilIdle (int timeoutMs);

    /** True while no pass runs and none is due at once (a retry after a failure may be due
        later): what waited has been tried. Never waits.
    */
    bool isIdle() const;

    /** A note on the station (a record that moved to another machine got a new station ID),
        what the connection warned of (a server that is not verified) and the first problem
        the sender met (the server could not be reached, refused the login or a statement,
        the connection string is not valid), each once, in one sentence: empty when there was
        none, or it was taken. Said once per run, however often it happens again; whether the
        rows still wait is said as it stands when it is taken.
    */
    juce::String takeProblemToReport();

    /** How many rows this sender has stored on the server. */
    int getRowsSent() const;

private:
    /** The thread and all it uses, shared by this object and the thread itself. */
    class Worker;
    std::shared_ptr<Worker> worker;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SiteRecordSender)
};
