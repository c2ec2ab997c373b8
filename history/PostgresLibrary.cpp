#include "history/PostgresLibrary.h"

#include "platform/LibraryFunction.h"

#include <dlfcn.h>

bool PostgresLibrary::load()
{
    // libpq brings OpenSSL and Kerberos, which leave exit handlers and thread-local data
    // behind: unloaded before the process ends, they would be called in unmapped code. Once
    // used, it stays (a program that keeps no site record never loads it).
    static const bool pinned = ::dlopen ("libpq.so.5", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr;

    return pinned
        && library.open ("libpq.so.5")
        && loadLibraryFunction (library, connectStartParams, "PQconnectStartParams")
        && loadLibraryFunction (library, connectPoll, "PQconnectPoll")
        && loadLibraryFunction (library, status, "PQstatus")
        && loadLibraryFunction (library, errorMessage, "PQerrorMessage")
        && loadLibraryFunction (library, finish, "PQfinish")
        && loadLibraryFunction (library, socket, "PQsocket")
        && loadLibraryFunction (library, setNonBlocking, "PQsetnonblocking")
        && loadLibraryFunction (library, sendQueryParams, "PQsendQueryParams")
        && loadLibraryFunction (library, flush, "PQflush")
        && loadLibraryFunction (library, consumeInput, "PQconsumeInput")
        && loadLibraryFunction (library, isBusy, "PQisBusy")
        && loadLibraryFunction (library, getResult, "PQgetResult")
        && loadLibraryFunction (library, resultStatus, "PQresultStatus")
        && loadLibraryFunction (library, resultErrorMessage, "PQresultErrorMessage")
        && loadLibraryFunction (library, resultErrorField, "PQresultErrorField")
        && loadLibraryFunction (library, tupleCount, "PQntuples")
        && loadLibraryFunction (library, fieldCount, "PQnfields")
        && loadLibraryFunction (library, getValue, "PQgetvalue")
        && loadLibraryFunction (library, getIsNull, "PQgetisnull")
        && loadLibraryFunction (library, getLength, "PQgetlength")
        && loadLibraryFunction (library, clear, "PQclear")
        && loadLibraryFunction (library, conninfoParse, "PQconninfoParse")
        && loadLibraryFunction (library, conninfoFree, "PQconninfoFree")
        && loadLibraryFunction (library, freeMemory, "PQfreemem")
        && loadLibraryFunction (library, setNoticeProcessor, "PQsetNoticeProcessor");
}

juce::String PostgresLibrary::loadError()
{
    return "the PostgreSQL client library (libpq5) cannot be loaded";
}
