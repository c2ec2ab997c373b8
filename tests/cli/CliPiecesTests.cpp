// vyn-dfu's pieces in-process: the text of the progress displays, the summary, the escaping
// of hostile names, how each device's end is presented, the question, and the output's
// own rules (status lines, a standard output that cannot be written). Each writes into
// strings (ConsoleOutput::Streams) instead of the process's standard output.

#include "cli/ConsoleOutput.h"
#include "cli/FlashMessages.h"
#include "cli/FlashSummary.h"
#include "cli/InputFile.h"
#include "cli/OneDeviceView.h"
#include "cli/ProgressText.h"
#include "cli/SeveralDevicesView.h"
#include "cli/TerminalQuestion.h"
#include "engine/ExitCode.h"
#include "engine/TransferFailures.h"
#include "platform/OutsideText.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace
{
    using Result = UpdateOutcome::Result;
    using Verdict = UpdateAdmission::DeviceVerdict;
    using Failure = HID_Write_Thread::Failure;

    /** Standard output and error kept in strings, with the terminal a test says it is. */
    struct StringStreams final  : ConsoleOutput::Streams
    {
        // Kept apart, so that a test also sees which of the two streams a text went to.
        std::string out, err;
        // With both false the output behaves as for a pipe or a log file: finished lines and no
        // cursor movement.
        bool terminal = false, redraws = false;
        int columns = 80, rows = 24;
        int outputError = 0;        // not 0: every write to standard output fails with it

        // A failed write adds nothing to out and reports outputError. Standard error goes on
        // working, so the message about the failure can be checked.
        bool write (bool toStandardError, const juce::String& bytes, int& errorNumber) override
        {
            if (! toStandardError && outputError != 0)
            {
                errorNumber = outputError;
                return false;
            }

            (toStandardError ? err : out) += bytes.toStdString();
            return true;
        }

        bool outputIsTerminal() override    { return terminal; }
        bool outputRedraws() override       { return redraws; }
        int outputColumns() override        { return columns; }
        int outputRows() override           { return rows; }

        /** A terminal of this many columns and rows, which redraws in place. */
        void beTerminal (int width, int height)
        {
            // The views leave the last column free: a test that sets 41 or 61 columns expects
            // lines made for 40 or 60.
            terminal = redraws = true;
            columns = width;
            rows = height;
        }
    };

    /** The JSON objects of the lines written, in order. */
    juce::Array<juce::var> jsonLines (const std::string& text)
    {
        // Blank lines are skipped. A line that is not JSON still counts, as a void value, so it
        // shows up as a wrong number of events or a missing property.
        juce::Array<juce::var> result;

        for (const auto& line : juce::StringArray::fromLines (juce::String (text)))
            if (line.isNotEmpty())
                result.add (juce::JSON::parse (line));

        return result;
    }

    // Ends every line with a line feed, the last one too, as the output does.
    std::string lines (std::initializer_list<const char*> each)
    {
        std::string text;

        for (const auto* line : each)
            (text += line) += "\n";

        return text;
    }

    // All test devices share one maker, product and id pair, which the expected texts repeat as
    // "VYN VYN DFU (9527:c157)". They differ only in path and serial number.
    HidDeviceEntry entry (const juce::String& path, const juce::String& serial)
    {
        HidDeviceEntry e;
        e.vendorId = 0x9527;
        e.productId = 0xc157;
        e.manufacturer = "VYN";
        e.product = "VYN DFU";
        e.path = path;
        e.serialNumber = serial;
        return e;
    }

    // The end of one device as the engine would report it. versionAsked is true throughout, so an
    // empty versionBefore means a device that was asked and gave no version. A failed result needs
    // its failure passed in, because the default is none.
    UpdateOutcome::Device end (const HidDeviceEntry& device, const juce::String& versionBefore, Result result,
                               Verdict verdict = Verdict::writable, Failure failure = Failure::none, double seconds = 0.0)
    {
        UpdateOutcome::Device d;
        d.device.entry = device;
        d.device.version = versionBefore;
        d.device.versionAsked = true;
        d.result = result;
        d.verdict = verdict;
        d.failure = failure;
        d.seconds = seconds;
        return d;
    }

    /** A view's run, on a clock the test sets. */
    struct ViewRig
    {
        // Hands output its streams, so streams must stay declared before output: members are
        // constructed in the order of declaration and destroyed in reverse.
        explicit ViewRig (bool json = false)  : output (json, streams) {}

        FlashProgressView::Run run (bool station = false, bool check = false, int finishWaitSeconds = 0)
        {
            // The image version is 1.2.0 in every run, which is why devices at that version count
            // as up to date. The clock function keeps a pointer to this rig, so the rig has to
            // outlive the view and must not be copied or moved.
            return { station, check, "1.2.0", finishWaitSeconds, [this] { return clockMs; } };
        }

        StringStreams streams;
        ConsoleOutput output;
        // Starts at 1000 and not at 0, so a view gets the right times only by subtracting its
        // start: 1110 on the clock means 0.11 s have passed.
        double clockMs = 1000.0;
    };

    /** A device's line while it is written: 200 blocks, from startMs on. */
    SeveralDevicesView::DeviceLine writing (const HidDeviceEntry& device, uint32_t blocksWritten, double startMs)
    {
        // Leaves the device as not ended; a test that needs the finished line sets endMs, ended
        // and succeeded on its copy.
        SeveralDevicesView::DeviceLine line;
        line.device = device;
        line.blocks = 200;
        line.blocksWritten = blocksWritten;
        line.startMs = startMs;
        return line;
    }

    // One device with a serial number and one without. The second is labelled by the end of its
    // path, "hidraw4".
    const auto deviceA = entry ("/dev/hidraw3", "SN-0001");
    const auto deviceB = entry ("/dev/hidraw4", {});

    //==============================================================================
    TEST (ProgressText, DurationsRatesPercentsAndBars)
    {
        // duration rounds up to whole seconds, so 0.2 s is "0:01" and 62.46 s becomes 63 s,
        // "1:03". elapsed rounds to the nearest tenth, so 62.46 s is "1:02.5" and 59.96 s carries
        // over into the minute as "1:00.0". A negative time counts as zero in both.
        struct Row { double seconds; const char* duration; const char* elapsed; };

        for (const auto& r : { Row { 0.0, "0:00", "0:00.0" }, Row { 0.2, "0:01", "0:00.2" }, Row { 0.44, "0:01", "0:00.4" },
                               Row { 59.96, "1:00", "1:00.0" }, Row { 62.46, "1:03", "1:02.5" }, Row { 723.0, "12:03", "12:03.0" },
                               Row { -3.0, "0:00", "0:00.0" } })
        {
            SCOPED_TRACE (r.seconds);
            EXPECT_EQ (ProgressText::duration (r.seconds), r.duration);
            EXPECT_EQ (ProgressText::elapsed (r.seconds), r.elapsed);
        }

        // The unit changes at 1024 KiB/s and not at 1000, so 1023.9 KiB/s is still shown in KiB.
        struct RateRow { double bytesPerSecond; const char* text; };

        for (const auto& r : { RateRow { 0.0, "0.0 KiB/s" }, RateRow { 23.2 * 1024.0, "23.2 KiB/s" },
                               RateRow { 1023.9 * 1024.0, "1023.9 KiB/s" }, RateRow { 1.5 * 1024.0 * 1024.0, "1.5 MiB/s" } })
            EXPECT_EQ (ProgressText::rate (r.bytesPerSecond), r.text);

        // Padded to seven characters, so that whatever follows the figure does not move when it
        // grows from "  0.0 %" to "100.0 %".
        struct PercentRow { double percent; const char* text; };

        for (const auto& r : { PercentRow { 0.0, "  0.0 %" }, PercentRow { 42.5, " 42.5 %" }, PercentRow { 100.0, "100.0 %" } })
            EXPECT_EQ (ProgressText::percent (r.percent), r.text);

        // columns includes the two brackets, so 12 columns give 10 cells. 11 columns are too few
        // and give no bar at all, and a wide terminal gets no more than 30 cells. The filled part
        // is rounded down (33.3 % of 30 is 9.99, so 9 cells), and 150 % is held at a full bar.
        struct BarRow { double percent; int columns; juce::String bar; };
        const auto cells = [] (int filled, int width)
        {
            return "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", width - filled) + "]";
        };

        for (const auto& r : { BarRow { 50.0, 12, cells (5, 10) }, BarRow { 50.0, 11, {} }, BarRow { 100.0, 80, cells (30, 30) },
                               BarRow { 33.3, 32, cells (9, 30) }, BarRow { 0.0, 20, cells (0, 18) }, BarRow { 150.0, 14, cells (12, 12) } })
        {
            SCOPED_TRACE (r.percent);
            EXPECT_EQ (ProgressText::bar (r.percent, r.columns), r.bar);
        }

        // A block counts as 540 bytes: 100 blocks in 1 s are 54000 bytes per second, and 54000 /
        // 1024 = 52.73, shown as 52.7 KiB/s. With no block written there is no rate yet, which is
        // shown as dashes and not as zero.
        const ProgressText::TransferRate none (0, 1.0), some (100, 1.0);
        EXPECT_FALSE (none.known);
        EXPECT_EQ (none.text(), "-- KiB/s");
        EXPECT_TRUE (some.known);
        EXPECT_EQ (some.bytesPerSecond, 54000.0);
        EXPECT_EQ (some.text(), "52.7 KiB/s");
    }

    TEST (ProgressText, LabelsAreTheSerialNumberElseThePathsEndShortenedFromTheFront)
    {
        const auto ellipsis = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));

        struct Row { HidDeviceEntry device; int columns; juce::String label; };

        // The ellipsis counts as a column: "STATION-SN-0001" in 8 columns keeps its last 7
        // characters. In 1 column the last character is still kept beside the ellipsis, so that
        // label is 2 wide. Control characters are already escaped by labelOf, before anything is
        // cut.
        for (const auto& r : { Row { deviceA, 20, "SN-0001" },
                               Row { deviceB, 20, "hidraw4" },
                               Row { entry ("/dev/hidraw9", "STATION-SN-0001"), 8, ellipsis + "SN-0001" },
                               Row { entry ("/dev/hidraw9", "ABCDEFGH"), 1, ellipsis + "H" },
                               Row { entry ("/dev/hidraw9", "SN\x1b[31m"), 20, "SN\\x1b[31m" } })
        {
            SCOPED_TRACE (r.device.serialNumber);
            EXPECT_EQ (ProgressText::shortened (ProgressText::labelOf (r.device), r.columns), r.label);
        }
    }

    //==============================================================================
    TEST (OneDeviceView, ProgressLineFitsTheTerminal)
    {
        // For the wide rows, where the bar has its full 30 cells. The row of width 20 writes its
        // shorter bar out.
        const auto bar = [] (int filled)
        {
            return "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", 30 - filled) + "]";
        };

        // At 100 of 200 blocks after 1 s, the other 54000 bytes at 54000 bytes per second need 1
        // s, "0:01 left". Width 20 has no room for rate and time, so the percentage takes 8
        // columns and the bar the other 12, with 5 of 10 cells filled. Width 5 has no bar either
        // and cuts " 50.0 %" after 5 characters.
        struct Row { uint32_t written, blocks; double seconds; int width; juce::String line; };

        for (const auto& r : { Row { 0, 200, 0.0, 79, bar (0) + "   0.0 %  -- KiB/s  -:-- left" },
                               Row { 100, 200, 1.0, 79, bar (15) + "  50.0 %  52.7 KiB/s  0:01 left" },
                               Row { 200, 200, 2.0, 79, bar (30) + " 100.0 %  52.7 KiB/s  0:00 left" },
                               Row { 100, 200, 1.0, 20, "[#####-----]  50.0 %" },
                               Row { 100, 200, 1.0, 5, " 50.0" } })
        {
            SCOPED_TRACE (r.width);
            EXPECT_EQ (OneDeviceView::progressLine (r.written, r.blocks, r.seconds, r.width), r.line);
        }
    }

    TEST (OneDeviceView, ALogGetsALinePerWholePercent)
    {
        // The rig is no terminal unless told so, so the view writes lines that stay. One block of
        // 200 is half a percent, so blocks 1 and 3 reach no new whole percent and give no line.
        ViewRig rig;
        OneDeviceView view (rig.output, rig.run());

        view.writingStarted (deviceA, 200, "ab12");

        for (uint32_t block = 1; block <= 4; ++block)
            view.progress (deviceA, block, 200);

        // A jump from 4 to 200 blocks gives one line for the new state and none for the
        // percentages passed over.
        view.progress (deviceA, 200, 200);
        view.deviceDone (end (deviceA, "1.0.3", Result::updated));

        EXPECT_EQ (rig.streams.out, lines ({ "Writing 200 blocks; do not unplug the device.",
                                             "Written 0.0 % (0 of 200 blocks)",
                                             "Written 1.0 % (2 of 200 blocks)",
                                             "Written 2.0 % (4 of 200 blocks)",
                                             "Written 100.0 % (200 of 200 blocks)",
                                             "Update finished: the device was written successfully." }));
        // A successful run leaves standard error empty.
        EXPECT_EQ (rig.streams.err, "");
    }

    TEST (OneDeviceView, ATerminalRedrawsOneLineAtMostTenTimesASecond)
    {
        ViewRig rig;
        rig.streams.beTerminal (41, 24);
        // The 3 is the time to wait for the device after the last block. It is what brings the
        // "waiting 3 s" line below; the log test above runs with 0 and has no such line.
        OneDeviceView view (rig.output, rig.run (false, false, 3));

        view.writingStarted (deviceA, 200, {});
        // The first line is drawn at 1000 ms. Block 50 comes at 1050, 50 ms later, and is left
        // out; block 100 comes at 1110, 110 ms later, and is drawn. Block 200 follows after only
        // 10 ms and is drawn all the same.
        rig.clockMs += 50.0;
        view.progress (deviceA, 50, 200);       // too soon after the last redraw: not drawn
        rig.clockMs += 60.0;
        view.progress (deviceA, 100, 200);
        rig.clockMs += 10.0;
        view.progress (deviceA, 200, 200);      // the last block is always drawn
        view.deviceDone (end (deviceA, "1.0.3", Result::updated));

        // Builds the expected lines with progressLine itself, whose text has its own test; this
        // one is about when and how lines are drawn.
        const auto at = [] (uint32_t written, double seconds) { return OneDeviceView::progressLine (written, 200, seconds, 40).toStdString(); };
        // Each redraw goes back to the first column with \r, writes over the old line and clears
        // what is left of it with \033[K. No line feed comes before the last redraw, so the status
        // stays on one line and the next text then starts below it.
        EXPECT_EQ (rig.streams.out, "Writing 200 blocks; do not unplug the device.\n"
                                    "\r" + at (0, 0.0) + "\033[K"
                                    "\r" + at (100, 0.11) + "\033[K"
                                    "\r" + at (200, 0.12) + "\033[K"
                                    "\nAll blocks written; waiting 3 s for the device to finish.\n"
                                    "Update finished: the device was written successfully.\n");
    }

    TEST (OneDeviceView, JsonHasAnEventPerBlockWithRateAndTimeLeft)
    {
        ViewRig rig (true);
        OneDeviceView view (rig.output, rig.run());

        // Gives two events, "start" and a "progress" with 0 blocks; with one more progress and the
        // end that makes the four counted below.
        view.writingStarted (deviceA, 200, {});
        rig.clockMs += 1000.0;
        view.progress (deviceA, 100, 200);
        view.deviceDone (end (deviceA, "1.0.3", Result::updated));

        const auto events = jsonLines (rig.streams.out);
        // An ASSERT and not an EXPECT, because the checks below index into the list and mean
        // nothing when an event is missing.
        ASSERT_EQ (events.size(), 4);
        EXPECT_EQ (events[0]["event"], juce::var ("start"));
        EXPECT_EQ (events[0]["path"], juce::var ("/dev/hidraw3"));
        EXPECT_EQ ((int) events[0]["bytes"], 200 * 540);
        EXPECT_EQ (events[1]["event"], juce::var ("progress"));
        EXPECT_EQ ((int) events[1]["blocksWritten"], 0);
        EXPECT_EQ ((double) events[2]["percent"], 50.0);
        // 100 blocks of 540 bytes in the 1000 ms the clock was moved on. The same amount is still
        // to be written, hence one second left.
        EXPECT_EQ ((int) events[2]["bytesPerSecond"], 54000);
        EXPECT_EQ ((double) events[2]["secondsLeft"], 1.0);
        EXPECT_EQ (events[3]["event"], juce::var ("finish"));
        EXPECT_EQ ((int) events[3]["exitCode"], ExitCode::success);

        // Text for a person goes to standard error in JSON mode.
        EXPECT_EQ (rig.streams.err, lines ({ "Writing 200 blocks; do not unplug the device.",
                                             "Update finished: the device was written successfully." }));
    }

    //==============================================================================
    TEST (SeveralDevicesView, ProgressLineOfADevice)
    {
        const auto ellipsis = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
        // The bar takes what the label and the figures leave, up to 30 cells.
        const auto bar = [] (int filled, int cells = 30)
        {
            // The number of cells can be set because a wider label or a longer outcome text takes
            // columns from the bar.
            return "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", cells - filled) + "]";
        };

        // Start and end times are the same in every row, and ended decides which of them matters:
        // a running device is measured up to the time passed to progressLine, 1000 ms here.
        const auto line = [] (const HidDeviceEntry& device, uint32_t written, bool ended, bool succeeded, const char* outcome)
        {
            SeveralDevicesView::DeviceLine l;
            l.device = device;
            l.blocks = 200;
            l.blocksWritten = written;
            l.startMs = 0.0;
            l.endMs = 2000.0;
            l.ended = ended;
            l.succeeded = succeeded;
            l.outcome = outcome;
            return l;
        };

        // labelColumns is the width all labels are padded or shortened to, so that the bars of
        // several devices start in the same column.
        struct Row { SeveralDevicesView::DeviceLine line; int labelColumns, width; juce::String text; };

        // The first row fills its 60 columns exactly: label 7, space 1, bar 32, percentage 8, rate
        // 12. A label column of 9 and the text "unplugged" leave 31 for the bar, so 29 cells, and
        // 30 % of them is 8.7, drawn as 8. In 30 columns the line without a bar takes 28, too many
        // to fit one in. Success is shown as "done" and not by its outcome text "updated".
        for (const auto& r : { Row { line (deviceA, 100, false, false, ""), 7, 60, "SN-0001 " + bar (15) + "  50.0 %  52.7 KiB/s" },
                               Row { line (deviceA, 0, false, false, ""), 7, 60, "SN-0001 " + bar (0) + "   0.0 %  -- KiB/s" },
                               Row { line (deviceA, 200, true, true, "updated"), 7, 60, "SN-0001 " + bar (30) + " 100.0 %  done" },
                               Row { line (deviceB, 60, true, false, "unplugged"), 9, 60, "hidraw4   " + bar (8, 29) + "  30.0 %  unplugged" },
                               Row { line (entry ("/dev/hidraw5", "STATION-SN-0001"), 100, false, false, ""), 8, 60,
                                     ellipsis + "SN-0001 " + bar (14, 29) + "  50.0 %  52.7 KiB/s" },
                               Row { line (deviceA, 100, false, false, ""), 7, 30, "SN-0001   50.0 %  52.7 KiB/s" } })
        {
            SCOPED_TRACE (r.text);
            EXPECT_EQ (SeveralDevicesView::progressLine (r.line, r.labelColumns, r.width, 1000.0), r.text);
        }
    }

    TEST (SeveralDevicesView, AStationCountsEachDeviceOnceAndRemovedOnesOnceThereAreAny)
    {
        // The number being written comes from the caller and is not part of the tally, so it can
        // stand at 2 while the tally is still empty.
        StationTally tally;
        EXPECT_EQ (SeveralDevicesView::stationCount (tally, 2), "Written: 0, failed: 0, up to date: 0, being written: 2");

        tally.add (end (deviceA, "1.0.3", Result::updated));
        tally.add (end (entry ("/dev/hidraw5", "SN-0002"), "1.0.3", Result::failed, Verdict::writable, Failure::writeFailed));
        tally.add (end (entry ("/dev/hidraw6", "SN-0003"), "1.2.0", Result::notWritten, Verdict::sameVersion));
        EXPECT_EQ (SeveralDevicesView::stationCount (tally, 0), "Written: 1, failed: 1, up to date: 1, being written: 0");

        // The first device that left without being written brings in the "removed" figure; until
        // then the line does without it.
        tally.add (end (entry ("/dev/hidraw7", "SN-0004"), "1.0.3", Result::left));
        EXPECT_EQ (SeveralDevicesView::stationCount (tally, 1), "Written: 1, failed: 1, up to date: 1, removed: 1, being written: 1");
    }

    TEST (SeveralDevicesView, ALogGetsALinePerDeviceAndTenth)
    {
        ViewRig rig;
        SeveralDevicesView view (rig.output, rig.run());

        // Nothing about progress is logged at the start. The line for 0 % comes with the first
        // block, unlike in the view of a single device, which logs 0 blocks at once.
        view.writingStarted (deviceA, 200, {});
        view.writingStarted (deviceB, 10, {});

        // Gives 11 lines for 200 blocks: one at block 1 and one at every 20th block from 20 to
        // 200. They are out[2] to out[12] below.
        for (uint32_t block = 1; block <= 200; ++block)
            view.progress (deviceA, block, 200);

        // The tenths are kept per device: 3 of 10 blocks is 30 %, reported in one line although
        // the other device is already at 100 %.
        view.progress (deviceB, 3, 10);
        view.deviceDone (end (deviceA, "1.0.3", Result::updated));
        view.deviceDone (end (deviceB, "1.0.3", Result::failed, Verdict::writable, Failure::unplugged));

        const auto out = juce::StringArray::fromLines (juce::String (rig.streams.out));
        EXPECT_EQ (out[0], "SN-0001: writing 200 blocks; do not unplug it.");
        EXPECT_EQ (out[1], "hidraw4: writing 10 blocks; do not unplug it.");
        EXPECT_EQ (out[2], "SN-0001: written 0 % (1 of 200 blocks)");
        EXPECT_EQ (out[3], "SN-0001: written 10 % (20 of 200 blocks)");
        EXPECT_EQ (out[12], "SN-0001: written 100 % (200 of 200 blocks)");
        EXPECT_EQ (out[13], "hidraw4: written 30 % (3 of 10 blocks)");
        EXPECT_EQ (out[14], "SN-0001: update finished: the device was written successfully.");
        // Two starts, 11 progress lines of the first device, one of the second and one successful
        // end make 15. The failed end is not among them, because it goes to standard error.
        EXPECT_EQ (std::count (rig.streams.out.begin(), rig.streams.out.end(), '\n'), 15);

        // The engine's message is kept as it is and only gets the device's label in front, so that
        // the reader can tell which device failed.
        EXPECT_EQ (rig.streams.err, "hidraw4: " + TransferFailures::messageFor (Failure::unplugged, "/dev/hidraw4").toStdString() + "\n");
    }

    TEST (SeveralDevicesView, ATerminalKeepsABlockOfTheDevicesBeingWrittenAndScrollsEachEndAboveIt)
    {
        ViewRig rig;
        // 61 columns give lines of 60, the width passed to progressLine below. The run is a
        // station, so the block ends with a line of counts.
        rig.streams.beTerminal (61, 24);
        SeveralDevicesView view (rig.output, rig.run (true));

        view.writingStarted (deviceA, 200, {});
        // The last line of the block has no line feed, so the cursor stays on it. \033[J then
        // clears whatever an earlier, taller block may have left below.
        EXPECT_EQ (rig.streams.out, "\r" + SeveralDevicesView::progressLine (writing (deviceA, 0, 1000.0), 7, 60, 1000.0).toStdString()
                                        + "\033[K\n\rWritten: 0, failed: 0, up to date: 0, being written: 1\033[K\033[J");

        // Forgets the first drawing, so that the comparison below covers only what the last block
        // and the device's end have written.
        rig.streams.out.clear();
        rig.clockMs = 2000.0;
        view.progress (deviceA, 200, 200);
        view.deviceDone (end (deviceA, "1.0.3", Result::updated));

        // The same device at its end, one second after its start: the clock went from 1000 to
        // 2000.
        auto done = writing (deviceA, 200, 1000.0);
        done.endMs = 2000.0;
        done.ended = done.succeeded = true;
        const auto doneLine = SeveralDevicesView::progressLine (done, 7, 60, 2000.0).toStdString();
        // "100.0 %  done" is 13 characters: 7 for the percentage, 2 spaces and 4 for the word.
        EXPECT_EQ (doneLine.substr (doneLine.size() - 13), "100.0 %  done");

        // The block drawn for the last block, taken off, the device's end above the new block.
        EXPECT_EQ (rig.streams.out, "\033[1A\r\r" + SeveralDevicesView::progressLine (writing (deviceA, 200, 1000.0), 7, 60, 2000.0).toStdString()
                                        + "\033[K\n\rWritten: 0, failed: 0, up to date: 0, being written: 1\033[K\033[J"
                                        + "\033[1A\r\033[J" + doneLine + "\n"
                                        + "\rWritten: 1, failed: 0, up to date: 0, being written: 0\033[K\033[J");
    }

    TEST (SeveralDevicesView, JsonEventsNameEachDevice)
    {
        ViewRig rig (true);
        SeveralDevicesView view (rig.output, rig.run());

        // As in the view of a single device, this gives a "start" and a "progress" with 0 blocks,
        // so four events come from three calls.
        view.writingStarted (deviceA, 200, {});
        view.progress (deviceA, 20, 200);
        view.deviceDone (end (deviceA, "1.0.3", Result::updated));

        const auto events = jsonLines (rig.streams.out);
        ASSERT_EQ (events.size(), 4);

        // With several devices at once, the events of different devices can be mixed, so each of
        // these must carry path and serial for a reader to sort them.
        for (const auto& [i, name] : { std::pair { 0, "start" }, { 1, "progress" }, { 2, "progress" }, { 3, "finish" } })
        {
            EXPECT_EQ (events[i]["event"], juce::var (name));
            EXPECT_EQ (events[i]["path"], juce::var ("/dev/hidraw3"));
            EXPECT_EQ (events[i]["serial"], juce::var ("SN-0001"));
        }

        EXPECT_EQ ((int) events[1]["blocksWritten"], 0);
        EXPECT_EQ ((int) events[2]["blocksWritten"], 20);
    }

    //==============================================================================
    TEST (DeviceEnds, EachResultIsPresentedByTheViewOfItsRun)
    {
        // Taken from the engine instead of being spelled out, so a change of wording there does
        // not break this test.
        const auto unplugged = TransferFailures::messageFor (Failure::unplugged, "/dev/hidraw3").toStdString();
        const auto busy = TransferFailures::messageFor (Failure::deviceBusy, "/dev/hidraw3").toStdString();

        // out and err are compared whole, so an empty string means that nothing at all may be
        // written to that stream.
        struct Row
        {
            const char* what;
            bool several, check;
            UpdateOutcome::Device result;
            std::string out, err;
        };

        // A device that is up to date is reported on standard output, while a failure or another
        // maker's device goes to standard error. A check run words the same failure as "Check
        // failed:". Devices that were stopped or left produce no text here. The version with an
        // escape sequence must come out escaped.
        const Row rows[] =
        {
            { "written", false, false, end (deviceA, "1.0.3", Result::updated),
              "Update finished: the device was written successfully.\n", "" },
            { "written, several", true, false, end (deviceA, "1.0.3", Result::updated),
              "SN-0001: update finished: the device was written successfully.\n", "" },
            { "unplugged", false, false, end (deviceA, "1.0.3", Result::failed, Verdict::writable, Failure::unplugged),
              "", unplugged + "\n" },
            { "unplugged, several", true, false, end (deviceA, "1.0.3", Result::failed, Verdict::writable, Failure::unplugged),
              "", "SN-0001: " + unplugged + "\n" },
            { "same version", false, false, end (deviceA, "1.2.0", Result::notWritten, Verdict::sameVersion),
              "The device already runs version 1.2.0; nothing was written (--force writes it again).\n", "" },
            { "newer version, several", true, false, end (deviceA, "2.0\x1b[2J", Result::notWritten, Verdict::newerVersion),
              "SN-0001: already runs version 2.0\\x1b[2J, newer than the image's 1.2.0; nothing was written (--force writes it anyway).\n", "" },
            { "other maker", false, false, end (deviceA, "1.0", Result::notWritten, Verdict::otherMaker),
              "", "The image is for VYN VYN DFU (9527:c157) at /dev/hidraw3, a device of another maker; nothing was written. "
                  "Name it with --device PATH to write it anyway.\n" },
            { "checked", false, true, end (deviceA, "1.0.3", Result::checked),
              "Check passed: the image can be written into /dev/hidraw3; nothing was written (--check).\n", "" },
            { "checked, several", true, true, end (deviceA, "1.0.3", Result::checked),
              "SN-0001: check passed; nothing was written (--check).\n", "" },
            { "check failed", false, true, end (deviceA, "1.0.3", Result::failed, Verdict::writable, Failure::deviceBusy),
              "", "Check failed: " + busy + "\n" },
            { "stopped", true, false, end (deviceA, "1.0.3", Result::stopped), "", "" },
            { "left", false, false, end (deviceA, "1.0.3", Result::left), "", "" },
        };

        for (const auto& r : rows)
        {
            SCOPED_TRACE (r.what);
            // A new rig for each row, so that the strings start empty and hold this row's output
            // alone.
            ViewRig rig;
            auto view = FlashProgressView::create (r.several, rig.output, rig.run (false, r.check));
            view->deviceDone (r.result);
            EXPECT_EQ (rig.streams.out, r.out);
            EXPECT_EQ (rig.streams.err, r.err);
        }
    }

    TEST (DeviceEnds, JsonCarriesTheEnginesReasonAndStatus)
    {
        // namesDevice tells whether the event has a path. The single view leaves it out, except
        // for another maker's device; the view of several includes it in both of its rows. The
        // same version and a newer one share the status upToDate, as neither is an error.
        struct Row { bool several; UpdateOutcome::Device result; const char* event; const char* reason; int exitCode; bool namesDevice; };

        for (const auto& r : { Row { false, end (deviceA, "1.0.3", Result::failed, Verdict::writable, Failure::noPermission), "fail", "noPermission", ExitCode::noPermission, false },
                               Row { true, end (deviceA, "1.0.3", Result::failed, Verdict::writable, Failure::stalled), "fail", "stalled", ExitCode::transferFailed, true },
                               Row { false, end (deviceA, "1.2.0", Result::notWritten, Verdict::sameVersion), "skipped", "sameVersion", ExitCode::upToDate, false },
                               Row { true, end (deviceA, "1.3.0", Result::notWritten, Verdict::newerVersion), "skipped", "newerVersion", ExitCode::upToDate, true },
                               Row { false, end (deviceA, "1.0", Result::notWritten, Verdict::otherMaker), "skipped", "otherMaker", ExitCode::imageRefused, true } })
        {
            SCOPED_TRACE (r.reason);
            ViewRig rig (true);
            // The view lives only until the end of this statement; the output it wrote to belongs
            // to the rig and can be read afterwards.
            FlashProgressView::create (r.several, rig.output, rig.run())->deviceDone (r.result);

            const auto events = jsonLines (rig.streams.out);
            ASSERT_EQ (events.size(), 1);
            EXPECT_EQ (events[0]["event"], juce::var (r.event));
            EXPECT_EQ (events[0]["reason"], juce::var (r.reason));
            EXPECT_EQ ((int) events[0]["exitCode"], r.exitCode);
            EXPECT_EQ (events[0].hasProperty ("path"), r.namesDevice);
        }
    }

    TEST (DeviceEnds, TheQuestionAndTheSignalMessageSuitTheRun)
    {
        // The two texts depend on different flags. A station decides the question, whatever
        // several says, while the message after a signal depends on several alone, so the rows
        // with station set repeat the finishing texts of the rows without it.
        struct Row { bool several, station; const char* question; const char* finishing; };

        for (const auto& r : { Row { false, false, "Write version 1.2.0 into this device? Do not unplug it while writing. [y/N] ",
                                     "SIGINT: the firmware is being written and stopping now could leave the device unusable; the update finishes first." },
                               Row { true, false, "Write version 1.2.0 into these devices? Do not unplug them while writing. [y/N] ",
                                     "SIGINT: the devices being written finish first, as stopping now could leave them unusable; no further device is started." },
                               Row { false, true, "Write version 1.2.0 into every matching device plugged in until Ctrl+C? Do not unplug a device while it is written. [y/N] ",
                                     "SIGINT: the firmware is being written and stopping now could leave the device unusable; the update finishes first." },
                               Row { true, true, "Write version 1.2.0 into every matching device plugged in until Ctrl+C? Do not unplug a device while it is written. [y/N] ",
                                     "SIGINT: the devices being written finish first, as stopping now could leave them unusable; no further device is started." } })
        {
            ViewRig rig;
            const auto view = FlashProgressView::create (r.several, rig.output, rig.run (r.station));
            EXPECT_EQ (view->question(), r.question);
            EXPECT_EQ (view->finishingMessage ("SIGINT"), r.finishing);
        }
    }

    TEST (DeviceEnds, WaitingSaysWhatForAndHowItEnds)
    {
        // afterDevices tells whether the run has already dealt with a device. The single view of a
        // station then asks for that device to be unplugged first, while the view of several
        // simply goes on waiting for more and says how to end it.
        struct Row { bool several, station, afterDevices; const char* text; };

        for (const auto& r : { Row { false, false, false, "Waiting for a matching device (9527:c157) to be plugged in..." },
                               Row { false, true, true, "Unplug the device; waiting for the next one." },
                               Row { true, false, false, "Waiting for matching devices (9527:c157) to be plugged in..." },
                               Row { true, true, true, "Waiting for further matching devices (9527:c157) to be plugged in; Ctrl+C ends..." } })
        {
            ViewRig rig;
            FlashProgressView::create (r.several, rig.output, rig.run (r.station))->waiting (r.afterDevices, "9527:c157");
            EXPECT_EQ (rig.streams.out, std::string (r.text) + "\n");
        }
    }

    //==============================================================================
    TEST (FlashSummary, EachOutcomeInWords)
    {
        // Only an updated device shows an arrow to the new version; the others keep the old one
        // with "not updated". A failure is named by its reason, so "unplugged" can come from a
        // device that left as well as from one lost while it was written. An unknown version is a
        // question mark, and control characters in it are escaped.
        struct Row { UpdateOutcome::Device device; const char* outcome; const char* version; };

        for (const auto& r : { Row { end (deviceA, "1.0.3", Result::updated), "updated", "1.0.3 -> 1.2.0" },
                               Row { end (deviceA, "1.0.3", Result::checked), "check passed", "1.0.3, not updated" },
                               Row { end (deviceA, "1.0.3", Result::stopped), "stopped", "1.0.3, not updated" },
                               Row { end (deviceA, "1.0.3", Result::left), "unplugged", "1.0.3, not updated" },
                               Row { end (deviceA, "1.2.0", Result::notWritten, Verdict::sameVersion), "up to date", "1.2.0, not updated" },
                               Row { end (deviceA, "1.3", Result::notWritten, Verdict::newerVersion), "newer version", "1.3, not updated" },
                               Row { end (deviceA, "9", Result::notWritten, Verdict::otherMaker), "other maker", "9, not updated" },
                               Row { end (deviceA, "", Result::failed, Verdict::writable, Failure::noPermission), "noPermission", "?, not updated" },
                               Row { end (deviceA, "1.0.3", Result::failed, Verdict::writable, Failure::unplugged), "unplugged", "1.0.3, not updated" },
                               Row { end (deviceA, "1\x07", Result::failed, Verdict::writable, Failure::writeFailed), "writeFailed", "1\\x07, not updated" } })
        {
            SCOPED_TRACE (r.outcome);
            EXPECT_EQ (FlashSummary::outcomeText (r.device), r.outcome);
            EXPECT_EQ (FlashSummary::versionText (r.device, "1.2.0"), r.version);
        }
    }

    TEST (FlashSummary, ARowPerDeviceInColumnsAsWideAsTheirLongestEntry)
    {
        UpdateOutcome outcome;
        outcome.devices.add (end (deviceA, "1.0.3", Result::updated, Verdict::writable, Failure::none, 18.24));
        outcome.devices.add (end (deviceB, "", Result::failed, Verdict::writable, Failure::unplugged, 3.0));
        outcome.devices.add (end (entry ("/dev/hidraw5", "SN-0003-LONG"), "1.2.0", Result::notWritten, Verdict::sameVersion));
        // A selector that matched no device gets a line of its own after the devices. It is not
        // counted among the three, and the quote inside the serial number is escaped.
        outcome.valuesFoundNothing.add ({ DeviceSelection::Kind::serial, "SN\"9" });

        // The 12 is the widest label allowed, and "SN-0003-LONG" just fits. Shorter entries are
        // padded to the longest of their column, here 18 characters for "1.2.0, not updated". The
        // 18.24 s of the first device are rounded to 0:18.2, and a device that was not written
        // shows 0:00.0.
        EXPECT_EQ (FlashSummary::lines (outcome, "1.2.0", 12),
                   juce::StringArray ({ "Summary: 1 of 3 device(s) updated.",
                                        "  SN-0001       1.0.3 -> 1.2.0      updated         0:18.2",
                                        "  hidraw4       ?, not updated      unplugged       0:03.0",
                                        "  SN-0003-LONG  1.2.0, not updated  up to date      0:00.0",
                                        "  (no device with serial \"SN\\\"9\")" }));

        // A narrow terminal shortens the labels from the front.
        EXPECT_EQ (FlashSummary::lines (outcome, "1.2.0", 8)[3],
                   juce::String (juce::CharPointer_UTF8 ("  \xe2\x80\xa6""03-LONG  1.2.0, not updated  up to date      0:00.0")));

        const auto event = FlashSummary::event (outcome, "SIGTERM");
        EXPECT_EQ (event["event"], juce::var ("summary"));
        // Compared with the outcome's own status and not with a fixed number: the summary must
        // repeat what the engine decided.
        EXPECT_EQ ((int) event["exitCode"], outcome.exitStatus());
        EXPECT_EQ ((int) event["updated"], 1);
        EXPECT_EQ ((int) event["upToDate"], 1);
        EXPECT_EQ (event["signal"], juce::var ("SIGTERM"));
        ASSERT_EQ (event["devices"].size(), 3);
        EXPECT_EQ (event["devices"][1]["outcome"], juce::var ("unplugged"));
        // The key is there even for a device without a serial number, so a reader need not test
        // for it.
        EXPECT_EQ (event["devices"][1]["serial"], juce::var (""));
        // Rounded to a tenth like the table's column, so 18.24 becomes 18.2.
        EXPECT_EQ ((double) event["devices"][0]["seconds"], 18.2);
        // Without a signal the key is left out altogether and is not an empty string.
        EXPECT_FALSE (FlashSummary::event (outcome, {}).hasProperty ("signal"));
    }

    TEST (FlashSummary, ShownWholeOnAPipeAndCutToANarrowTerminal)
    {
        UpdateOutcome outcome;
        outcome.devices.add (end (entry ("/dev/hidraw5", "STATION-7-SN-000000001"), "1.0.3", Result::updated, Verdict::writable, Failure::none, 1.0));

        // The pipe rig also reports 80 columns, but as it is no terminal the width does not lead
        // to shortening.
        ViewRig pipe, terminal;
        terminal.streams.beTerminal (50, 24);
        FlashSummary::show (pipe.output, outcome, "1.2.0", {});
        FlashSummary::show (terminal.output, outcome, "1.2.0", {});

        // The label of 22 characters stays whole. The outcome column keeps the same width as in
        // the table above, although "updated" is the only entry.
        EXPECT_EQ (pipe.streams.out, lines ({ "Summary: 1 of 1 device(s) updated.",
                                              "  STATION-7-SN-000000001  1.0.3 -> 1.2.0  updated         0:01.0" }));
        // With 8 columns for the label, the ellipsis and the last 7 digits, the row is 50 wide: 2
        // + 8 + 2 + 14 for the versions + 2 + 16 for the outcome + 6 for the time.
        EXPECT_EQ (terminal.streams.out, lines ({ "Summary: 1 of 1 device(s) updated.",
                                                  "  \xe2\x80\xa6""0000001  1.0.3 -> 1.2.0  updated         0:01.0" }));
    }

    //==============================================================================
    TEST (HostileNames, OutsideTextIsEscapedOnceWhereverItIsShown)
    {
        // printable is for text on its own and leaves quote marks as they are; quoted puts marks
        // around the text and must therefore escape those inside.
        struct Row { const char* what; juce::String text, printable, quoted; };

        // The backslash is doubled, so a name that really contains the characters \x1b cannot be
        // taken for an escaped control character. Some literals are split in two because a hex
        // escape takes every hex digit that follows: without the break, the "31" after \x9b would
        // become part of it.
        for (const auto& r : { Row { "plain", "VYN DFU", "VYN DFU", "\"VYN DFU\"" },
                               Row { "terminal title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\"\\x1b]0;owned\\x07\"" },
                               Row { "line break", "a\nb\rc", "a\\x0ab\\x0dc", "\"a\\x0ab\\x0dc\"" },
                               Row { "backslash", "back\\slash", "back\\\\slash", "\"back\\\\slash\"" },
                               Row { "quote", "say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\"" },
                               Row { "right-to-left override", juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xae" "fdp.exe")),
                                     "\\u202efdp.exe", "\"\\u202efdp.exe\"" },
                               Row { "C1 control", juce::String (juce::CharPointer_UTF8 ("\xc2\x9b" "31m")), "\\x9b31m", "\"\\x9b31m\"" },
                               Row { "Chinese", juce::String (juce::CharPointer_UTF8 ("\xe5\x9b\xba\xe4\xbb\xb6")),
                                     juce::String (juce::CharPointer_UTF8 ("\xe5\x9b\xba\xe4\xbb\xb6")),
                                     juce::String (juce::CharPointer_UTF8 ("\"\xe5\x9b\xba\xe4\xbb\xb6\"")) },
                               Row { "file name bytes", InputFile::argumentText ("caf\xe9\x01.bin"), "caf\\xe9\\x01.bin", "\"caf\\xe9\\x01.bin\"" } })
        {
            SCOPED_TRACE (r.what);
            EXPECT_EQ (ConsoleOutput::printable (r.text), r.printable);
            EXPECT_EQ (ConsoleOutput::quoted (r.text), r.quoted);
        }

        // Every field holds something to escape, so a field that reaches the output raw is
        // noticed. The three bytes in the product name are U+2066, an invisible character that
        // changes the direction of text.
        auto device = entry ("/dev/hidraw\x1b[1m", "SN\x1b[2J");
        device.manufacturer = "V\x1bY";
        device.product = juce::String (juce::CharPointer_UTF8 ("P\xe2\x81\xa6"));
        EXPECT_EQ (ConsoleOutput::deviceName (device), "V\\x1bY P\\u2066 (9527:c157)");
        EXPECT_EQ (ProgressText::labelOf (device), "SN\\x1b[2J");

        // JSON carries the text itself, every line valid JSON (BEL as \u0007).
        const auto json = ConsoleOutput::toJson (ConsoleOutput::deviceObject (device));
        // The round trip must give back the raw serial number. JSON is read by programs, which
        // would get a wrong value from the escapes meant for people.
        EXPECT_EQ (juce::JSON::parse (json)["serial"], juce::var ("SN\x1b[2J"));
        // JSON has no \a escape, so a parser may refuse the whole line that contains one.
        EXPECT_FALSE (ConsoleOutput::toJson (ConsoleOutput::object ({ { "v", "\x07" } })).contains ("\\a"));
    }

    TEST (HostileNames, AFileNamesBytesAreKeptAndShownAsTheyAre)
    {
        // recorded is the name as written into a report, where a byte that is not valid UTF-8
        // appears as \x and two hex digits. The last row ends in the middle of a three-byte
        // character, and both of its bytes are kept one by one.
        struct Row { std::string bytes; const char* recorded; };

        for (const auto& r : { Row { "plain.bin", "plain.bin" },
                               Row { "caf\xe9.bin", "caf\\xe9.bin" },
                               Row { "\xff\xfe", "\\xff\\xfe" },
                               Row { "\xe5\x9b\xba.bin", "\xe5\x9b\xba.bin" },
                               Row { "cut\xe5\x9b", "cut\\xe5\\x9b" } })
        {
            SCOPED_TRACE (r.recorded);
            const auto text = InputFile::argumentText (r.bytes.c_str());
            // The way back must give exactly the bytes of the argument, or a file whose name is
            // not valid UTF-8 could not be opened again.
            EXPECT_EQ (InputFile::bytesOf (text), r.bytes);
            EXPECT_EQ (InputFile::recordedNameOf (text), juce::String (juce::CharPointer_UTF8 (r.recorded)));
            EXPECT_EQ (ConsoleOutput::printable (text), OutsideText::printable (text));
        }

        // Only the kept bytes are file-name bytes: other characters are no byte.
        for (const auto c : std::initializer_list<juce::juce_wchar> { 'a', 0xe9, OutsideText::rawByteBase + 0x7f, OutsideText::rawByteBase + 0x100 })
            EXPECT_EQ (OutsideText::rawByteOf (c), -1);

        // The two ends of the range of kept bytes. Bytes below 0x80 are ASCII and decode by
        // themselves, so rawByteBase + 0x7f is refused above, just like the first value past 0xff.
        // The character 0xe9 is refused too: a real é is not the lone byte e9.
        EXPECT_EQ (OutsideText::rawByteOf (OutsideText::rawByteBase + 0x80), 0x80);
        EXPECT_EQ (OutsideText::rawByteOf (OutsideText::rawByteBase + 0xff), 0xff);
    }

    TEST (FlashMessages, DevicesAndSelectorValuesAsTheRunFindsThem)
    {
        FlashOptions options;
        // Two values of one kind are joined with "or", and different kinds with a comma, as the
        // expected text below shows.
        options.serials = { "SN\x1b", "SN-2" };
        options.ports = { "1-1.2" };

        ViewRig rig;
        FlashMessages messages (rig.output, options);
        EXPECT_EQ (messages.selectorText(), "with serial \"SN\\x1b\" or \"SN-2\", on port 1-1.2");

        struct Row { DeviceSelection::Value value; const char* text; };

        // Serial numbers are put in quotes, while ports and paths are not; control characters are
        // escaped in the port as well.
        for (const auto& r : { Row { { DeviceSelection::Kind::serial, "SN\"1" }, "with serial \"SN\\\"1\"" },
                               Row { { DeviceSelection::Kind::port, "1-1\x07" }, "on port 1-1\\x07" },
                               Row { { DeviceSelection::Kind::path, "/dev/hidraw9" }, "at /dev/hidraw9" } })
            EXPECT_EQ (FlashMessages::valueText (r.value), r.text);

        // The version comes from the device, so it is outside text like the serial number and must
        // be escaped when shown.
        MatchingDevice found;
        found.entry = deviceA;
        found.version = "1.0\x1b";
        found.versionAsked = true;
        messages.deviceFound (found, "1.2.0", {});
        messages.valuesFoundNothing ({ { DeviceSelection::Kind::serial, "SN-2" } });

        EXPECT_EQ (rig.streams.out, lines ({ "Device: VYN VYN DFU (9527:c157) at /dev/hidraw3, version 1.0\\x1b",
                                             "Image version: 1.2.0" }));
        // A selector value without a device is a warning on standard error; the two lines about
        // the device found stay on standard output.
        EXPECT_EQ (rig.streams.err, "No matching device with serial \"SN-2\" is attached; the others are written.\n");
    }

    //==============================================================================
    TEST (TerminalQuestion, OnlyYesIsYes)
    {
        // Only the first line counts, without surrounding spaces and in either case: "y\nn\n" is a
        // yes, while "\ny\n" has an empty first line and is a no. Extra words such as in "yes
        // please" make it a no, and so does no input at all.
        struct Row { const char* answer; bool yes; };

        for (const auto& r : { Row { "y\n", true }, Row { "YES \n", true }, Row { "  Yes", true }, Row { "y\nn\n", true },
                               Row { "n\n", false }, Row { "", false }, Row { "yes please\n", false }, Row { "\ny\n", false } })
        {
            SCOPED_TRACE (r.answer);
            EXPECT_EQ (TerminalQuestion::isYes (r.answer), r.yes);
        }
    }

    TEST (TerminalQuestion, TheAnswerIsReadByTheMessageLoop)
    {
        // The last row types nothing and closes the input, which must count as a no and must not
        // leave the question waiting.
        struct Row { const char* typed; bool closeInput; bool yes; const char* out; const char* errAfterQuestion; };

        for (const auto& r : { Row { "y\n", false, true, "", "" },
                               Row { "no\n", false, false, "Nothing was written.\n", "" },
                               Row { "", true, false, "Nothing was written.\n", "\n" } })
        {
            SCOPED_TRACE (r.typed);
            // The reading end takes the place of the terminal's input, and the writing end that of
            // the keyboard.
            int fds[2];
            ASSERT_EQ (::pipe (fds), 0);

            ViewRig rig;
            std::optional<bool> answer;

            {
                // Lives in its own block, so that the question is gone before the descriptor it
                // reads from is closed. The answer is declared outside because the callback writes
                // to it.
                TerminalQuestion question (rig.output, fds[0]);
                question.ask ("Write? [y/N] ", [&] (bool yes) { answer = yes; });

                if (*r.typed != 0)
                {
                    ASSERT_GT (::write (fds[1], r.typed, std::strlen (r.typed)), 0);
                }

                if (r.closeInput)
                    ::close (fds[1]);

                // ask only stores the callback, and the answer comes while messages are
                // dispatched, so the test has to run the loop until it is there.
                EXPECT_TRUE (testing_helpers::runMessageLoopUntil ([&] { return answer.has_value(); }));
            }

            ::close (fds[0]);

            // In the row that closes the input the writing end is closed already; closing the
            // number again could hit a descriptor opened since.
            if (! r.closeInput)
                ::close (fds[1]);

            EXPECT_EQ (answer, std::optional<bool> (r.yes));
            // The question goes to standard error, so it does not mix with output sent to a file.
            // At the end of the input a line feed is added, because no typed one has moved the
            // cursor to a new line.
            EXPECT_EQ (rig.streams.err, std::string ("Write? [y/N] ") + r.errAfterQuestion);
            EXPECT_EQ (rig.streams.out, r.out);
        }
    }

    //==============================================================================
    TEST (ConsoleOutput, AStandardOutputThatCannotBeWrittenTurnsSuccessIntoAUsageError)
    {
        // Lost output turns success and upToDate into a usage error, but only while no device has
        // been written; after that success stands. A status that already reports a failure is
        // kept, since it says more than the lost output does.
        struct Row { int status; bool devicesWritten; int finalStatus; };

        for (const auto& r : { Row { ExitCode::success, false, ExitCode::usageError }, Row { ExitCode::upToDate, false, ExitCode::usageError },
                               Row { ExitCode::success, true, ExitCode::success }, Row { ExitCode::transferFailed, false, ExitCode::transferFailed },
                               Row { ExitCode::noPermission, true, ExitCode::noPermission } })
        {
            StringStreams streams;
            // Every write to standard output now fails as on a full disk, and the message must
            // contain the system's own text for that error.
            streams.outputError = ENOSPC;
            ConsoleOutput output (false, streams);

            output.text ("a line");
            EXPECT_TRUE (output.hasOutputFailed());
            EXPECT_EQ (output.finalStatus (r.status, r.devicesWritten), r.finalStatus);
            EXPECT_EQ (streams.err, "vyn-dfu: cannot write to standard output: " + std::string (std::strerror (ENOSPC)) + "\n");

            // Said once.
            const auto said = streams.err;
            // Asks a second time, as a caller may; the message must not appear twice.
            output.finalStatus (r.status, r.devicesWritten);
            EXPECT_EQ (streams.err, said);
        }

        // A run that writes only to standard error has lost nothing, so its status is passed
        // through unchanged.
        StringStreams fine;
        ConsoleOutput output (false, fine);
        output.error ("only standard error");
        EXPECT_FALSE (output.hasOutputFailed());
        EXPECT_EQ (output.finalStatus (ExitCode::success), ExitCode::success);
    }

    TEST (ConsoleOutput, StatusLinesAreRedrawnInPlaceAndTakenOffForText)
    {
        StringStreams streams;
        ConsoleOutput output (false, streams);

        // Each call meets what the one before has left on the screen, so the order of these calls
        // is part of the test.
        output.statusLine ("one");
        output.text ("a line");
        output.statusLines ({ "a", "b" });
        output.statusLines ({ "c" });
        output.error ("an error");
        output.setQuiet (true);
        output.statusLine ("quiet");
        output.text ("quiet");
        output.error ("still said");

        // The single line "one" stays and only gets a line feed before the text. Blocks are
        // replaced: the cursor goes up one line from "b" to "a", and "c" is written with the rest
        // cleared below it. The error first takes "c" off the terminal and then goes to the other
        // stream. In quiet mode only the error is still written.
        EXPECT_EQ (streams.out, "\rone\033[K\na line\n"
                                "\ra\033[K\n\rb\033[K\033[J"
                                "\033[1A\r\rc\033[K\033[J"
                                "\r\033[J");
        EXPECT_EQ (streams.err, "an error\nstill said\n");

        StringStreams json;
        ConsoleOutput jsonOutput (true, json);
        // In JSON mode text for people moves to standard error, so standard output holds only
        // lines for programs. failure writes to both: the message for a person and the event with
        // its extra fields.
        jsonOutput.text ("for a person");
        jsonOutput.failure (ExitCode::noDevice, "noDevice", "No device.", { { "extra", 1 } });
        jsonOutput.csvLine ({ "=1+1", "a,b" });
        EXPECT_EQ (json.err, "for a person\nNo device.\n");
        // Only the first line is JSON; what follows it is the CSV line, which is checked by itself
        // below.
        const auto events = jsonLines (json.out.substr (0, json.out.find ('\n') + 1));
        ASSERT_EQ (events.size(), 1);
        EXPECT_EQ (events[0]["reason"], juce::var ("noDevice"));
        EXPECT_EQ ((int) events[0]["exitCode"], ExitCode::noDevice);
        EXPECT_EQ (events[0]["message"], juce::var ("No device."));
        EXPECT_EQ ((int) events[0]["extra"], 1);
        // Every field is quoted, so the comma in "a,b" does not split it, and the line ends with
        // CR LF. The field that begins with '=' gets an apostrophe in front, which keeps a
        // spreadsheet from running it as a formula.
        EXPECT_EQ (json.out.substr (json.out.find ('\n') + 1), "\"'=1+1\",\"a,b\"\r\n");
    }
}
