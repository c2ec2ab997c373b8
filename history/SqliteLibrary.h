#pragma once

#include <juce_core/juce_core.h>

#include <sqlite3.h>

//==============================================================================
/**
    libsqlite3, opened at run time while a record is open, so that an idle window carries
    neither the library nor its page cache. Each function is called exactly as sqlite3.h
    declares it.

    The owner calls load() once and keeps the object while any connection it opened with
    it is open. Not shared between threads by itself: each owner serialises its own calls.
*/
struct SqliteLibrary
{
    SqliteLibrary() = default;

    /** Opens the library and finds every function below; false when either fails. */
    bool load();

    juce::DynamicLibrary library;
    decltype (&::sqlite3_open_v2) open = nullptr;
    decltype (&::sqlite3_close) close = nullptr;
    decltype (&::sqlite3_busy_timeout) busyTimeout = nullptr;
    decltype (&::sqlite3_errmsg) errorMessage = nullptr;
    decltype (&::sqlite3_errcode) errorCode = nullptr;
    decltype (&::sqlite3_prepare_v2) prepare = nullptr;
    decltype (&::sqlite3_finalize) finalize = nullptr;
    decltype (&::sqlite3_bind_text) bindText = nullptr;
    decltype (&::sqlite3_bind_int64) bindInt64 = nullptr;
    decltype (&::sqlite3_bind_null) bindNull = nullptr;
    decltype (&::sqlite3_step) step = nullptr;
    decltype (&::sqlite3_reset) reset = nullptr;
    decltype (&::sqlite3_column_count) columnCount = nullptr;
    decltype (&::sqlite3_column_text) columnText = nullptr;
    decltype (&::sqlite3_column_int64) columnInt64 = nullptr;
    decltype (&::sqlite3_last_insert_rowid) lastInsertRowId = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SqliteLibrary)
};
