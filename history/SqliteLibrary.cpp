/*
 * Binds SQLite at run time: one call opens the shared library and then looks up each entry point
 * by its exported name, filling the function pointers the owner calls through.
 */
#include "history/SqliteLibrary.h"

#include "platform/LibraryFunction.h"

bool SqliteLibrary::load()
{
   #if JUCE_WINDOWS || defined (_WIN32)
    const char* name = "sqlite3.dll";
   #else
    // The name carries the ABI number because a plain libsqlite3.so usually comes only with
    // development packages.
    const char* name = "libsqlite3.so.0";
   #endif

    // Stops at the first failure, so pointers after it keep their nullptr: without sqlite3_step,
    // for instance, reset and lastInsertRowId are never looked up. After false, call none of them.
    return library.open (name)
        && loadLibraryFunction (library, open, "sqlite3_open_v2")
        && loadLibraryFunction (library, close, "sqlite3_close")
        && loadLibraryFunction (library, busyTimeout, "sqlite3_busy_timeout")
        && loadLibraryFunction (library, errorMessage, "sqlite3_errmsg")
        && loadLibraryFunction (library, errorCode, "sqlite3_errcode")
        && loadLibraryFunction (library, prepare, "sqlite3_prepare_v2")
        && loadLibraryFunction (library, finalize, "sqlite3_finalize")
        && loadLibraryFunction (library, bindText, "sqlite3_bind_text")
        && loadLibraryFunction (library, bindInt64, "sqlite3_bind_int64")
        && loadLibraryFunction (library, bindNull, "sqlite3_bind_null")
        && loadLibraryFunction (library, step, "sqlite3_step")
        && loadLibraryFunction (library, reset, "sqlite3_reset")
        && loadLibraryFunction (library, columnCount, "sqlite3_column_count")
        && loadLibraryFunction (library, columnText, "sqlite3_column_text")
        && loadLibraryFunction (library, columnInt64, "sqlite3_column_int64")
        && loadLibraryFunction (library, lastInsertRowId, "sqlite3_last_insert_rowid");
}
