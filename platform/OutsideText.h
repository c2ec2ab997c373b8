#pragma once

#include <juce_core/juce_core.h>

#include <cstring>

//==============================================================================
/**
    Text that comes from outside (a device's strings, an image's names and notes, a file
    name, a server's messages and values) made safe for the place it is shown: the one
    escaping of the program, so that no such text can move a terminal's cursor, retitle it,
    ring its bell, reverse the rest of a line or run as a spreadsheet formula.

    Every function reads its input once and builds its result once: the time is linear in
    the text, whatever it holds. Any thread.
*/
struct OutsideText
{
    /** Where a text keeps a byte that is no UTF-8 (a file name in another encoding):
        U+DC80 to U+DCFF (as Python's "surrogateescape" does), which no valid UTF-8 decodes to.
    */
    static constexpr juce::juce_wchar rawByteBase = 0xdc00;

    /** The byte fromBytes() kept at this character, or -1 for any other character: the one
        test for a byte that is no UTF-8.
    */
    static constexpr int rawByteOf (juce::juce_wchar c) noexcept
    {
        return c >= rawByteBase + 0x80 && c <= rawByteBase + 0xff ? (int) (c - rawByteBase) : -1;
    }

    /** Bytes from outside as text: UTF-8 where they are UTF-8, each other byte (and a NUL) kept
        as rawByteBase + byte, which printable() shows as \xNN.
    */
    static juce::String fromBytes (const char* bytes, size_t size);

    /** The text for a text output (a terminal, a label, a log): every control character (C0,
        DEL, C1) and a kept raw byte as \xNN, a backslash as \\, and every invisible format
        character (bidirectional embeddings, overrides and isolates, zero-width and other
        format characters, line and paragraph separators, lone surrogates) as \uXXXX (or
        \UXXXXXXXX above U+FFFF). With keepLineBreaks, '\n' stays a line break.
    */
    static juce::String printable (const juce::String& text, bool keepLineBreaks = false);

    /** True for the characters printable() writes as \u or \U although they are no control
        characters: those that show nothing themselves but change how the text around them
        is laid out.
    */
    static bool isInvisibleFormatCharacter (juce::juce_wchar c) noexcept;

    /** One CSV field (RFC 4180) as a spreadsheet may open it safely: printable() (so no
        control character or line break is left), a field that begins with '=', '+', '-',
        '@', a tab or a carriage return (which a spreadsheet would run as a formula) led by
        a single quote, and a field that holds a comma or a double quote
        first quoted, with each double quote doubled.
    */
    static juce::String csvField (const juce::String& text);

    /** At most maxBytes of the text's UTF-8, cut at a character's start; a cut text ends
        with moreBytesNote() for the bytes left out (and alsoLeftOut more, which the caller
        did not even read: then the note is added even to a text that fits).
    */
    static juce::String capped (const char* utf8, size_t size, size_t maxBytes, juce::uint64 alsoLeftOut = 0);

    static juce::String capped (const juce::String& text, size_t maxBytes)
    {
        // The bytes the text holds, which (for a text read leniently) need not be as many as
        // its characters would take when written again.
        const auto* utf8 = text.toRawUTF8();
        return capped (utf8, std::strlen (utf8), maxBytes);
    }

    /** The note capped() adds for the N bytes left out: " … (N more bytes)". */
    static juce::String moreBytesNote (juce::uint64 bytesLeftOut);
};
