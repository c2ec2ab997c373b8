#pragma once

#include <juce_core/juce_core.h>

#include <libpq-fe.h>

//==============================================================================
/**
    libpq (Debian's libpq5), opened at run time when the site record is first used and kept
    from then on: a program that keeps no site record never carries it. Each pointer has the type
    libpq-fe.h declares, so calls are checked as if the library were linked.

    One object per user; load() on any thread, then calls from that thread.
*/
struct PostgresLibrary
{
    PostgresLibrary() = default;

    /** Opens libpq.so.5 and looks up every function used. False when it is not installed
        (or lacks one); loadError() says so.
    */
    bool load();

    /** What a failed load() lacked, as a user reads it. */
    static juce::String loadError();

    juce::DynamicLibrary library;
    decltype (&::PQconnectStartParams) connectStartParams = nullptr;
    decltype (&::PQconnectPoll) connectPoll = nullptr;
    decltype (&::PQstatus) status = nullptr;
    decltype (&::PQerrorMessage) errorMessage = nullptr;
    decltype (&::PQfinish) finish = nullptr;
    decltype (&::PQsocket) socket = nullptr;
    decltype (&::PQsetnonblocking) setNonBlocking = nullptr;
    decltype (&::PQsendQueryParams) sendQueryParams = nullptr;
    decltype (&::PQflush) flush = nullptr;
    decltype (&::PQconsumeInput) consumeInput = nullptr;
    decltype (&::PQisBusy) isBusy = nullptr;
    decltype (&::PQgetResult) getResult = nullptr;
    decltype (&::PQresultStatus) resultStatus = nullptr;
    decltype (&::PQresultErrorMessage) resultErrorMessage = nullptr;
    decltype (&::PQresultErrorField) resultErrorField = nullptr;
    decltype (&::PQntuples) tupleCount = nullptr;
    decltype (&::PQnfields) fieldCount = nullptr;
    decltype (&::PQgetvalue) getValue = nullptr;
    decltype (&::PQgetisnull) getIsNull = nullptr;
    decltype (&::PQgetlength) getLength = nullptr;
    decltype (&::PQclear) clear = nullptr;
    decltype (&::PQconninfoParse) conninfoParse = nullptr;
    decltype (&::PQconninfoFree) conninfoFree = nullptr;
    decltype (&::PQfreemem) freeMemory = nullptr;
    decltype (&::PQsetNoticeProcessor) setNoticeProcessor = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PostgresLibrary)
};
