#pragma once

#include <juce_core/juce_core.h>

#include "platform/OutsideText.h"

#include <string>


//==============================================================================
/**
    The FILE argument of vyn-dfu's info and flash: the path of an image file, or "-" for an
    image read from standard input into an anonymous in-memory file (memfd), which then
    stands in for the file everywhere. Says why a path cannot be read as the system does
    (no such file, permission denied, a directory, a loop of symbolic links).
*/
class InputFile
{
public:
    /** Looks at the file the argument names, relative to the working folder; "-" reads
        standard input to its end (at most maxBytes + 1 bytes are kept).
    */
    InputFile (const juce::String& argument, juce::int64 maxBytes);
    ~InputFile();

    /** True when the file can be read; otherwise getError() says why and getReason() gives
        the JSON reason: "noSuchFile", "cannotRead" or "notAFile".
    */
    bool isOk() const noexcept                          { return error.isEmpty(); }
    const juce::String& getError() const noexcept       { return error; }
    const juce::String& getReason() const noexcept      { return reason; }

    /** The path to load: the file itself, or /proc/self/fd/N for standard input's copy. */
    const juce::String& getPath() const noexcept        { return path; }

    /** How messages name the file: its full path, or "standard input". */
    const juce::String& getDisplayName() const noexcept { return displayName; }

    bool isStandardInput() const noexcept               { return memoryFd >= 0 && ! openedByBytes; }

    /** The name the update record keeps: "-" for standard input, else the full path with
        each byte that is no UTF-8 as \xNN (never the /proc path it is read through).
    */
    juce::String getRecordedName() const;

    /** A command-line argument as text: UTF-8 where it is UTF-8; each byte that is not
        (a file name in another encoding) kept as the character OutsideText::rawByteBase +
        byte, so that bytesOf() gives back the very bytes and the file can still be opened.
    */
    static juce::String argumentText (const char* argument);

    /** The bytes of an argument as argumentText read them. */
    static std::string bytesOf (const juce::String& text);

    /** The name with each kept byte as \xNN and everything else as it is: how the update
        record keeps a name that is no UTF-8.
    */
    static juce::String recordedNameOf (const juce::String& name);

private:
    void fail (const juce::String& why, const char* jsonReason);
    void readStandardInput (juce::int64 maxBytes);

    juce::String path, displayName, error, reason;
    int memoryFd = -1;
    bool openedByBytes = false;     // a name that is no UTF-8: the file is read through memoryFd

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InputFile)
};
