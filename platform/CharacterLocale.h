#pragma once

#include <juce_core/juce_core.h>

/** Puts the process's character-type category (LC_CTYPE) into a UTF-8 locale: the user's
    own (from LC_ALL, LC_CTYPE or LANG) when that one is UTF-8, otherwise "C.UTF-8".
    No other category changes, so numbers are still formatted and parsed as in "C".

    hidapi's hidraw backend turns the device's UTF-8 strings into wide strings with the C
    library's multibyte functions; in the "C" locale a non-ASCII manufacturer or product
    name comes out empty, and such a device never matches its image. Call this at the
    start of main, before hid_init and before any other thread runs.

    Returns the name of the character-type locale now in force, or an empty string when no
    UTF-8 locale could be set (the previous one then stays).
*/
juce::String useUtf8CharacterLocale();

/** True when the character-type locale in force encodes text as UTF-8. */
bool isCharacterLocaleUtf8();
