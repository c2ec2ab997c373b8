#!/usr/bin/env bash
# On a terminal flash asks before writing and draws a progress bar; "n" writes nothing
# (status 6), "y" writes. Without a terminal it never waits for an answer, even when its
# standard input stays open, and prints plain progress lines.
source "$(dirname "$0")/cli-lib.sh"

DUMP="$WORK/flash.bin"
device="writeDelayUs=0;version=1.0.0;flashDump=$DUMP"

# script(1) gives the program a terminal; its input is what the person would type.
on_terminal() {
    local answer="$1"
    shift
    set +e
    printf '%s\n' "$answer" | VYN_SIMULATED_DEVICE="$device" timeout -k 5 60 \
        script -qefc "$(printf '%q ' "$VYN_DFU_SIMULATED" "$@")" /dev/null >"$OUT" 2>"$ERR"
    STATUS=$?
    set -e
}

on_terminal n flash "$IMAGE"
expect_status 6 "answer n"
grep -q "\[y/N\]" "$OUT" || fail "no question on the terminal"
grep -q "Nothing was written" "$OUT" || fail "answer n: not said"
empty_flash "$DUMP" "answer n"

on_terminal y flash "$IMAGE"
expect_status 0 "answer y"
same_file "$DUMP" "$PAYLOAD" "answer y"
grep -q '\[##############################\] 100.0 %' "$OUT" || fail "no full progress bar on the terminal"

rm -f "$DUMP"
on_terminal "" flash "$IMAGE" --yes
expect_status 0 "--yes on a terminal"
! grep -q "\[y/N\]" "$OUT" || fail "--yes still asks"
same_file "$DUMP" "$PAYLOAD" "--yes on a terminal"

# Standard input is a pipe that stays open and never says anything: a program that waited
# for an answer would hang until the pipe's writer ends, long after the bound below.
rm -f "$DUMP"
exec 3< <(sleep 120)
holder=$!
set +e
VYN_SIMULATED_DEVICE="$device" timeout -k 5 30 "$VYN_DFU_SIMULATED" flash "$IMAGE" <&3 >"$OUT" 2>"$ERR"
STATUS=$?
set -e
kill "$holder" 2>/dev/null || true
exec 3<&-
expect_status 0 "stdin an open pipe"
same_file "$DUMP" "$PAYLOAD" "stdin an open pipe"
! grep -q "\[y/N\]" "$OUT" "$ERR" || fail "asked without a terminal"
grep -q "^Written 100.0 % (50 of 50 blocks)$" "$OUT" || fail "no plain progress lines"
! grep -q $'\r' "$OUT" || fail "terminal control characters in a log"

log "ok"
