// The updater's entry: JUCE's application main creates the application object, runs
// the single-instance test and the message loop.

#include "app/VYNDFUUpdaterApplication.h"

START_JUCE_APPLICATION (VYNDFUUpdaterApplication)
