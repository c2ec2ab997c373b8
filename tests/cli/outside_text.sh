#!/usr/bin/env bash
# What comes from an image, a device or the local record is bounded and escaped: no escape
# sequence, bell or bidirectional control reaches the terminal raw from info, list or flash;
# a CSV cell never starts a spreadsheet formula and holds no control character; an image's
# notes are cut at 64 KiB per language and read at most 1 MiB deep; info refuses a file above
# the image size limit before it hashes it; a finish wait is cut at ten minutes, a signal
# ends it, and the record says every block was written. The desktop knows an image by its
# signature, not by a .bin name.
source "$(dirname "$0")/cli-lib.sh"

# no_raw_controls FILE WHAT: FILE holds no ESC, BEL, nor a bidirectional embedding, override
# or isolate (U+202A-U+202E, U+2066-U+2069) as raw bytes.
no_raw_controls() {
    ! LC_ALL=C grep -qaP '\x1b|\x07|\xe2\x80[\xaa-\xae]|\xe2\x81[\xa6-\xa9]' "$1" || fail "$2: a raw control character reached the output"
}

RLO=$'\xe2\x80\xae'
LRI=$'\xe2\x81\xa6'

# An image's notes.
printf '[en]Fixes \x1b]0;PWNED-TITLE\x07 and \x1b[2J %sreversed%s end[/en]' "$RLO" "$LRI" >"$WORK/notes"
"$MAKE_FIRMWARE_IMAGE" "$WORK/notes.bin" notesFile="$WORK/notes" payloadBytes=2700 >/dev/null
sim "present=no" info "$WORK/notes.bin"
expect_status 0 "info on an image with hostile notes"
no_raw_controls "$OUT" "info"
grep -qF 'Fixes \x1b]0;PWNED-TITLE\x07 and \x1b[2J \u202ereversed\u2066 end' "$OUT" || fail "info does not show the notes escaped"
sim "present=no" info "$WORK/notes.bin" --json
[ "$(jq -r .releaseNotes "$OUT")" = "$(printf 'Fixes \x1b]0;PWNED-TITLE\x07 and \x1b[2J %sreversed%s end' "$RLO" "$LRI")" ] \
    || fail "info --json does not carry the notes exactly"

# A device's strings, through list and a flash's lines and summary (an image for any names).
ANY="$WORK/any.bin"
"$MAKE_FIRMWARE_IMAGE" "$ANY" version=1.2.0 payloadBytes=2700 manufacturer= product= >/dev/null
printf 'manufacturer=Evil%s\x1b[2J\x07Corp\nproduct=P%sQ\nserial=S%s1\nwriteDelayUs=0\nversion=1.0.0\n' "$RLO" "$LRI" "$RLO" >"$WORK/device"
sim "$WORK/device" list
expect_status 0 "list"
no_raw_controls "$OUT" "list"
grep -qF 'Evil\u202e\x1b[2J\x07Corp' "$OUT" || fail "list does not show the manufacturer escaped"
sim "$WORK/device" flash "$ANY" --yes
expect_status 0 "flash to a device with hostile strings"
no_raw_controls "$OUT" "flash's output"
no_raw_controls "$ERR" "flash's messages"

# CSV: a serial that a spreadsheet would run as a formula, control characters in a field.
export VYN_UPDATER_HISTORY="$WORK/history.sqlite"
printf 'manufacturer=M\x07N\nserial==HYPERLINK("http://evil.example","SN1")\nwriteDelayUs=0\nversion=1.0.0\n' >"$WORK/formula"
sim "$WORK/formula" flash "$ANY" --yes
expect_status 0 "flash to a device whose serial is a formula"
for serial in "@SUM(1+1)" "+1" "-1"; do
    sim "writeDelayUs=0;version=1.0.0;serial=$serial" flash "$IMAGE" --yes
done
sim "present=no" history --csv
expect_status 0 "history --csv"
no_raw_controls "$OUT" "history --csv"
Q="'"
grep -qF ",\"${Q}=HYPERLINK(\"\"http://evil.example\"\",\"\"SN1\"\")\"," "$OUT" || fail "the formula serial is not made inert"
grep -qF ',M\x07N,' "$OUT" || fail "a control character in a CSV field is not escaped"
for cell in "\"${Q}@SUM(1+1)\"" "\"${Q}+1\"" "\"${Q}-1\""; do
    grep -qF ",$cell," "$OUT" || fail "the serial $cell is not made inert"
done
! LC_ALL=C grep -qaP '(^|,)[=+\-@\t]' "$OUT" || fail "a CSV cell starts with a formula character"
unset VYN_UPDATER_HISTORY

# Notes far longer than anyone reads: 64 KiB shown, the rest counted (1 MiB is read; the
# 3 MiB after it are counted without being read).
head -c $(( 4 * 1024 * 1024 )) /dev/zero | tr '\0' 'n' >"$WORK/long-notes"
"$MAKE_FIRMWARE_IMAGE" "$WORK/long.bin" notesFile="$WORK/long-notes" payloadBytes=2700 >/dev/null
sim "present=no" info "$WORK/long.bin"
expect_status 0 "info on an image with 4 MiB of notes"
grep -qF "$(printf '\xe2\x80\xa6') ($(( 4 * 1024 * 1024 - 64 * 1024 )) more bytes)" "$OUT" || fail "the notes are not cut at 64 KiB with the rest counted"
[ "$(stat -c %s "$OUT")" -lt $(( 80 * 1024 )) ] || fail "info printed $(stat -c %s "$OUT") bytes for notes cut at 64 KiB"
sim "present=no" info "$WORK/long.bin" --json
[ "$(jq -r .releaseNotes "$OUT" | head -c 65536 | tr -d n | wc -c)" -eq 0 ] \
    && [ "$(jq -r .releaseNotes "$OUT" | wc -c)" -lt $(( 66 * 1024 )) ] || fail "info --json does not cut the notes at 64 KiB"

# A file above the size limit is refused before it is read or hashed.
cp "$IMAGE" "$WORK/huge.bin"
truncate -s $(( 100 * 1024 * 1024 )) "$WORK/huge.bin"
sim "present=no" info "$WORK/huge.bin"
expect_status 3 "info on a 100 MiB file"
grep -q "more than the 80 MiB an image file may have" "$ERR" && ! grep -q "SHA-256" "$OUT" || fail "info does not refuse a file above the limit"
sim "present=no" info "$WORK/huge.bin" --json
[ "$(jq -r 'select(.event == "fail") | .reason' "$OUT")" = "imageTooLarge" ] || fail "info --json does not say imageTooLarge"

# A finish wait of 68 years is kept at ten minutes; SIGINT ends it once every block is
# written, and the record says so; after SIGKILL in the wait, the next flash says the same.
"$MAKE_FIRMWARE_IMAGE" "$WORK/wait.bin" finishWait=2147483647 payloadBytes=2700 >/dev/null
sim "present=no" info "$WORK/wait.bin"
grep -q "^Finish wait:     600 s (the image asks for 2147483647 s" "$OUT" || fail "info does not show the finish wait kept at 600 s"
export VYN_UPDATER_HISTORY="$WORK/wait.sqlite"
start_sim "writeDelayUs=0;version=1.0.0;serial=W1" flash "$WORK/wait.bin" --yes
wait_for_line "$OUT" "waiting 600 s for the device to finish" 30 || { kill -KILL "$SIM_PID"; fail "the finish wait is not kept at 600 s"; }
kill -INT "$SIM_PID"
wait_sim 30
expect_status 0 "SIGINT during the finish wait"
sim "present=no" history --json
[ "$(jq -r '.updates[0] | "\(.outcome) \(.blocksWritten)/\(.blocks)"' "$OUT")" = "finishWaitCut 5/5" ] \
    || fail "the record does not say the wait was cut after every block"
start_sim "writeDelayUs=0;version=1.0.0;serial=W2" flash "$WORK/wait.bin" --yes
wait_for_line "$OUT" "waiting 600 s for the device to finish" 30 || { kill -KILL "$SIM_PID"; fail "no finish wait"; }
sleep 1.5
kill -KILL "$SIM_PID"
wait "$SIM_PID" 2>/dev/null || true
sim "writeDelayUs=0;version=1.0.0;serial=W2" flash "$WORK/wait.bin" --yes --check
grep -q "all 5 blocks were written; the wait for the device to finish was cut" "$ERR" \
    && ! grep -q "incomplete" "$ERR" || fail "an update killed in its finish wait is called incomplete"
unset VYN_UPDATER_HISTORY

# The desktop knows an image by "VYN DFU" at offset 0, and claims no other .bin file.
python3 - "$UPDATER_SOURCE_DIR/packaging/vyn-device-updater-mime.xml" <<'PY' || fail "the MIME type is not recognised by its signature alone"
import fnmatch, sys, xml.etree.ElementTree as ET
ns = {"m": "http://www.freedesktop.org/standards/shared-mime-info"}
kind = ET.parse(sys.argv[1]).getroot().find("m:mime-type", ns)
matches = [m.attrib for m in kind.findall("m:magic/m:match", ns)]
assert {"type": "string", "offset": "0", "value": "VYN DFU"} in matches, matches
globs = [g.get("pattern") for g in kind.findall("m:glob", ns)]
assert not any(fnmatch.fnmatch("backup.bin", g) for g in globs), globs
PY

echo "PASS"
