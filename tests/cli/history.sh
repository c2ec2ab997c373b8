#!/usr/bin/env bash
# The record of every update: a transfer killed in the middle is an interrupted update for
# the next list, history and flash; many processes record at once without losing a row; a
# record that cannot be kept never stops an update; checksums; device strings are outside
# input in text, JSON and the record.
source "$(dirname "$0")/cli-lib.sh"

DUMP="$WORK/flash.bin"
RECORD="$HOME/.local/state/vyn-device-updater/history.sqlite"
device="writeDelayUs=0;version=1.0.0;serial=SN-7;flashDump=$DUMP"

# The default record, private to the user.
sim "$device" flash "$IMAGE" --yes
expect_status 0 "a recorded update"
[ "$(stat -c %a "$RECORD")" = 600 ] || fail "the record is not 0600"
[ "$(stat -c %a "$(dirname "$RECORD")")" = 700 ] || fail "the record's folder is not 0700"
sim "$device" history --json
jq -e --arg sha "$(sha256sum "$IMAGE" | cut -d' ' -f1)" \
    '.updates | length == 1 and .[0].outcome == "success" and .[0].serial == "SN-7" and .[0].sha256 == $sha
     and .[0].blocksWritten == 50 and .[0].versionBefore == "1.0.0" and .[0].imageVersion == "1.2.0"
     and .[0].frontEnd == "vyn-dfu"' "$OUT" >/dev/null || fail "history --json: the update is not recorded as it was"

# A transfer killed in the middle (the power fails, kill -9): the next list, history and
# flash say the device holds part of an image.
start_sim "writeDelayUs=5000;version=1.0.0;serial=SN-7;flashDump=$DUMP" flash "$IMAGE" --yes --json
wait_for_line "$OUT" '"blocksWritten": *1[0-9]' 30 || { kill -KILL "$SIM_PID"; fail "the transfer never got going"; }
# The record takes the progress on a thread of its own, a little after the device: killed
# once the record holds ten blocks, whatever the machine's speed.
recorded_blocks() {
    VYN_SIMULATED_DEVICE="present=no" "$VYN_DFU_SIMULATED" history --json </dev/null 2>/dev/null \
        | jq -r '.updates[0].blocksWritten // 0' 2>/dev/null || echo 0
}
for _ in $(seq 600); do
    [ "$(recorded_blocks)" -ge 10 ] && break
    sleep 0.05
done
kill -KILL "$SIM_PID"
wait "$SIM_PID" 2>/dev/null || true
sim "$device" list
grep -q "interrupted update to version 1.2.0 on .* UTC: at least [1-9][0-9]* of 50 blocks were written; write it again" "$OUT" \
    || fail "list does not mark the device"
sim "$device" list --json
jq -e '.devices[0].interruptedUpdate.blocksWritten >= 10' "$OUT" >/dev/null || fail "list --json: no interrupted update"
sim "$device" history --limit 1
grep -q "INTERRUPTED  *at least [1-9][0-9]* of 50 blocks were written" "$OUT" || fail "history does not show the interruption"
sim "$device" flash "$IMAGE" --yes
grep -q "was interrupted (at least [1-9][0-9]* of 50 blocks were written)" "$ERR" || fail "flash does not say the last update was interrupted"
sim "$device" list
! grep -q "interrupted update" "$OUT" || fail "still marked after a successful update"
sim "$device" history --serial SN-8
[ ! -s "$OUT" ] || fail "history --serial shows another device's updates"

# Four processes, each writing eight devices one after another: every row completed.
: >"$WORK/runs"
for p in 1 2 3 4; do
    (
        for k in 1 2 3 4 5 6 7 8; do
            settings="writeDelayUs=0;version=1.0.0;serial=P$p-D$k"
            VYN_SIMULATED_DEVICE="$settings" timeout -k 5 60 "$VYN_DFU_SIMULATED" flash "$IMAGE" --yes </dev/null >/dev/null 2>&1
            echo "$?" >>"$WORK/runs"
        done
    ) &
done
wait
[ "$(grep -c '^0$' "$WORK/runs")" -eq 32 ] || fail "not every one of the 32 updates succeeded: $(sort "$WORK/runs" | uniq -c)"
sim "$device" history --json
jq -e '[.updates[] | select(.serial | startswith("P"))] | length == 32 and all(.outcome == "success")' "$OUT" >/dev/null \
    || fail "the 32 updates of 4 processes are not all recorded as done"

# A record that cannot be kept never stops the update, and says so.
python3 -c 'import sqlite3' 2>/dev/null && have_python_sqlite=yes || have_python_sqlite=no
echo "not a folder" >"$WORK/plain"
printf 'not a database%.0s' $(seq 200) >"$WORK/corrupt.sqlite"
for case in unwritable corrupt full locked; do
    rm -f "$DUMP"
    case "$case" in
        unwritable) sim "$device" flash "$IMAGE" --yes --history "$WORK/plain/history.sqlite" ;;
        corrupt)    sim "$device" flash "$IMAGE" --yes --history "$WORK/corrupt.sqlite" ;;
        full)
            # No room: a file size limit of 1 KiB, which the record has passed long ago (and so
            # has the simulator's flash dump; -q keeps the output under it).
            cp "$RECORD" "$WORK/full.sqlite"
            set +e
            ( ulimit -f 1; VYN_SIMULATED_DEVICE="$device" timeout -k 5 60 "$VYN_DFU_SIMULATED" flash "$IMAGE" --yes -q \
                  --history "$WORK/full.sqlite" </dev/null >"$OUT" 2>"$ERR" )
            STATUS=$?
            set -e
            ;;
        locked)
            [ "$have_python_sqlite" = yes ] || continue
            cp "$RECORD" "$WORK/locked.sqlite"
            python3 -c 'import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None); c.execute("BEGIN EXCLUSIVE"); print("locked", flush=True); time.sleep(20)' \
                "$WORK/locked.sqlite" >"$WORK/locker" &
            locker=$!
            wait_for_line "$WORK/locker" locked 10 || fail "the database could not be locked"
            sim "$device" flash "$IMAGE" --yes --history "$WORK/locked.sqlite"
            kill "$locker"
            ;;
    esac
    expect_status 0 "the update with a record that is $case"
    # A damaged file is kept aside and a new one started: the update is recorded there.
    if [ "$case" = corrupt ]; then
        grep -q "was damaged; it was kept as" "$ERR" || fail "$case record: not said"
    else
        grep -q "could not be recorded" "$ERR" || fail "$case record: not said"
    fi
    if [ "$case" != full ]; then
        grep -q "Update finished" "$OUT" || fail "$case record: the update was not finished"
        same_file "$DUMP" "$PAYLOAD" "the update with a record that is $case"
    fi
done
ls "$WORK"/corrupt.sqlite.corrupt-* >/dev/null || fail "the corrupt record was not kept aside"
sim "$device" history --history "$WORK/corrupt.sqlite" --json
jq -e '.updates | length == 1' "$OUT" >/dev/null || fail "no new record after the corrupt one"
sim "$device" history --json
rows="$(jq '.updates | length' "$OUT")"
sim "$device" flash "$IMAGE" --yes --no-history
expect_status 0 "--no-history"
sim "$device" history --json
[ "$(jq '.updates | length' "$OUT")" -eq "$rows" ] || fail "--no-history recorded the update"

# Checksums: info as sha256sum prints it; --sha256 refuses other bytes before any device is looked for.
sha="$(sha256sum "$IMAGE" | cut -d' ' -f1)"
sim "$device" info "$IMAGE"
grep -qx "SHA-256:  *$sha  $IMAGE" "$OUT" || fail "info does not show the SHA-256"
sim "$device" info "$IMAGE" --json
[ "$(jq -r .sha256 "$OUT")" = "$sha" ] || fail "info --json: no sha256"
rm -f "$DUMP"
sim "$device" flash "$IMAGE" --yes --sha256 "${sha^^}"
expect_status 0 "--sha256 with the right hash"
same_file "$DUMP" "$PAYLOAD" "--sha256 with the right hash"
rm -f "$DUMP"
sim "present=no" flash "$IMAGE" --yes --sha256 "$(printf '%064d' 0)"
expect_status 3 "--sha256 with a wrong hash, no device attached"
grep -q "its SHA-256 is $sha" "$ERR" || fail "--sha256: the file's hash is not said"

# Hostile device strings: escape sequences, BEL, quotes, backslashes and the longest USB
# string, written by an image that names no manufacturer or product.
ANY="$WORK/any.bin"
"$MAKE_FIRMWARE_IMAGE" "$ANY" version=1.2.0 payloadBytes=27000 manufacturer= product= >/dev/null
long="$(printf 'x%.0s' $(seq 126))"
printf 'manufacturer=\033[2J\007"VYN"\\\nproduct=P\033[31mred\nserial=%s\nwriteDelayUs=0\nversion=1.0.0\n' \
    "$long" >"$WORK/hostile"
for command in "list" "flash $ANY --yes" "history --limit 1"; do
    sim "$WORK/hostile" $command
    expect_status 0 "$command with hostile device names"
    ! grep -q $'[\x1b\x07]' "$OUT" "$ERR" || fail "$command: a raw escape or BEL reached the terminal"
done
grep -qF '\x1b[2J\x07"VYN"\\' "$OUT" || fail "history: the escapes are not shown escaped"
for command in "list --json" "flash $ANY --yes --json" "history --json --limit 1"; do
    sim "$WORK/hostile" $command
    while IFS= read -r line; do
        jq -e . >/dev/null 2>&1 <<<"$line" || fail "$command: not JSON: $line"
    done <"$OUT"
done
[ "$(jq -r '.updates[0].manufacturer' "$OUT")" = $'\033[2J\007"VYN"\\' ] || fail "the record does not keep the device's own text"
[ "$(jq -r '.updates[0].serial' "$OUT")" = "$long" ] || fail "the record does not keep the longest serial"

log "ok"
