#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/*
    The settings folder of the program: one process-wide folder inside the user's
    documents folder, and whole-file reads and writes of small files in it.

    These are called on the message thread only; the folder they keep is shared by
    the whole process and is not locked.
*/

/** Makes the settings folder known and creates it (with its parents) if it is missing.

    The folder is the user's documents folder (juce::File::userDocumentsDirectory)
    joined with subFolder, whose "/" separate its levels on every platform. The path kept
    is that folder, a separator and fileName; the program passes an empty fileName, so it
    is the folder with a trailing separator. A folder that cannot be created is ignored:
    later reads then find nothing and later writes fail silently.
*/
void setConfigDirectory (const juce::String& subFolder, const juce::String& fileName);

/** The path kept by the last setConfigDirectory call; empty before the first one. */
juce::String getConfigDirectory();

/** Reads the start of a file in the settings folder.

    If the file does not exist, is a folder or cannot be opened, returns -1. With size > 0,
    reads up to size bytes from the start of the file into buffer and returns how many
    were read; with size <= 0, reads nothing and returns the file's length.
*/
int readConfigFile (void* buffer, int size, const juce::String& fileName);

/** A small text file in the settings folder, read whole as UTF-8.

    Empty when the settings folder is not known yet, or the file is missing, empty, longer
    than maxBytes or cannot be read whole: a file that large is none of ours.
*/
juce::String readConfigText (const juce::String& fileName, int maxBytes);

/** Replaces the whole content of a file in the settings folder with size bytes of data.

    The parent folder is created if needed. The bytes go to a temporary file that then
    takes the target's place, so an interrupted write leaves either the old content or the
    new one. A size of 0 deletes the file; a negative size writes nothing. Failures are
    not reported.
*/
void writeConfigFile (const void* data, int size, const juce::String& fileName);
