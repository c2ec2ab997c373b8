#!/usr/bin/env bash
# The local record tells the truth at its edges: a disk that fills while a device is written
# (a small tmpfs in a mount namespace of the test's own), a record damaged past its first
# page, a 0-byte record, a file name that is no UTF-8 and standard input, an interruption
# written again since, and readers that leave nothing beside the record.
#
# Runs as root in a mount namespace of its own (unshare -m), as CI does; skipped (77) where it
# cannot make one.
if [ -z "${VYN_RECORD_TRUTH_NAMESPACE:-}" ]; then
    unshare -m true 2>/dev/null || { echo "SKIPPED: no mount namespace can be made here (CI runs this as root)" >&2; exit 77; }
    VYN_RECORD_TRUTH_NAMESPACE=1 exec unshare -m bash "$0" "$@"
fi
source "$(dirname "$0")/cli-lib.sh"

device="writeDelayUs=0;version=1.0.0;serial=SN-1"
export VYN_UPDATER_HISTORY="$WORK/record.sqlite"

# 1. The disk fills while a transfer is held: the update's end is still recorded, as a
# success, and nothing later calls it interrupted.
SMALL_DISK="$WORK/small-disk"
mkdir "$SMALL_DISK"
mount -t tmpfs -o size=512k tmpfs "$SMALL_DISK"
trap 'umount -l "$SMALL_DISK" 2>/dev/null || true; rm -rf "$WORK"' EXIT
FULL_RECORD="$SMALL_DISK/history.sqlite"
VYN_UPDATER_HISTORY="$FULL_RECORD" sim "$device" flash "$IMAGE" --yes
expect_status 0 "the first update on the small disk"
hold="$WORK/hold"
VYN_UPDATER_HISTORY="$FULL_RECORD" start_sim "writeDelayUs=2000;version=1.0.0;serial=FULL;holdWhile=$hold" flash "$IMAGE" --yes --json
wait_for_line "$OUT" '"blocksWritten": *[1-9]' 30 || { kill -KILL "$SIM_PID"; fail "the transfer never got going"; }
touch "$hold"
dd if=/dev/zero of="$SMALL_DISK/filler" bs=4k 2>/dev/null || true
[ "$(df --output=avail -B1 "$SMALL_DISK" | tail -n 1)" -lt 8192 ] || fail "the small disk did not fill"
rm "$hold"
wait_sim 60
expect_status 0 "an update whose disk filled while it was written"
! grep -q "could not be recorded" "$ERR" || fail "a recorded update is said not to be: $(cat "$ERR")"
VYN_UPDATER_HISTORY="$FULL_RECORD" sim "present=no" history --serial FULL --json
jq -e '.updates | length == 1 and .[0].outcome == "success" and .[0].blocksWritten == 50 and (.[0].interrupted | not)' "$OUT" >/dev/null \
    || fail "the update whose disk filled is not recorded as a success"
VYN_UPDATER_HISTORY="$FULL_RECORD" sim "writeDelayUs=0;version=1.2.0;serial=FULL" flash "$IMAGE" --check
expect_status 7 "--check on the device the full disk's update wrote"
VYN_UPDATER_HISTORY="$FULL_RECORD" sim "writeDelayUs=0;version=1.2.0;serial=FULL" list
! grep -q "interrupted" "$OUT" || fail "list calls the full disk's update interrupted"
# Nothing at all can be written now (the room the last program let go of filled too): the
# update goes on, no row is started, and that is said once.
dd if=/dev/zero of="$SMALL_DISK/filler-2" bs=4k 2>/dev/null || true
VYN_UPDATER_HISTORY="$FULL_RECORD" sim "count=2;writeDelayUs=0;version=1.0.0;serial=NOROOM" flash "$IMAGE" --yes --all
expect_status 0 "updates on a full disk"
[ "$(grep -c "could not be recorded" "$ERR")" -eq 1 ] || fail "a full disk is not said exactly once: $(cat "$ERR")"
VYN_UPDATER_HISTORY="$FULL_RECORD" sim "present=no" history --serial NOROOM
expect_status 0 "history on a full disk"
! grep -q "NOROOM" "$OUT" || fail "a row the full disk could not take is shown"
umount -l "$SMALL_DISK"

# A 0-byte record (what a full disk leaves of a new one) is an empty record.
: >"$WORK/empty.sqlite"
sim "present=no" history --history "$WORK/empty.sqlite"
expect_status 0 "history of a 0-byte record"
grep -q "No update is recorded" "$ERR" || fail "a 0-byte record is not read as empty"
sim "writeDelayUs=0;version=1.0.0;serial=SN-1" list --history "$WORK/empty.sqlite"
expect_status 0 "list with a 0-byte record"
! grep -q "not shown" "$ERR" || fail "list cannot read a 0-byte record: $(cat "$ERR")"

# Three first starts at once on a new record, read meanwhile: the tables are made once, every
# row is kept, and no reader fails.
export VYN_UPDATER_HISTORY="$WORK/first.sqlite"
for k in 1 2 3; do
    VYN_SIMULATED_DEVICE="writeDelayUs=0;version=1.0.0;serial=FIRST-$k" timeout -k 5 60 "$VYN_DFU_SIMULATED" \
        flash "$IMAGE" --yes -q </dev/null >/dev/null 2>"$WORK/first-$k.err" &
done
for k in $(seq 20); do
    sim "present=no" history
    [ "$STATUS" -eq 0 ] || fail "history while the record is made: status $STATUS"
done
wait
sim "present=no" history --json
jq -e '.updates | length == 3' "$OUT" >/dev/null || fail "three first starts at once did not keep three rows"
! grep -q "could not be recorded" "$WORK"/first-*.err || fail "a first start could not record: $(cat "$WORK"/first-*.err)"
export VYN_UPDATER_HISTORY="$WORK/record.sqlite"

# 2. A record damaged past its first page: a reader says so and leaves it; the next update
# keeps it aside, starts a new record and is recorded there.
for k in 1 2 3 4 5 6; do
    sim "count=8;writeDelayUs=0;version=1.0.0;serial=FILL-$k" flash "$IMAGE" --yes --all -q
    expect_status 0 "filling the record ($k)"
done
pages=$(( $(stat -c %s "$VYN_UPDATER_HISTORY") / 4096 ))
[ "$pages" -ge 3 ] && [ "$pages" -le 256 ] || fail "the record has $pages pages"
[ ! -e "$VYN_UPDATER_HISTORY-wal" ] || fail "the record was not closed cleanly"
head -c $(( (pages - 1) * 4096 )) /dev/urandom | dd of="$VYN_UPDATER_HISTORY" bs=4096 seek=1 conv=notrunc 2>/dev/null
sim "present=no" history
expect_status 2 "history of a damaged record"
grep -q "malformed" "$ERR" || fail "history does not say the record is damaged: $(cat "$ERR")"
ls "$WORK"/record.sqlite.corrupt-* >/dev/null 2>&1 && fail "a reader moved the damaged record"
sim "$device" flash "$IMAGE" --yes
expect_status 0 "an update over a damaged record"
grep -q "Note: the history file was damaged; it was kept as $WORK/record.sqlite.corrupt-" "$ERR" \
    || fail "the damaged record is not kept aside: $(cat "$ERR")"
! grep -q "could not be recorded" "$ERR" || fail "the update over a damaged record was not recorded"
sim "present=no" history --json
jq -e '.updates | length == 1 and .[0].serial == "SN-1" and .[0].outcome == "success"' "$OUT" >/dev/null \
    || fail "the new record does not hold the update"

# 5. The image's name as it was given: standard input as "-", a name that is no UTF-8 with its
# bytes escaped, in text, JSON and CSV.
export VYN_UPDATER_HISTORY="$WORK/names.sqlite"
LATIN1="$WORK/caf"$'\xe9'".bin"
cp "$IMAGE" "$LATIN1"
sim "writeDelayUs=0;version=1.0.0;serial=NAME-1" flash "$LATIN1" --yes
expect_status 0 "an image whose name is no UTF-8"
set +e
VYN_SIMULATED_DEVICE="writeDelayUs=0;version=1.0.0;serial=NAME-2" timeout -k 5 60 "$VYN_DFU_SIMULATED" flash - --yes <"$IMAGE" >"$OUT" 2>"$ERR"
STATUS=$?
set -e
expect_status 0 "an image from standard input"
sim "present=no" history --json
[ "$(jq -r '.updates[] | select(.serial == "NAME-1") | .imagePath' "$OUT")" = "$WORK/caf\\xe9.bin" ] \
    || fail "the name that is no UTF-8 is not kept: $(jq -r '.updates[].imagePath' "$OUT")"
[ "$(jq -r '.updates[] | select(.serial == "NAME-2") | .imagePath' "$OUT")" = "-" ] || fail "standard input is not recorded as -"
sim "present=no" history --csv
# (a CSV cell doubles a backslash, and makes a cell that starts with "-" inert for spreadsheets)
grep -qF ",$WORK/caf\\\\xe9.bin," "$OUT" && grep -qF ",\"'-\"," "$OUT" || fail "the CSV does not keep the names as given"
! grep -q "/proc/" "$OUT" || fail "the CSV names the descriptor an image was read through"

# 7. An interruption is shown as one until the device has been written successfully again;
# readers (list, history) leave no -wal or -shm file beside a record that has none.
export VYN_UPDATER_HISTORY="$WORK/rewritten.sqlite"
start_sim "writeDelayUs=5000;version=1.0.0;serial=AGAIN" flash "$IMAGE" --yes --json
wait_for_line "$OUT" '"blocksWritten": *1[0-9]' 30 || { kill -KILL "$SIM_PID"; fail "the transfer never got going"; }
kill -KILL "$SIM_PID"
wait "$SIM_PID" 2>/dev/null || true
sim "present=no" history
grep -q "INTERRUPTED" "$OUT" || fail "the killed transfer is not shown as interrupted"
sim "writeDelayUs=0;version=1.0.0;serial=AGAIN" flash "$IMAGE" --yes
expect_status 0 "the device written again"
sim "present=no" history
! grep -q "INTERRUPTED" "$OUT" || fail "history still shouts an interruption written again since"
grep -q "interrupted .*(written again since)" "$OUT" || fail "history does not say the interruption was written again since"
[ ! -e "$VYN_UPDATER_HISTORY-wal" ] && [ ! -e "$VYN_UPDATER_HISTORY-shm" ] || fail "a writer left a -wal or -shm file"
sim "writeDelayUs=0;version=1.0.0;serial=AGAIN" list
sim "present=no" history --json
sim "present=no" history --pending
[ ! -e "$VYN_UPDATER_HISTORY-wal" ] && [ ! -e "$VYN_UPDATER_HISTORY-shm" ] || fail "a reader left a -wal or -shm file"

log "ok"
