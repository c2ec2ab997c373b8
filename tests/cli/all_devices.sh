#!/usr/bin/env bash
# Several devices at once: --all writes every matching device, repeated selectors pick
# several, one device's failure touches no other and decides the exit status, every JSON
# event names its device, the summary has a row per device, and --all --repeat is a station
# that writes each device as it comes, again only after it has been removed, until Ctrl+C.
source "$(dirname "$0")/cli-lib.sh"

DUMP="$WORK/flash.bin"
three="count=3;writeDelayUs=500;path=/dev/hidraw-sim;serial=SN;version=1.0.0;flashDump=$DUMP"

clear_dumps() { rm -f "$DUMP" "$DUMP"-*; }

# All three, at once: each receives the whole image.
clear_dumps
sim "$three" flash "$IMAGE" --all --yes
expect_status 0 "--all over three devices"
for k in "" -1 -2; do same_file "$DUMP$k" "$PAYLOAD" "--all, device$k"; done
grep -q "Summary: 3 of 3 device(s) updated" "$OUT" || fail "no summary of three updates"
for serial in SN SN-1 SN-2; do
    grep -Eq "^  $serial +1\.0\.0 -> 1\.2\.0 +updated" "$OUT" || fail "the summary has no row for $serial"
done

# JSON: every event about a device names its path and serial; the summary lists all three.
clear_dumps
sim "$three" flash "$IMAGE" --all --yes --json
expect_status 0 "--all --json"
jq -e -s '
    map(select(.event == "start" or .event == "progress" or .event == "finish" or .event == "device"))
    | length > 6 and all(.path != null and .serial != null)' "$OUT" >/dev/null \
    || fail "a device's JSON event lacks its path or serial"
jq -e -s 'map(select(.event == "progress")) | map(.serial) | unique == ["SN","SN-1","SN-2"]' "$OUT" >/dev/null \
    || fail "progress is not reported for each device"
jq -e -s 'map(select(.event == "summary")) | length == 1 and .[0].exitCode == 0
          and (.[0].devices | map(.outcome) == ["updated","updated","updated"])' "$OUT" >/dev/null \
    || fail "the JSON summary is wrong"

# The second device is unplugged mid-way: it fails alone, the others are written whole and
# reported as such, and the run ends with the transfer's failure status.
clear_dumps
sim "$three;failingDevice=1;unplugAtWrite=200" flash "$IMAGE" --all --yes --json
expect_status 1 "one of three unplugged"
same_file "$DUMP" "$PAYLOAD" "the first device beside the unplugged one"
same_file "$DUMP-2" "$PAYLOAD" "the third device beside the unplugged one"
cmp -s "$DUMP-1" "$PAYLOAD" && fail "the unplugged device passes for written"
jq -e -s 'map(select(.event == "fail")) | length == 1 and .[0].serial == "SN-1" and .[0].path == "/dev/hidraw-sim-1"' \
    "$OUT" >/dev/null || fail "the failure does not name the unplugged device"
jq -e -s 'map(select(.event == "finish")) | map(.serial) | sort == ["SN","SN-2"]' "$OUT" >/dev/null \
    || fail "the other two are not reported as finished"

# Repeated selectors pick several: two of the three, the third untouched.
clear_dumps
sim "$three" flash "$IMAGE" --yes --serial SN --serial SN-2
expect_status 0 "--serial SN --serial SN-2"
same_file "$DUMP" "$PAYLOAD" "--serial SN"
same_file "$DUMP-2" "$PAYLOAD" "--serial SN-2"
empty_flash "$DUMP-1" "a device no selector picked"

# A device that already runs the image's version is skipped; the status says not all were written.
sim "count=2;writeDelayUs=0;serial=UP;version=1.2.0;flashDump=$DUMP" flash "$IMAGE" --all --yes
expect_status 7 "--all over devices that are up to date"
grep -q "UP-1: already runs version 1.2.0" "$OUT" || fail "the skipped device is not named"

# A pipe gets plain lines: the devices' tenths, never a terminal's redraws.
clear_dumps
sim "$three" flash "$IMAGE" --all --yes
grep -q $'\033' "$OUT" && fail "a pipe received terminal control sequences"
grep -q "^SN-2: written 50 % " "$OUT" || fail "a pipe does not get each device's progress"

# A terminal: asked once for all of them; then one line per device, redrawn in place (the
# cursor goes back up over the three lines), each ending in "done".
clear_dumps
set +e
printf 'y\n' | VYN_SIMULATED_DEVICE="$three" timeout -k 5 60 \
    script -qefc "$(printf '%q ' "$VYN_DFU_SIMULATED" flash "$IMAGE" --all)" /dev/null >"$OUT" 2>"$ERR"
STATUS=$?
set -e
expect_status 0 "--all on a terminal"
[ "$(grep -o 'into these devices?' "$OUT" | wc -l)" -eq 1 ] || fail "--all on a terminal does not ask exactly once"
grep -q $'\033\[2A' "$OUT" || fail "the three device lines are not redrawn in place"
for serial in SN SN-1 SN-2; do
    grep -Eq "$serial +\[#{10,}\] 100\.0 %  done" "$OUT" || fail "the terminal has no finished line for $serial"
done
for k in "" -1 -2; do same_file "$DUMP$k" "$PAYLOAD" "--all on a terminal, device$k"; done

# Station: devices plugged one after another are each written once as they come; the first,
# plugged again once written (after the batch that starts a second after the last arrival),
# is written again; the run ends when none comes within --wait.
clear_dumps
sim "$three;writeDelayUs=300;plugEveryMs=400;replugFirstAfterMs=3500" flash "$IMAGE" --all --repeat --yes --wait=3 --json
expect_status 0 "station"
jq -e -s '[.[] | select(.event == "finish") | .serial] | sort == ["SN","SN","SN-1","SN-2"]' "$OUT" >/dev/null \
    || fail "the station did not write each device once and the re-plugged one twice"
jq -e -s 'map(select(.event == "summary")) | .[0].devices | length == 4' "$OUT" >/dev/null \
    || fail "the station's summary does not have a row per update"
for k in "" -1 -2; do same_file "$DUMP$k" "$PAYLOAD" "station, device$k"; done

# Ctrl+C at a station while devices are written: they finish, nothing new starts, and the
# run ends with its summary.
clear_dumps
start_sim "$three;writeDelayUs=8000" flash "$IMAGE" --all --repeat --yes --json
wait_for_line "$OUT" '"event": "progress"' 20 || fail "the station did not start writing"
kill -INT "$SIM_PID"
wait_sim 60
expect_status 0 "Ctrl+C at the station"
jq -e -s 'map(select(.event == "finishing")) | length == 1' "$OUT" >/dev/null || fail "the signal was not answered"
jq -e -s 'map(select(.event == "finish")) | length == 3' "$OUT" >/dev/null || fail "the running transfers did not finish"
for k in "" -1 -2; do same_file "$DUMP$k" "$PAYLOAD" "station stopped with Ctrl+C, device$k"; done

log "ok"
