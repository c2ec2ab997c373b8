#pragma once

#include "history/SqliteConnection.h"
#include "history/UpdateHistory.h"

//==============================================================================
/** Whether the local record's updates table has the signer's column, which records of
    earlier versions lack.
*/
inline bool hasSignerColumn (SqliteConnection& record)
{
    return record.execute ("SELECT signer_key_id FROM updates LIMIT 0");
}

//==============================================================================
/**
    The local record's columns of an entry, in the order entryFromColumns reads them; each
    name after the prefix (a table's alias and its dot, or nothing). A record of an earlier
    version, which has no signer_key_id yet, gives NULL in its place.
*/
inline juce::String localEntryColumns (SqliteConnection& record, const juce::String& prefix = {})
{
    const bool signerColumn = hasSignerColumn (record);

    static const char* const names[] =
    {
        "id", "started", "ended", "host", "user", "front_end", "program_version", "device_ids", "manufacturer",
        "product", "serial", "path", "version_before", "image_path", "image_product", "image_version",
        "image_sha256", "payload_bytes", "blocks", "blocks_written", "outcome", "duration_ms", "pid", "boot_id",
        "process_start", "signer_key_id"
    };

    juce::StringArray result;

    for (auto* name : names)
        result.add (prefix + name);

    if (! signerColumn)
        result.getReference (result.size() - 1) = "NULL";

    return result.joinIntoString (", ");
}

//==============================================================================
/**
    A row of the update history as the history, the local outbox and the site record select
    it: the
    columns id, started, ended, host, user, front end, program version, device IDs,
    manufacturer, product, serial, path, version before, image path, image product, image
    version, image SHA-256, payload bytes, blocks, blocks written, outcome, duration, pid, boot
    id, process start and the signer's key ID, in that order, from column `first` on.
*/
inline UpdateHistory::Entry entryFromColumns (const juce::StringArray& r, int first)
{
    UpdateHistory::Entry e;
    int c = first;
    e.id = r[c++].getLargeIntValue();
    e.started = r[c++];            e.ended = r[c++];
    e.host = r[c++];               e.user = r[c++];
    e.frontEnd = r[c++];           e.programVersion = r[c++];
    e.deviceIds = r[c++];          e.manufacturer = r[c++];
    e.product = r[c++];            e.serial = r[c++];
    e.path = r[c++];               e.versionBefore = r[c++];
    e.imagePath = r[c++];          e.imageProduct = r[c++];
    e.imageVersion = r[c++];       e.imageSha256 = r[c++];
    e.payloadBytes = r[c++].getLargeIntValue();
    e.blocks = r[c++].getIntValue();
    e.blocksWritten = r[c++].getIntValue();
    e.outcome = r[c++];            e.durationMs = r[c++].getLargeIntValue();
    e.pid = r[c++].getIntValue();  e.bootId = r[c++];
    e.processStart = r[c++].getLargeIntValue();
    e.signerKeyId = r[c++];
    return e;
}
