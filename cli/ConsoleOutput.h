#pragma once

#include <juce_core/juce_core.h>

#include "devices/HidDeviceScanner.h"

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
    explicit ConsoleOutput (bool jsonLines);

    bool isJson() const noexcept                    { return json; }

    /** True when the file descriptor is a terminal. */
    static bool isTerminal (int fd);

    /** A line of the result for a reader (standard output; standard error in JSON mode). */
    void text (const juce::String& line);

    /** An error or warning: always standard error. */
    void error (const juce::String& line);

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

    /** A JSON object built from name/value pairs. */
    static juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties);

    /** A 16-bit USB ID as four lower-case hex digits, as lsusb shows it. */
    static juce::String hexId (int id);

    /** A device as a JSON object: path, vendorId, productId, manufacturer, product, serial,
        interface, usagePage (IDs and usage page as hex text).
    */
    static juce::var deviceObject (const HidDeviceEntry& device);

    /** "manufacturer product (vvvv:pppp)". */
    static juce::String deviceName (const HidDeviceEntry& device);

private:
    void write (FILE* stream, const juce::String& line);

    bool json = false;
    bool statusLinePending = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConsoleOutput)
};
