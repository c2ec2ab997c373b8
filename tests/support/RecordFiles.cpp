/*
 * Changes a record's SQLite file through a connection of its own, opened and closed within each
 * call, and turns an SQLite error into a failure of the running test.
 */
#include "RecordFiles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace testing_helpers
{
    bool executeOnRecord (const juce::File& file, const juce::String& sql)
    {
        sqlite3* db = nullptr;

        if (sqlite3_open (file.getFullPathName().toRawUTF8(), &db) != SQLITE_OK)
        {
            ADD_FAILURE() << "cannot open " << file.getFullPathName() << ": " << (db != nullptr ? sqlite3_errmsg (db) : "");
            // SQLite can hand out a handle even when opening fails, so it is closed here too;
            // closing a null one does nothing.
            sqlite3_close (db);
            return false;
        }

        const auto ok = sqlite3_exec (db, sql.toRawUTF8(), nullptr, nullptr, nullptr) == SQLITE_OK;

        if (! ok)
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg (db);

        sqlite3_close (db);
        return ok;
    }

    int goneProcessId()
    {
        const auto maxPid = juce::File ("/proc/sys/kernel/pid_max").loadFileAsString().trim().getIntValue();
        EXPECT_GT (maxPid, 0) << "/proc/sys/kernel/pid_max gives no number";
        // A limit of 32768 gives 32769.
        return maxPid + 1;
    }

    bool leaveUpdatesToAGoneProcess (const juce::File& file, const juce::String& condition)
    {
        return executeOnRecord (file, "UPDATE updates SET pid = " + juce::String (goneProcessId())
                                          + (condition.isNotEmpty() ? " WHERE " + condition : juce::String()));
    }
}
