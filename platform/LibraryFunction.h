#pragma once

#include <juce_core/juce_core.h>

/** Looks a function up by name in an opened library and stores it in a pointer of the
    function's own declared type (such as decltype (&::sd_bus_open_system)), so that a
    library opened at run time is called exactly as its header declares it.

    Returns false, leaving the pointer null, when the library lacks the function.
*/
template <typename FunctionPointer>
bool loadLibraryFunction (juce::DynamicLibrary& library, FunctionPointer& function, const char* name)
{
    function = reinterpret_cast<FunctionPointer> (library.getFunction (name));
    return function != nullptr;
}
