#!/usr/bin/env bash
# While flash is written, SIGINT, SIGTERM and SIGHUP do not cut the transfer: vyn-dfu says
# the write is finishing, the device receives the whole image and the status is the
# transfer's; a reader that goes away (SIGPIPE) does not cut it either. Before anything is
# written (also while the device is asked for its version) SIGINT, SIGTERM and SIGHUP end it
# with status 6.
source "$(dirname "$0")/cli-lib.sh"

DUMP="$WORK/flash.bin"
# 50 blocks of 9 reports at 5 ms: about 2.3 s of writing. Once writing has started, the hold
# file keeps the device from taking more until the signal has been answered, so the signal
# always comes in the middle of the transfer, however busy the machine.
HOLD="$WORK/hold"
slow="writeDelayUs=5000;version=1.0.0;flashDump=$DUMP"

for signal in INT TERM HUP; do
    rm -f "$DUMP"
    start_sim "$slow;holdWhile=$HOLD" flash "$IMAGE" --yes --json
    wait_for_line "$OUT" '"event": *"progress", *"percent": *[1-9]' 20 || { kill -KILL "$SIM_PID"; fail "SIG$signal: writing never started"; }
    touch "$HOLD"
    kill -s "$signal" "$SIM_PID"
    wait_for_line "$OUT" '"event": *"finishing"' 20 || { rm -f "$HOLD"; kill -KILL "$SIM_PID"; fail "SIG$signal: not answered while writing"; }
    rm "$HOLD"
    wait_sim 60
    expect_status 0 "SIG$signal while writing"
    grep -q "update finishes first" "$ERR" || fail "SIG$signal: the finishing write is not said"
    jq -s -e 'map(select(.event == "finishing")) | length == 1 and .[0].signal == "SIG'"$signal"'"' "$OUT" >/dev/null || fail "SIG$signal: no finishing event"
    [ "$(tail -n 1 "$OUT" | jq -r .event)" = "finish" ] || fail "SIG$signal: the outcome is not the last line"
    same_file "$DUMP" "$PAYLOAD" "SIG$signal while writing"
done

# A reader that stops reading (| head) must not end the program in the middle of a transfer.
rm -f "$DUMP"
set +e
VYN_SIMULATED_DEVICE="$slow" timeout -k 5 60 "$VYN_DFU_SIMULATED" flash "$IMAGE" --yes --json </dev/null 2>"$ERR" \
    | head -n 3 >"$OUT"
statuses=("${PIPESTATUS[@]}")
set -e
STATUS=${statuses[0]}
expect_status 0 "output read by head -n 3"
same_file "$DUMP" "$PAYLOAD" "output read by head -n 3"

# Before writing (waiting for a device that never comes): status 6, nothing written.
for signal in INT TERM HUP; do
    rm -f "$DUMP"
    start_sim "present=no" flash "$IMAGE" --wait --yes
    wait_for_line "$OUT" "Waiting for a matching device" 20 || { kill -KILL "$SIM_PID"; fail "SIG$signal: never waited"; }
    kill -s "$signal" "$SIM_PID"
    wait_sim 30
    expect_status 6 "SIG$signal while waiting"
    grep -q "nothing was written" "$ERR" || fail "SIG$signal while waiting: not said"
done

# While the device is asked for its version (one that never answers keeps the question
# open for 500 ms): Ctrl+C ends it there, with status 6 and nothing written.
rm -f "$DUMP"
start_sim "answersVersion=no;writeDelayUs=0;flashDump=$DUMP" flash "$IMAGE" --yes
wait_for_line "$OUT" "^Image: " 20 || { kill -KILL "$SIM_PID"; fail "the image was never shown"; }
sleep 0.2
kill -INT "$SIM_PID"
wait_sim 30
expect_status 6 "SIGINT while the device is asked for its version"
grep -q "nothing was written" "$ERR" || fail "SIGINT while asking: not said"
empty_flash "$DUMP" "SIGINT while the device is asked for its version"

# Two Ctrl+C at once at the end of a --repeat run: the status is the one the run announced,
# never a death by the second signal while the process ends (which came in about one run of
# three). Several runs, as the second signal may land anywhere in the ending.
for run in 1 2 3 4 5 6 7 8; do
    start_sim "writeDelayUs=0;version=1.0.0" flash "$IMAGE" --repeat --yes --json
    wait_for_line "$OUT" '"event": *"finish"' 20 || { kill -KILL "$SIM_PID"; fail "run $run: nothing was written"; }
    # The first may end the run before the second is sent.
    kill -INT "$SIM_PID"; kill -INT "$SIM_PID" 2>/dev/null || true
    wait_sim 30
    announced="$(jq -r 'select(.event == "done") | .exitCode' "$OUT")"
    [ "$STATUS" = "$announced" ] || fail "run $run: two Ctrl+C at the end gave status $STATUS after \"done\" said ${announced:-nothing}"
done

log "ok"
