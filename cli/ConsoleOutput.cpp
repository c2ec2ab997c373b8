/*
 * Carries a command's text, JSON, CSV and terminal redraws to the output streams. Everything
 * passes through put, which remembers the first failed write to standard output; finalStatus later
 * turns that into a message and an exit status. Whole lines first take down any status display
 * through endStatusLine, so the two status fields must always match what is on the screen. The
 * static functions build the JSON objects, CSV rows and escaped texts that callers print.
 */
#include "cli/ConsoleOutput.h"

#include "devices/DeviceFilter.h"
#include "devices/DeviceText.h"

#include "engine/ExitCode.h"
#include "platform/OutsideText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
    // Set by openClosedStandardStreams and read by the constructor, so that function must run
    // first. It is needed because /dev/null accepts every write, and the lost output would
    // otherwise go unnoticed.
    bool standardOutputWasClosed = false;

    int terminalSize (int fd, bool columns)
    {
        struct winsize size {};

        // A terminal that does not know its size may report 0, which is treated like a failed
        // ioctl.
        if (::ioctl (fd, TIOCGWINSZ, &size) == 0 && (columns ? size.ws_col : size.ws_row) > 0)
            return columns ? size.ws_col : size.ws_row;

        return columns ? 80 : 24;
    }

    /** The process's standard output and error, through stdio. */
    struct StandardStreams final  : ConsoleOutput::Streams
    {
        bool write (bool toStandardError, const juce::String& bytes, int& errorNumber) override
        {
            // A reader that went away (SIGPIPE is ignored) or a full disk shows here: a line longer
            // than the stream's buffer fails in fputs itself and leaves nothing for fflush to fail on.
            auto* stream = toStandardError ? stderr : stdout;
            // Cleared so that a writeError of 0 means fputs gave no reason. Each errno is saved at
            // once, before the next call can change it.
            errno = 0;
            const bool written = std::fputs (bytes.toRawUTF8(), stream) >= 0;
            const auto writeError = errno;
            const bool flushed = std::fflush (stream) == 0;
            const auto flushError = errno;

            // The stream's error flag stays set after a failure, so later writes report failure
            // too, even if they get through.
            if (written && flushed && ! std::ferror (stream))
                return true;

            // This can still be 0 when only the error flag was set; put then uses EIO.
            errorNumber = ! written && writeError != 0 ? writeError : flushError;
            return false;
        }

        bool outputIsTerminal() override    { return ConsoleOutput::isTerminal (1); }

        bool outputRedraws() override
        {
            const auto* term = std::getenv ("TERM");
            // A missing TERM counts as a terminal that redraws; only "dumb" rules it out.
            return outputIsTerminal() && ! (term != nullptr && std::strcmp (term, "dumb") == 0);
        }

        int outputColumns() override        { return terminalSize (1, true); }
        int outputRows() override           { return terminalSize (1, false); }
    };
}

ConsoleOutput::Streams& ConsoleOutput::standardStreams()
{
    static StandardStreams streams;
    return streams;
}

ConsoleOutput::ConsoleOutput (bool jsonLines, Streams& s)
    : streams (s), json (jsonLines)
{
    // Compared by address: a test's streams are not affected by how the process was started.
    if (standardOutputWasClosed && &s == &standardStreams())
    {
        outputFailed = true;
        outputError = "it is closed";
    }
}

void ConsoleOutput::openClosedStandardStreams()
{
    // Goes upwards because open() takes the lowest free descriptor: when fd is reached, those
    // below it are already open.
    for (int fd = 0; fd <= 2; ++fd)
    {
        if (::fcntl (fd, F_GETFD) != -1 || errno != EBADF)
            continue;

        // open() takes the lowest free descriptor: this one.
        [[maybe_unused]] const auto opened = ::open ("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        jassert (opened == fd);

        if (fd == 1)
            standardOutputWasClosed = true;
    }
}

bool ConsoleOutput::isTerminal (int fd)
{
    return ::isatty (fd) == 1;
}

void ConsoleOutput::text (const juce::String& line)
{
    // json serves as the toStandardError argument here and in the status functions: true sends
    // readable text to standard error.
    if (! quiet)
        write (json, line);
}

void ConsoleOutput::detail (const juce::String& line)
{
    // Goes through text(), so quiet wins over verbose.
    if (verbose)
        text (line);
}

juce::String ConsoleOutput::takeOutputFailureMessage()
{
    // Only marks the message as said; the caller has to print what is returned.
    outputFailureSaid = true;
    return "vyn-dfu: cannot write to standard output: " + outputError;
}

int ConsoleOutput::finalStatus (int status, bool devicesWritten)
{
    if (! outputFailed)
        return status;

    if (! outputFailureSaid)
        error (takeOutputFailureMessage());

    // Once a device is being written, its outcome is what the caller must learn.
    if (devicesWritten || (status != ExitCode::success && status != ExitCode::upToDate))
        return status;

    return ExitCode::usageError;
}

void ConsoleOutput::error (const juce::String& line)
{
    write (true, line);
}

void ConsoleOutput::prompt (const juce::String& question)
{
    // Uses put, not write: no newline is added, and a status display is not taken down first.
    put (true, question);
}

void ConsoleOutput::keyProblems (const TrustedKeys& keys)
{
    for (const auto& problem : keys.getProblems())
        error ("Note: a file of the trusted keys is no key, and trusts nothing (a signature is still required): "
               + printable (problem));
}

void ConsoleOutput::failure (int exitStatus, const juce::String& reason, const juce::String& message,
                             std::initializer_list<std::pair<const char*, juce::var>> extra)
{
    if (message.isNotEmpty())
        error (message);

    auto event = object ({ { "event", "fail" }, { "exitCode", exitStatus }, { "reason", reason } });
    // Points into the object that event holds, so properties set through it appear in event.
    auto* properties = event.getDynamicObject();

    if (message.isNotEmpty())
        properties->setProperty ("message", message);

    // Set last, so an extra named like a fixed property replaces it.
    for (const auto& [name, value] : extra)
        properties->setProperty (name, value);

    jsonLine (event);
}

void ConsoleOutput::jsonLine (const juce::var& value)
{
    // Quiet is not asked here: JSON lines are still written with it.
    if (! json)
        return;

    write (false, toJson (value));
}

void ConsoleOutput::statusLine (const juce::String& line)
{
    if (quiet)
        return;

    // Clear to the end of the line, so that a shorter text leaves nothing of a longer one.
    put (json, "\r" + line + "\033[K");
    // The cursor is still on this line; endStatusLine will add the missing newline.
    statusLinePending = true;
    statusBlockLines = 0;
}

void ConsoleOutput::statusLines (const juce::StringArray& lines)
{
    if (quiet)
        return;

    // Back to the first line of the block drawn last, then over each of its lines; what is
    // left below the new block (a longer old one) is cleared.
    juce::String text;

    // The cursor rests on the block's last line, so a block of 3 lines needs 2 steps up. A single
    // line needs none, and must send none, since terminals take a count of 0 as 1.
    if (statusBlockLines > 1)
        text << "\033[" << (statusBlockLines - 1) << "A";

    // Matters most when lines is empty: the clearing below starts at the cursor, which must then
    // be in the first column.
    if (statusBlockLines > 0 || statusLinePending)
        text << "\r";

    // Newlines go between the lines, not after the last, so that the cursor stays on the block as
    // the next redraw expects.
    for (int i = 0; i < lines.size(); ++i)
        text << (i > 0 ? "\n" : "") << "\r" << lines[i] << "\033[K";

    // After 3 lines, a new block of 1 leaves 2 old ones below it, which this clears.
    text << "\033[J";
    put (json, text);
    statusLinePending = false;
    statusBlockLines = lines.size();
}

void ConsoleOutput::endStatusLine()
{
    // A block and a pending status line never exist together, as drawing either resets the other's
    // field. So one call either clears a block or ends a line.
    if (statusBlockLines > 0)
    {
        // The block goes: the next line is printed where it began.
        juce::String text;

        if (statusBlockLines > 1)
            text << "\033[" << (statusBlockLines - 1) << "A";

        statusBlockLines = 0;
        put (json, text + "\r\033[J");
    }

    if (! statusLinePending)
        return;

    statusLinePending = false;
    put (json, "\n");
}

void ConsoleOutput::write (bool toStandardError, const juce::String& line)
{
    endStatusLine();
    put (toStandardError, line + "\n");
}

void ConsoleOutput::put (bool toStandardError, const juce::String& bytes)
{
    int why = 0;

    // The write comes first in the condition, so it is tried even after an earlier failure.
    // Failures on standard error are ignored, and only the first reason for standard output is
    // kept.
    if (streams.write (toStandardError, bytes, why) || toStandardError || outputFailed)
        return;

    outputFailed = true;
    outputError = std::strerror (why != 0 ? why : EIO);
}

juce::var ConsoleOutput::object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // The var returned below shares ownership by reference count, so nobody deletes this object by
    // hand.
    auto* result = new juce::DynamicObject();

    for (const auto& p : properties)
        result->setProperty (p.first, p.second);

    return juce::var (result);
}

juce::var ConsoleOutput::deviceObject (const HidDeviceEntry& d)
{
    return object ({ { "path", d.path },
                     { "vendorId", usbIdText (d.vendorId) },
                     { "productId", usbIdText (d.productId) },
                     { "manufacturer", d.manufacturer },
                     { "product", d.product },
                     { "serial", d.serialNumber },
                     { "port", d.port },
                     { "interface", d.interfaceNumber },
                     { "usagePage", usbIdText (d.usagePage) } });
}

void ConsoleOutput::csvLine (const juce::StringArray& fields)
{
    juce::StringArray cells;
    cells.ensureStorageAllocated (fields.size());

    for (const auto& field : fields)
        cells.add (OutsideText::csvField (field));

    // write() would end the line with a bare "\n", so its two steps are done here with CRLF.
    endStatusLine();
    put (false, cells.joinIntoString (",") + "\r\n");
}

juce::StringArray ConsoleOutput::historyCsvHeader()
{
    // Matched with historyCsvFields by position alone: a column added or moved here must be added
    // or moved there too.
    return { "station", "id", "started", "ended", "outcome", "interrupted", "blocks_written", "blocks", "duration_ms",
             "host", "user", "front_end", "program_version", "device_ids", "manufacturer", "product", "serial", "path",
             "version_before", "image_path", "image_product", "image_version", "image_sha256", "payload_bytes",
             "signer_key_id" };
}

juce::StringArray ConsoleOutput::historyCsvFields (const UpdateHistory::Entry& e, const juce::String& station)
{
    // The outcome is given as recorded, with the interruption in its own column; historyObject
    // instead replaces the outcome with "interrupted".
    return { station, juce::String (e.id), e.started, e.ended, e.outcome, e.interrupted ? "yes" : "no",
             juce::String (e.blocksWritten), juce::String (e.blocks), juce::String (e.durationMs),
             e.host, e.user, e.frontEnd, e.programVersion, e.deviceIds, e.manufacturer, e.product, e.serial, e.path,
             e.versionBefore, e.imagePath, e.imageProduct, e.imageVersion, e.imageSha256, juce::String (e.payloadBytes),
             e.signerKeyId };
}

juce::String ConsoleOutput::toJson (const juce::var& value)
{
    const auto text = juce::JSON::toString (value, true);

    // Most text ends here. A match may also be an escaped backslash followed by the letter a,
    // which the loop below tells apart.
    if (! text.contains ("\\a"))
        return text;

    // Outside strings JSON has no backslash; inside them each escape is two characters, so
    // "\\a" can be mistaken for nothing but BEL. The bytes are copied once.
    std::string result;
    const auto* bytes = text.toRawUTF8();
    // Each BEL grows from 2 bytes to 6, so the 64 spare bytes cover 16 of them before the string
    // must grow.
    result.reserve (text.getNumBytesAsUTF8() + 64);

    for (auto* p = bytes; *p != 0; ++p)
    {
        if (*p == '\\' && p[1] != 0)
        {
            ++p;

            if (*p == 'a')
                result += "\\u0007";
            else
                (result += '\\') += *p;

            continue;
        }

        result += *p;
    }

    return juce::String::fromUTF8 (result.data(), (int) result.size());
}

// The test for blocks above 0 keeps an entry with no block count from reading as fully written.
// With 128 blocks, 128 written gives the first text and 40 gives "at least 40 of 128".
juce::String ConsoleOutput::interruptedProgress (const UpdateHistory::Entry& e)
{
    // Every block written: only the wait for the device to finish was cut.
    if (e.blocks > 0 && e.blocksWritten >= e.blocks)
        return "all " + juce::String (e.blocks) + " blocks were written; the wait for the device to finish was cut";

    return "at least " + juce::String (e.blocksWritten) + " of " + juce::String (e.blocks) + " blocks were written";
}

juce::var ConsoleOutput::historyObject (const UpdateHistory::Entry& e)
{
    // An empty signerKeyId becomes an empty var, which is written as null, so a reader can tell
    // "no signer" from a key ID.
    return object ({ { "id", e.id }, { "started", e.started }, { "ended", e.ended },
                     { "outcome", e.interrupted ? juce::String ("interrupted") : e.outcome },
                     { "interrupted", e.interrupted }, { "writtenAgain", e.writtenAgain },
                     { "blocksWritten", e.blocksWritten }, { "blocks", e.blocks }, { "durationMs", e.durationMs },
                     { "host", e.host }, { "user", e.user }, { "frontEnd", e.frontEnd }, { "programVersion", e.programVersion },
                     { "deviceIds", e.deviceIds }, { "manufacturer", e.manufacturer }, { "product", e.product },
                     { "serial", e.serial }, { "path", e.path }, { "versionBefore", e.versionBefore },
                     { "imagePath", e.imagePath }, { "imageProduct", e.imageProduct }, { "imageVersion", e.imageVersion },
                     { "sha256", e.imageSha256 }, { "payloadBytes", e.payloadBytes },
                     { "signerKeyId", e.signerKeyId.isNotEmpty() ? juce::var (e.signerKeyId) : juce::var() } });
}

juce::String ConsoleOutput::printable (const juce::String& text)
{
    // A file name's bytes that are no UTF-8 (InputFile::argumentText) show as \xNN too.
    return OutsideText::printable (text);
}

juce::String ConsoleOutput::printableLines (const juce::String& text)
{
    return OutsideText::printable (text, true);
}

juce::String ConsoleOutput::quoted (const juce::String& text)
{
    // Quotes are escaped after printable, so the backslashes added here do not pass through it.
    return "\"" + printable (text).replace ("\"", "\\\"") + "\"";
}

juce::String ConsoleOutput::deviceName (const HidDeviceEntry& d)
{
    // The IDs are formatted from numbers; only the two names are outside text and need printable.
    return printable (d.manufacturer) + " " + printable (d.product) + " (" + usbIdPairText (d.vendorId, d.productId) + ")";
}
