#pragma once

#include <juce_core/juce_core.h>

#include "devices/HidDeviceScanner.h"
#include "firmware/TrustedKeys.h"
#include "history/UpdateHistory.h"

//==============================================================================
/**
    Where vyn-dfu's output goes. Results go to standard output: readable text, or with
    --json one JSON object per line. Messages meant for a person (prompts, notes, errors)
    go to standard error in JSON mode, so that standard output holds only JSON.

    Used on one thread at a time (the message thread while a flash runs).
*/
class ConsoleOutput
{
public:
    /** Where the bytes go, and what standard output is: the process's own standard output
        and error (standardStreams()), or for a test what it keeps in memory.
    */
    struct Streams
    {
        virtual ~Streams() = default;

        /** Writes the bytes to standard output (or standard error); for standard output,
            false with the system's error number when they could not all be written.
        */
        virtual bool write (bool toStandardError, const juce::String& bytes, int& errorNumber) = 0;

        /** Whether standard output is a terminal, and one that redraws a line in place (its
            TERM is not "dumb"); its width and height (80 x 24 when it does not say).
        */
        virtual bool outputIsTerminal() = 0;
        virtual bool outputRedraws() = 0;
        virtual int outputColumns() = 0;
        virtual int outputRows() = 0;
    };

    /** The process's standard output and standard error. */
    static Streams& standardStreams();

    /** jsonLines: --json. streams: the process's own, or a test's (which must outlive this);
        only the process's own standard output can have been closed at the start.
    */
    explicit ConsoleOutput (bool jsonLines, Streams& streams = standardStreams());

    bool isJson() const noexcept                    { return json; }

    /** Makes sure descriptors 0, 1 and 2 are open before anything else opens a file: a
        program started with one of them closed would give it to the next file or socket it
        opens (JUCE's message loop) and write its output there. A closed one is opened on
        /dev/null; a closed standard output counts as one that cannot be written. Call it
        first thing in main.
    */
    static void openClosedStandardStreams();

    /** True when the file descriptor is a terminal. */
    static bool isTerminal (int fd);

    /** What standard output is, as the progress displays ask (see Streams). */
    bool outputIsTerminal() const                   { return streams.outputIsTerminal(); }
    bool outputRedraws() const                      { return streams.outputRedraws(); }
    int outputColumns() const                       { return streams.outputColumns(); }
    int outputRows() const                          { return streams.outputRows(); }

    /** Only errors, no other text (-q). */
    void setQuiet (bool shouldBeQuiet) noexcept     { quiet = shouldBeQuiet; }

    /** Details too (-v). */
    void setVerbose (bool shouldBeVerbose) noexcept { verbose = shouldBeVerbose; }

    /** A line of the result for a reader (standard output; standard error in JSON mode);
        nothing with setQuiet.
    */
    void text (const juce::String& line);

    /** A line only for -v, where text() goes. */
    void detail (const juce::String& line);

    /** True once writing to standard output has failed (a full disk, a reader gone, or it
        was closed when the program started).
    */
    bool hasOutputFailed() const noexcept           { return outputFailed; }

    /** Why standard output could not be written, as the system says it. */
    const juce::String& getOutputError() const noexcept     { return outputError; }

    /** The exit status of a command that ends with this one once its output has been
        written. When standard output could not be written, that is said once on standard
        error, and: before anything was written into a device (devicesWritten false), an
        outcome that says all went well (success, already up to date) turns into a usage
        error; once writing had started, the transfers' outcome stays the status.
    */
    int finalStatus (int status, bool devicesWritten = false);

    /** "vyn-dfu: cannot write to standard output: WHY", and finalStatus() will not say it again. */
    juce::String takeOutputFailureMessage();

    /** An error or warning: always standard error. */
    void error (const juce::String& line);

    /** A question on standard error, the cursor left after it for the answer. */
    void prompt (const juce::String& question);

    /** Says once each key file of the trusted-key folders that trusts nothing. */
    void keyProblems (const TrustedKeys& keys);

    /** One JSON value on one line of standard output (JSON mode only; ignored otherwise). */
    void jsonLine (const juce::var& value);

    /** How a command ended without doing what was asked: the message on standard error (when
        not empty), and with --json the one "fail" event, {"event":"fail","exitCode":status,
        "reason":reason, "message":message, ...extra}.
    */
    void failure (int exitStatus, const juce::String& reason, const juce::String& message,
                  std::initializer_list<std::pair<const char*, juce::var>> extra = {});

    /** Replaces the current terminal line with this text (no newline); text() and error()
        first end such a line.
    */
    void statusLine (const juce::String& line);

    /** Ends a pending status line. */
    void endStatusLine();

    /** Like statusLine, for several lines at once (one per device): each call redraws the
        lines of the last call in place. Lines must fit the terminal, as for statusLine, and
        the caller keeps the block shorter than the terminal. Unlike a status line, the block
        is taken off the screen (not left behind) by endStatusLine(), text() and error(), so
        that what they print scrolls up above it and it is never repeated in the scrollback;
        the caller draws it again afterwards.
    */
    void statusLines (const juce::StringArray& lines);

    /** A JSON object built from name/value pairs. */
    static juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties);

    /** A device as a JSON object: path, vendorId, productId, manufacturer, product, serial,
        port, interface, usagePage (IDs and usage page as hex text).
    */
    static juce::var deviceObject (const HidDeviceEntry& device);

    /** Outside text (what a device, an image, a server or a file name says) as it may be
        shown in a text output (OutsideText::printable). Every outside string goes through
        this before it reaches a text output; JSON carries the text itself.
    */
    static juce::String printable (const juce::String& text);

    /** Like printable, for text of several lines (release notes): each line escaped, the
        line breaks kept.
    */
    static juce::String printableLines (const juce::String& text);

    /** Outside text between double quotes: printable, with a double quote inside as \". */
    static juce::String quoted (const juce::String& text);

    /** How far an interrupted update got: "at least N of M blocks were written" (the record
        saves its progress now and then, so the device may hold more than it says), or, when
        all were written, that only the wait for the device to finish was cut.
    */
    static juce::String interruptedProgress (const UpdateHistory::Entry& entry);

    /** A row of the update history as a JSON object. */
    static juce::var historyObject (const UpdateHistory::Entry& entry);

    /** One line of CSV (RFC 4180, UTF-8) on standard output, each field as
        OutsideText::csvField writes it (escaped, a would-be formula led by a single quote,
        quoted where needed); the line ends with CRLF.
    */
    void csvLine (const juce::StringArray& fields);

    /** The update history's columns in CSV: the header row, and a row's fields in the same
        order (station: the station's ID where the row comes from the site record or a
        station's local record; empty otherwise).
    */
    static juce::StringArray historyCsvHeader();
    static juce::StringArray historyCsvFields (const UpdateHistory::Entry& entry, const juce::String& station);

    /** The value as one line of JSON that any JSON reader takes: JUCE writes BEL as "\a",
        which JSON does not have.
    */
    static juce::String toJson (const juce::var& value);

    /** "manufacturer product (vvvv:pppp)", printable. */
    static juce::String deviceName (const HidDeviceEntry& device);

private:
    void write (bool toStandardError, const juce::String& line);

    /** The one place where bytes go out: a failed write to standard output is noticed here. */
    void put (bool toStandardError, const juce::String& bytes);

    Streams& streams;
    bool json = false, quiet = false, verbose = false;
    bool statusLinePending = false;
    int statusBlockLines = 0;     // lines of the last statusLines() still on screen
    bool outputFailed = false, outputFailureSaid = false;
    juce::String outputError;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConsoleOutput)
};
