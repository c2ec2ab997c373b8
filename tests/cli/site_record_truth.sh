#!/usr/bin/env bash
# The site record follows the local record's rule on a real PostgreSQL server: a transfer
# killed in the middle is interrupted on the site too; a row whose end never came is not shown
# as writing; a record copied to another machine makes a station of its own there, and a row
# that meets another update under its key waits and is said; a finished row is never replaced
# by an older copy (a restored record); --station takes the start of an ID; the sender's note
# says what became of the rows, in libpq's own sentences.
source "$(dirname "$0")/cli-lib.sh"
source "$UPDATER_SOURCE_DIR/tests/support/postgres-lib.sh"

pg_init
SITE="$PG_CONNINFO"
export VYN_UPDATER_HISTORY="$WORK/station-a.sqlite"
printf '%s\n' 0123456789abcdef0123456789abcdef >"$WORK/machine-a"
printf '%s\n' fedcba9876543210fedcba9876543210 >"$WORK/machine-b"
export VYN_UPDATER_MACHINE_ID_FILE="$WORK/machine-a"

# held_update SERIAL: starts an update of that device with a site record and holds it once
# its row is on the server, writing; the hold file is $WORK/hold.
held_update() {
    start_sim "writeDelayUs=2000;version=1.0.0;serial=$1;holdWhile=$WORK/hold" flash "$IMAGE" --yes --json --site-record "$SITE"
    wait_for_line "$OUT" '"blocksWritten": *[1-9]' 30 || { kill -KILL "$SIM_PID"; fail "$1: the transfer never got going"; }
    touch "$WORK/hold"
    wait_until 30 '[ "$(on_server "WHERE serial = '"'$1'"' AND outcome = '"'writing'"'")" -eq 1 ]' \
        || { kill -KILL "$SIM_PID"; fail "$1: the row did not reach the server"; }
}

# 3. A transfer killed in the middle: once the station runs again, the site has it interrupted.
held_update KILLED
kill -KILL "$SIM_PID"
wait "$SIM_PID" 2>/dev/null || true
rm -f "$WORK/hold"
sim "writeDelayUs=0;version=1.0.0;serial=AFTER" flash "$IMAGE" --yes --site-record "$SITE"
expect_status 0 "the station's next update"
sim "present=no" history --pending
[ ! -s "$OUT" ] || fail "rows still wait: $(cat "$OUT")"
sim "present=no" history --site-record "$SITE" --serial KILLED --json
jq -e '.updates | length == 1 and .[0].interrupted and .[0].outcome == "interrupted"' "$OUT" >/dev/null \
    || fail "the site does not know the killed transfer was interrupted: $(cat "$OUT")"
sim "present=no" history --site-record "$SITE" --serial KILLED
grep -q "INTERRUPTED  *at least [0-9]* of 50 blocks were written" "$OUT" || fail "history --site-record does not show the interruption"

# A row still writing on the server whose station has since sent the end of a later row (a
# station of an earlier version, or one stopped before its last row went out) is not finished.
station="$(pg_sql "SELECT station_id FROM vyn_updates WHERE serial = 'AFTER'")"
pg_sql "INSERT INTO vyn_updates (station_id, local_id, started, ended, outcome, blocks, blocks_written, received, serial)
        VALUES ('$station', 100, now(), NULL, 'writing', 50, 20, now() - interval '1 hour', 'STALE'),
               ('$station', 101, now(), now(), 'success', 50, 50, now(), 'LATER')"
sim "present=no" history --site-record "$SITE" --serial STALE
grep -q "not finished  *20/50 blocks; its end has not reached the site" "$OUT" || fail "a row whose end never came is shown as writing: $(cat "$OUT")"
sim "present=no" history --site-record "$SITE" --serial STALE --json
jq -e '.updates[0].notFinished' "$OUT" >/dev/null || fail "history --site-record --json does not say the row is not finished"

# 7. --station takes the start of an ID; one that starts two stations' IDs is refused.
sim "present=no" history --site-record "$SITE" --station "${station:0:8}" --serial AFTER
expect_status 0 "--station with 8 digits"
grep -q 'serial "AFTER"' "$OUT" || fail "--station with the 8 digits history shows finds nothing"
pg_sql "INSERT INTO vyn_updates (station_id, local_id, started, outcome) VALUES ('${station:0:8}ffff', 1, now(), 'success')"
sim "present=no" history --site-record "$SITE" --station "${station:0:8}"
expect_status 2 "--station that starts two IDs"
grep -q "several stations" "$ERR" || fail "an ambiguous --station is not said"
pg_sql "DELETE FROM vyn_updates WHERE local_id >= 100 OR station_id = '${station:0:8}ffff'"

# 4. The record copied to a second machine: a new station there, said once; both stations'
# next rows reach the server.
cp "$VYN_UPDATER_HISTORY" "$WORK/station-b.sqlite"
sim "writeDelayUs=0;version=1.0.0;serial=ON-A" flash "$IMAGE" --yes --site-record "$SITE"
expect_status 0 "station A after the copy"
VYN_UPDATER_HISTORY="$WORK/station-b.sqlite" VYN_UPDATER_MACHINE_ID_FILE="$WORK/machine-b" \
    sim "count=2;writeDelayUs=0;version=1.0.0;serial=ON-B" flash "$IMAGE" --yes --all --site-record "$SITE"
expect_status 0 "the copy's first update on machine B"
[ "$(grep -c "another machine" "$ERR")" -eq 1 ] || fail "the new station is not said once: $(cat "$ERR")"
[ "$(on_server "WHERE serial IN ('ON-A', 'ON-B', 'ON-B-1')")" -eq 3 ] || fail "the server does not hold the 3 rows of both machines"
[ "$(pg_sql "SELECT count(DISTINCT station_id) FROM vyn_updates WHERE serial IN ('ON-A', 'ON-B')")" -eq 2 ] \
    || fail "the two machines are one station"
[ "$(on_server "WHERE serial IN ('KILLED', 'AFTER')")" -eq 2 ] || fail "the copy sent the rows of the station it came from again"
VYN_UPDATER_HISTORY="$WORK/station-b.sqlite" VYN_UPDATER_MACHINE_ID_FILE="$WORK/machine-b" \
    sim "writeDelayUs=0;version=1.0.0;serial=ON-B2" flash "$IMAGE" --yes --site-record "$SITE"
! grep -q "another machine" "$ERR" || fail "the new station is said again"

# A copy on the same machine (made before stations knew their machine) meets the rows of the
# station it came from: not sent, waiting, and said.
cp "$VYN_UPDATER_HISTORY" "$WORK/station-c.sqlite"
sim "writeDelayUs=0;version=1.0.0;serial=FIRST" flash "$IMAGE" --yes --site-record "$SITE"
VYN_UPDATER_HISTORY="$WORK/station-c.sqlite" sim "writeDelayUs=0;version=1.0.0;serial=CLONE" flash "$IMAGE" --yes --site-record "$SITE"
expect_status 0 "an update of the copy"
grep -q "the server holds another update as row" "$ERR" || fail "the colliding row is not said: $(cat "$ERR")"
VYN_UPDATER_HISTORY="$WORK/station-c.sqlite" sim "present=no" history --pending
grep -q 'serial "CLONE"' "$OUT" || fail "the colliding row does not wait"
[ "$(on_server "WHERE serial = 'CLONE'")" -eq 0 ] || fail "the colliding row replaced another"
[ "$(on_server "WHERE serial = 'FIRST'")" -eq 1 ] || fail "the first station's row is gone"

# 6. A restored record (a copy from while a row was writing) sends its older copy of that row,
# found interrupted: the finished row on the server is kept.
export VYN_UPDATER_HISTORY="$WORK/station-d.sqlite"
sim "writeDelayUs=0;version=1.0.0;serial=D-0" flash "$IMAGE" --yes --site-record "$SITE"
held_update RESTORED
cp "$VYN_UPDATER_HISTORY" "$WORK/backup.sqlite"
cp "$VYN_UPDATER_HISTORY-wal" "$WORK/backup.sqlite-wal"
rm "$WORK/hold"
wait_sim 60
expect_status 0 "the update the backup saw writing"
wait_until 30 '[ "$(on_server "WHERE serial = '"'RESTORED'"' AND outcome = '"'success'"'")" -eq 1 ]' || fail "the end did not reach the server"
rm -f "$VYN_UPDATER_HISTORY-shm"
mv "$WORK/backup.sqlite" "$VYN_UPDATER_HISTORY"
mv "$WORK/backup.sqlite-wal" "$VYN_UPDATER_HISTORY-wal"
sim "present=no" history --serial RESTORED
grep -q INTERRUPTED "$OUT" || fail "the restored record does not hold the row as interrupted"
sim "writeDelayUs=0;version=1.0.0;serial=D-2" flash "$IMAGE" --yes --site-record "$SITE"
expect_status 0 "an update from the restored record"
sim "present=no" history --pending
[ ! -s "$OUT" ] || fail "the restored record's rows were not all taken: $(cat "$OUT")"
[ "$(pg_sql "SELECT outcome || ' ' || blocks_written || ' ' || interrupted FROM vyn_updates WHERE serial = 'RESTORED'")" = "success 50 false" ] \
    || fail "an older copy replaced the finished row: $(pg_sql "SELECT * FROM vyn_updates WHERE serial = 'RESTORED'")"

# 7. The note on a server that came back while a transfer was held says the rows were sent
# later; libpq's lines stay sentences of their own.
export VYN_UPDATER_HISTORY="$WORK/station-e.sqlite"
pg_stop
start_sim "writeDelayUs=2000;version=1.0.0;serial=E-1;holdWhile=$WORK/hold" flash "$IMAGE" --yes --json --site-record "$SITE"
wait_for_line "$OUT" '"blocksWritten": *[1-9]' 30 || { kill -KILL "$SIM_PID"; fail "E-1: the transfer never got going"; }
touch "$WORK/hold"
pg_start
wait_until 60 '[ "$(on_server "WHERE serial = '"'E-1'"'")" -eq 1 ]' || { rm -f "$WORK/hold"; fail "the retry did not send the row"; }
rm "$WORK/hold"
wait_sim 60
expect_status 0 "the update held while the server came back"
grep -q "the site record could not be written at first, so the updates waited in the local record and were sent later" "$OUT" \
    || fail "the note does not say the rows were sent: $(grep -i "site record" "$OUT")"
! grep -q "wait in the local record and are sent later" "$OUT" || fail "the note says rows wait that were sent"
sim "writeDelayUs=0;version=1.0.0;serial=E-2" flash "$IMAGE" --yes --site-record "host=$WORK/nowhere port=5432 dbname=postgres user=site"
grep -q "No such file or directory; Is the server running" "$ERR" || fail "libpq's lines run into each other: $(cat "$ERR")"

log "ok"
