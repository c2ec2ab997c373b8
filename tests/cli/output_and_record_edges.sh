#!/usr/bin/env bash
# vyn-dfu's output and update record at their edges: strings an image brings, an output that
# fails on a long line or in the middle of a transfer, a record that is damaged or may only be
# read, a station's display over a long shift, device labels, and the smaller promises of the
# help and the README.
source "$(dirname "$0")/cli-lib.sh"

DUMP="$WORK/flash.bin"
device="writeDelayUs=0;version=1.0.0;serial=SN-7;flashDump=$DUMP"
clear_dumps() { rm -f "$DUMP" "$DUMP"-*; }

# run_to_pipe CONSUMER SETTINGS ARGS...: vyn-dfu-simulated's standard output into CONSUMER;
# its own status in STATUS, its standard error in $ERR.
run_to_pipe() {
    local consumer="$1" settings="$2"
    shift 2
    set +e
    VYN_SIMULATED_DEVICE="$settings" timeout -k 5 60 "$VYN_DFU_SIMULATED" "$@" </dev/null 2>"$ERR" | $consumer >/dev/null
    STATUS=${PIPESTATUS[0]}
    set -e
}

# on_terminal ROWS COLUMNS SETTINGS ARGS...: on a terminal of that size (script(1)).
on_terminal() {
    local rows="$1" columns="$2" settings="$3"
    shift 3
    set +e
    VYN_SIMULATED_DEVICE="$settings" TERM=xterm timeout -k 5 120 \
        script -qefc "stty rows $rows cols $columns; $(printf '%q ' "$VYN_DFU_SIMULATED" "$@")" /dev/null </dev/null >"$OUT" 2>"$ERR"
    STATUS=$?
    set -e
}

# 1. Strings an image brings are escaped in every text output; JSON keeps them as they are.
HOSTILE="$WORK/hostile.bin"
"$MAKE_FIRMWARE_IMAGE" "$HOSTILE" $'manufacturer=M\e]0;title\a' $'product=P\e[31mX\aY' $'version=9\e[2J.0' \
    $'notes=[en]L1\e[31m\a\\nL2\rCR[/en]' payloadBytes=27000 >/dev/null
OTHER_HOSTILE="$WORK/other-hostile.bin"
"$MAKE_FIRMWARE_IMAGE" "$OTHER_HOSTILE" vendorId=1234 productId=abcd $'manufacturer=M\e[2J' $'product=P\a"q"' payloadBytes=1080 >/dev/null
# Mistyped options come back in the usage error, escaped as any outside text.
BAD_OPTION=$'--bad\e[31mred'
BAD_VALUE=$'-d=/dev/\e[2Jx'
while IFS='|' read -r what args; do
    sim "$device" $args
    ! grep -q $'[\x1b\x07\r]' "$OUT" "$ERR" || fail "$what: a raw escape, BEL or carriage return reached the terminal"
    grep -qF '\x1b' "$OUT" "$ERR" || fail "$what: the escape is not shown escaped"
done <<EOF
an unknown option|list $BAD_OPTION
a short option's value after =|flash $HOSTILE $BAD_VALUE
info|info $HOSTILE
flash|flash $HOSTILE --yes
flash of an image for other IDs|flash $OTHER_HOSTILE --device /dev/hidraw-simulated0 --yes
EOF
grep -q '"P\\x07\\"q\\""' "$ERR" || fail "the other-IDs message does not quote the image's product"
sim "$device" info "$HOSTILE" --json
[ "$(jq -r .product "$OUT")" = $'P\e[31mX\aY' ] || fail "info --json does not keep the image's own product"

# 2. A write error is noticed however long the line: status 2 and the reason. (A reader that
# goes away is tested under 3: a line that fits the pipe's buffer is written before it goes.)
LONGNOTES="$WORK/longnotes.bin"
"$MAKE_FIRMWARE_IMAGE" "$LONGNOTES" "notes=[en]$(printf 'n%.0s' $(seq 9000))[/en]" payloadBytes=1080 >/dev/null
SMALL="$WORK/small.bin"
"$MAKE_FIRMWARE_IMAGE" "$SMALL" payloadBytes=1080 >/dev/null
for k in 1 2 3 4; do
    sim "count=9;writeDelayUs=0;version=1.0.0;serial=HISTORY-ROW-$k-$(printf 'x%.0s' $(seq 60))" flash "$SMALL" --all --yes -q
    expect_status 0 "filling the history ($k)"
done
sim "$device" history --json
[ "$(wc -c <"$OUT")" -gt 16384 ] || fail "the history is too short to test a long line: $(wc -c <"$OUT") bytes"
while IFS='|' read -r what args; do
    set +e
    VYN_SIMULATED_DEVICE="$device" timeout -k 5 30 "$VYN_DFU_SIMULATED" $args </dev/null >/dev/full 2>"$ERR"
    STATUS=$?
    set -e
    expect_status 2 "$what into /dev/full"
    grep -q "cannot write to standard output: No space left on device" "$ERR" || fail "$what into /dev/full: not said"
done <<EOF
history --json|history --json
info --json with long notes|info $LONGNOTES --json
info with long notes|info $LONGNOTES
EOF

# 3. Standard output fails once writing has started: the transfers' outcome is the status,
# and the output error is said, for one device and for several.
clear_dumps
run_to_pipe "head -n 6" "writeDelayUs=3000;version=1.0.0;flashDump=$DUMP" flash "$IMAGE" --yes
expect_status 0 "one device, output gone while writing"
same_file "$DUMP" "$PAYLOAD" "one device, output gone while writing"
grep -q "cannot write to standard output: Broken pipe" "$ERR" || fail "one device: the output error is not said"
clear_dumps
run_to_pipe "head -n 6" "count=2;writeDelayUs=3000;version=1.0.0;serial=SN;flashDump=$DUMP" flash "$IMAGE" --all --yes
expect_status 0 "two devices, output gone while writing"
for k in "" -1; do same_file "$DUMP$k" "$PAYLOAD" "two devices, output gone while writing, device$k"; done
grep -q "cannot write to standard output: Broken pipe" "$ERR" || fail "two devices: the output error is not said"

# 4. The record: read-only commands never change it; only a writer keeps a damaged file
# aside, and says so; "could not be recorded" only for a row that was not.
DAMAGED="$WORK/damaged.sqlite"
printf 'not a database%.0s' $(seq 200) >"$DAMAGED"
cp "$DAMAGED" "$WORK/damaged.orig"
sim "$device" history --history "$DAMAGED"
expect_status 2 "history of a damaged record"
grep -q "cannot be read" "$ERR" || fail "history of a damaged record: not said"
sim "$device" list --history "$DAMAGED"
expect_status 0 "list with a damaged record"
[ "$(grep -c "cannot be read" "$ERR")" -eq 1 ] || fail "list with a damaged record: not said exactly once"
sim "$device" flash "$IMAGE" --check --history "$DAMAGED"
expect_status 0 "flash --check with a damaged record"
grep -q "cannot be read" "$ERR" || fail "flash's look-up in a damaged record: not said"
cmp -s "$DAMAGED" "$WORK/damaged.orig" || fail "a read-only command changed the damaged record"
! ls "$DAMAGED".corrupt-* >/dev/null 2>&1 || fail "a read-only command moved the damaged record aside"
sim "$device" flash "$IMAGE" --yes --history "$DAMAGED"
expect_status 0 "flash with a damaged record"
ls "$DAMAGED".corrupt-* >/dev/null || fail "flash did not keep the damaged record aside"
grep -q "was damaged; it was kept as $DAMAGED.corrupt-" "$ERR" || fail "flash did not say it kept the damaged record aside"
! grep -q "could not be recorded" "$ERR" || fail "flash says the update was not recorded although it was"
sim "$device" history --history "$DAMAGED" --json
jq -e '.updates | length == 1' "$OUT" >/dev/null || fail "the update is not in the new record"

if command -v setpriv >/dev/null; then
    # Another user's record (0644 in a 0755 folder): read, never written, the interrupted mark kept.
    SHARED="$WORK/shared"
    mkdir -m 755 "$SHARED"
    chmod 755 "$WORK"
    start_sim "writeDelayUs=5000;version=1.0.0;serial=SN-7" flash "$IMAGE" --yes --json --history "$SHARED/history.sqlite"
    wait_for_line "$OUT" '"blocksWritten": *1[0-9]' 30 || { kill -KILL "$SIM_PID"; fail "the transfer never got going"; }
    kill -KILL "$SIM_PID"
    wait "$SIM_PID" 2>/dev/null || true
    chmod 644 "$SHARED"/history.sqlite*
    as_nobody() {
        set +e
        VYN_SIMULATED_DEVICE="$device" setpriv --reuid=65534 --regid=65534 --clear-groups \
            "$VYN_DFU_SIMULATED" "$@" --history "$SHARED/history.sqlite" </dev/null >"$OUT" 2>"$ERR"
        STATUS=$?
        set -e
    }
    as_nobody history
    expect_status 0 "history of another user's record"
    grep -q "INTERRUPTED" "$OUT" || fail "history of another user's record: the row is not shown"
    as_nobody list
    grep -q "interrupted update to version .* on " "$OUT" || fail "list with another user's record: the interrupted mark is lost"
fi

# 5 and 6. A station's display over nine devices in a six-line terminal: each finished device
# is one line that scrolls up, the block never outgrows the terminal; labels keep the whole
# serial where the terminal allows, else their distinguishing end.
nine="count=9;writeDelayUs=1500;plugEveryMs=150;version=1.0.0;serial=SERIAL-NUMBER-LONG;flashDump=$DUMP"
clear_dumps
on_terminal 6 100 "$nine" flash "$IMAGE" --all --repeat --yes --wait=2
expect_status 0 "a station on a six-line terminal"
for k in "" -1 -2 -3 -4 -5 -6 -7 -8; do
    [ "$(grep -Eo "SERIAL-NUMBER-LONG$k +\[#+\] 100\.0 %  done" "$OUT" | wc -l)" -eq 1 ] \
        || fail "the station's line for SERIAL-NUMBER-LONG$k is not there exactly once"
done
highest="$(grep -Eo $'\033\\[[0-9]+A' "$OUT" | tr -dc '0-9\n' | sort -n | tail -n 1)"
[ "${highest:-0}" -le 4 ] || fail "the station's block went $highest lines up in a six-line terminal"
grep -q "Written: 9, failed: 0" "$OUT" || fail "the station shows no running count"
# The summary, on a pipe: whole serials, one column for all.
sim "count=3;writeDelayUs=0;version=1.0.0;serial=SERIAL-NUMBER-LONG" flash "$IMAGE" --all --yes
columns="$(grep -E '^  SERIAL-NUMBER-LONG' "$OUT" | awk '{ print index($0, "1.0.0") }' | sort -u)"
[ "$(wc -l <<<"$columns")" -eq 1 ] || fail "the summary's versions are not in one column: $(cat "$OUT")"
[ "$(grep -cE '^  SERIAL-NUMBER-LONG(-[12])? ' "$OUT")" -eq 3 ] || fail "the summary does not show the whole serials"
# A narrow terminal: a shortened form that keeps the end; devices without a serial by their path's end.
on_terminal 24 50 "count=3;writeDelayUs=0;version=1.0.0;serial=SERIAL-NUMBER-LONG" flash "$IMAGE" --all --yes
for k in -1 -2; do grep -q "…[A-Z-]*LONG$k " "$OUT" || fail "a narrow terminal: no shortened label ending in LONG$k"; done
sim "count=3;writeDelayUs=0;version=1.0.0;path=/dev/hidraw-simulated" flash "$IMAGE" --all --yes
for k in "" -1 -2; do grep -Eq "^  hidraw-simulated$k +1\.0\.0 -> 1\.2\.0" "$OUT" || fail "no summary row for hidraw-simulated$k"; done

# 7. Smaller promises.
HISTORYFILE="$HOME/.local/state/vyn-device-updater/history.sqlite"
while IFS='|' read -r what expected pattern args; do
    sim "$device" $args
    expect_status "$expected" "$what"
    grep -qF -- "$pattern" "$OUT" "$ERR" || fail "$what: \"$pattern\" is not said"
done <<EOF
history --serial nope|0|No update of the device with serial "nope"|history --serial nope
history --history FOLDER|2|cannot be read|history --history $WORK
--wait=1000000|2|from 1 to 999999|flash $IMAGE --wait=1000000
-d=/dev/x|2|-d takes its value after a space: -d /dev/x|flash $IMAGE -d=/dev/x
--check --repeat --all|2|it does not go with --repeat|flash $IMAGE --check --repeat --all
list -V|0|vyn-dfu $EXPECTED_VERSION|list -V
flash --version|0|vyn-dfu $EXPECTED_VERSION|flash x.bin --version
help help|0|vyn-dfu help [COMMAND]|help help
help history|0|{"file": PATH, "updates"|help history
EOF
sim "$device" flash "$IMAGE" --check --repeat --all
! grep -q "looks at one device" "$ERR" || fail "--check --repeat --all says --check looks at one device"

# A quote in a serial is escaped where the serial is quoted.
sim 'writeDelayUs=0;serial=a"b\c' list
grep -qF 'serial "a\"b\\c"' "$OUT" || fail "list: the quote in a serial is not escaped"

# history: local time with its zone in text, UTC in JSON.
sim "$device" flash "$IMAGE" --yes
TZ=XYZ-3 sim "$device" history --limit 1
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} XYZ ' "$OUT" || fail "history does not show local time with its zone"
sim "$device" history --limit 1 --json
jq -e '.updates[0].started | endswith("Z")' "$OUT" >/dev/null || fail "history --json: not UTC"

# A file named in bytes that are no UTF-8 is found by those bytes and shown escaped.
BAD="$WORK/bad"$'\xff\xfe'"name.bin"
cp "$IMAGE" "$BAD"
sim "$device" info "$BAD"
expect_status 0 "info on a file name that is no UTF-8"
grep -qF 'bad\xff\xfename.bin' "$OUT" || fail "the name that is no UTF-8 is not shown escaped"
clear_dumps
sim "$device" flash "$BAD" --yes
expect_status 0 "flash of a file name that is no UTF-8"
same_file "$DUMP" "$PAYLOAD" "flash of a file name that is no UTF-8"

# Several devices: durations under a second, "not updated", -v's SHA-256, the finish wait,
# the first progress event at 0 blocks.
WAITING="$WORK/waiting.bin"
"$MAKE_FIRMWARE_IMAGE" "$WAITING" payloadBytes=1080 finishWait=1 >/dev/null
sim "count=2;writeDelayUs=0;version=1.0.0;serial=SN" flash "$WAITING" --all --yes -v
grep -q "SN-1: SHA-256 of the image being written: $(sha256sum "$WAITING" | cut -d' ' -f1)" "$OUT" || fail "--all -v: no SHA-256"
grep -q "SN-1: all blocks written; waiting 1 s for the device to finish" "$OUT" || fail "--all: the finish wait is not shown"
sim "count=2;writeDelayUs=0;version=1.0.0;serial=SN" flash "$SMALL" --all --yes
grep -Eq '^  SN-1 .* 0:00\.[0-9]$' "$OUT" || fail "a duration under a second is not shown as such"
sim "count=2;writeDelayUs=0;version=1.0.0;serial=SN;failingDevice=1;unplugAtWrite=1" flash "$IMAGE" --all --yes
grep -Eq '^  SN-1 +1\.0\.0, not updated ' "$OUT" || fail "a device that was not written does not say \"not updated\""
sim "count=2;writeDelayUs=0;version=1.0.0;serial=SN" flash "$IMAGE" --all --yes --json
jq -e -s '[.[] | select(.event == "progress" and .blocksWritten == 0) | .serial] | sort == ["SN","SN-1"]' "$OUT" >/dev/null \
    || fail "--all --json: no progress event at 0 blocks for each device"

# A station: a re-plugged device is described again before it is written again (plugged in
# again well after the first batch, which starts a second after the last arrival); Ctrl+C's
# signal is in the summary.
sim "count=2;writeDelayUs=300;plugEveryMs=400;replugFirstAfterMs=3000;version=1.0.0;serial=SN" \
    flash "$IMAGE" --all --repeat --yes --wait=3 --json
jq -e -s '[.[] | select(.event == "device" or .event == "start") | select(.serial == "SN") | .event]
          == ["device","start","device","start"]' "$OUT" >/dev/null || fail "the re-plugged device is not described again"
start_sim "count=2;writeDelayUs=8000;version=1.0.0;serial=SN" flash "$IMAGE" --all --repeat --yes --json
wait_for_line "$OUT" '"event": "progress"' 20 || fail "the station did not start writing"
kill -INT "$SIM_PID"
wait_sim 60
jq -e -s 'map(select(.event == "summary")) | .[0].signal == "SIGINT"' "$OUT" >/dev/null || fail "the summary has no signal"

# A file removed between the question and "y": status 2, as for a file missing at the start.
clear_dumps
GONE="$WORK/gone.bin"
cp "$IMAGE" "$GONE"
set +e
{
    for _ in $(seq 200); do grep -q "y/N" "$OUT" 2>/dev/null && break; sleep 0.05; done
    rm -f "$GONE"
    printf 'y\n'
} | VYN_SIMULATED_DEVICE="$device" timeout -k 5 60 script -qefc "$(printf '%q ' "$VYN_DFU_SIMULATED" flash "$GONE")" /dev/null >"$OUT" 2>"$ERR"
STATUS=$?
set -e
grep -q "y/N" "$OUT" || fail "the file removed before \"y\": no question"
expect_status 2 "a file removed between the question and \"y\""
empty_flash "$DUMP" "a file removed between the question and \"y\""

log "ok"
