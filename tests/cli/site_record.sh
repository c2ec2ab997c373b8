#!/usr/bin/env bash
# The site record: the rows of two stations reach a real PostgreSQL server with the content
# of their local records, hostile text unchanged; the site is read by serial, time and
# station, and the local record exported as CSV. A server that is stopped, killed in the
# middle of a shift, refuses the login or the connection, or never answers never stops an
# update: the rows wait in the outbox (history --pending) and arrive once it answers again,
# each exactly once. A connection string libpq does not take, or that holds a password, is
# refused by history (status 2) and noted by flash.
source "$(dirname "$0")/cli-lib.sh"
source "$UPDATER_SOURCE_DIR/tests/support/postgres-lib.sh"
: "${SILENT_SERVER:?}"

pg_init
SITE="$PG_CONNINFO"

# local_rows_match: the site's rows of the station whose local record VYN_UPDATER_HISTORY
# names are its local rows, field for field.
local_rows_match() {
    sim "present=no" history --json
    jq -S '.updates | sort_by(.id)' "$OUT" >"$WORK/local.json"
    local id
    id="$(jq -r .station "$OUT")"
    [ -n "$id" ] || fail "the local record has no station ID"
    sim "present=no" history --site-record "$SITE" --station "$id" --json
    expect_status 0 "history --site-record --station"
    jq -S '[.updates[] | del(.station)] | sort_by(.id)' "$OUT" >"$WORK/site.json"
    cmp -s "$WORK/local.json" "$WORK/site.json" || { diff "$WORK/local.json" "$WORK/site.json" >&2; fail "$1: the site's rows differ from the local record's"; }
}

# Two stations, one with device strings full of quotes, backslashes and control characters.
ANY="$WORK/any.bin"
"$MAKE_FIRMWARE_IMAGE" "$ANY" version=1.2.0 payloadBytes=27000 manufacturer= product= >/dev/null
hostile_manufacturer=$'it\'s "VYN"\\ ,x\a\x1b[2Jy'
printf 'manufacturer=%s\nproduct=P\\Q\x1b[31mred\nserial=S"1\\\nwriteDelayUs=0\nversion=1.0.0\n' "$hostile_manufacturer" >"$WORK/hostile"

export VYN_UPDATER_HISTORY="$WORK/station-a.sqlite"
sim "$WORK/hostile" flash "$ANY" --yes --site-record "$SITE"
expect_status 0 "a hostile device's update, with a site record"
sim "writeDelayUs=0;version=1.0.0;serial=A-2" flash "$IMAGE" --yes --site-record "$SITE"
expect_status 0 "station A's second update"
! grep -q "site record" "$ERR" || fail "a site record that answers is noted"
VYN_UPDATER_HISTORY="$WORK/station-b.sqlite" VYN_UPDATER_SITE_RECORD="$SITE" sim "writeDelayUs=0;version=1.0.0;serial=A-2" flash "$IMAGE" --yes
expect_status 0 "station B's update (the site record from the environment)"

[ "$(on_server)" -eq 3 ] || fail "the server holds $(on_server) rows, not 3"
[ "$(pg_sql "SELECT count(DISTINCT station_id) FROM vyn_updates")" -eq 2 ] || fail "two stations are not told apart"
local_rows_match "station A"
VYN_UPDATER_HISTORY="$WORK/station-b.sqlite" local_rows_match "station B"
sim "present=no" history --site-record "$SITE" --json
[ "$(jq -r '.updates[] | select(.serial == "S\"1\\") | .manufacturer' "$OUT")" = "$hostile_manufacturer" ] \
    || fail "the hostile manufacturer did not reach the server unchanged"
[ "$(pg_sql "SELECT product FROM vyn_updates WHERE serial = 'S\"1\\'")" = $'P\\Q\x1b[31mred' ] \
    || fail "the hostile product is not stored as it was"

# Queries: by serial over both stations, by time, by station; text escaped.
sim "present=no" history --site-record "$SITE" --serial A-2
expect_status 0 "history --site-record --serial"
[ "$(grep -c 'serial "A-2"' "$OUT")" -eq 2 ] && [ "$(grep -c '^station [0-9a-f]\{8\}  host ' "$OUT")" -eq 2 ] \
    || fail "--serial A-2 does not show the device's update on each station"
sim "present=no" history --site-record "$SITE" --since 2000-01-01 --limit 2
[ "$(wc -l <"$OUT")" -eq 2 ] || fail "--since and --limit: $(wc -l <"$OUT") lines"
sim "present=no" history --site-record "$SITE" --since "$(date -u -d tomorrow +%Y-%m-%d)"
[ ! -s "$OUT" ] && grep -q "No update is recorded in the site record" "$ERR" || fail "--since tomorrow shows updates"
sim "present=no" history --site-record "$SITE" --since "not a time"
expect_status 2 "--since with no time"
sim "present=no" history --site-record "$SITE"
! grep -q $'[\x1b\x07]' "$OUT" || fail "a raw escape or BEL from the server reached the terminal"

# The local record as CSV (RFC 4180): a header row, CRLF, quotes doubled inside quoted fields,
# control characters and backslashes escaped as in every text output.
sim "present=no" history --export csv
expect_status 0 "history --export csv"
head -n 1 "$OUT" | grep -q $'^station,id,started,ended,outcome,.*,image_sha256,payload_bytes,signer_key_id\r$' || fail "no CSV header"
[ "$(grep -c $'\r$' "$OUT")" -eq 3 ] || fail "the CSV lines do not end with CRLF"
grep -qF '"it'\''s ""VYN""\\ ,x\x07\x1b[2Jy"' "$OUT" || fail "the CSV does not quote and escape the manufacturer"
grep -qF ',"S""1\\",' "$OUT" || fail "the CSV does not quote the serial number"
sim "present=no" history --csv --json
expect_status 2 "--csv with --json"

# The server stopped before a flash: the update succeeds, its row waits and is said once.
export VYN_UPDATER_HISTORY="$WORK/station-c.sqlite"
pg_stop
sim "writeDelayUs=0;version=1.0.0;serial=C-1" flash "$IMAGE" --yes --site-record "$SITE"
expect_status 0 "an update while the server is stopped"
grep -q "Update finished" "$OUT" || fail "the update did not finish while the server was stopped"
[ "$(grep -c "site record could not be written" "$ERR")" -eq 1 ] || fail "a stopped server is not said once"
sim "present=no" history --pending
grep -q 'serial "C-1"' "$OUT" || fail "history --pending does not show the unsent row"
sim "present=no" history --pending --json
jq -e '.pending | length == 1 and .[0].outcome == "success"' "$OUT" >/dev/null || fail "history --pending --json"

# The retry timer: a transfer held in the middle by a process that started while the server
# was down sends both rows once the server is back, with no other event to wake it.
# The hold file stops the device taking reports (its version question too): it is made once
# the row has been written, which is before "Writing" is printed.
hold="$WORK/hold"
start_sim "writeDelayUs=20000;version=1.0.0;serial=C-2;holdWhile=$hold" flash "$IMAGE" --yes --site-record "$SITE"
wait_for_line "$OUT" "^Writing" 30 || fail "the held transfer did not start"
touch "$hold"
pg_start
wait_until 90 '[ "$(on_server "WHERE serial IN ('"'C-1', 'C-2'"')")" -eq 2 ]' \
    || { rm -f "$hold"; fail "the retry did not send the waiting rows"; }
[ "$(pg_sql "SELECT outcome FROM vyn_updates WHERE serial = 'C-2'")" = writing ] || fail "the held transfer's row is not sent as writing"
rm "$hold"
wait_sim 60
expect_status 0 "the held update"
[ "$(pg_sql "SELECT outcome || ' ' || blocks_written FROM vyn_updates WHERE serial = 'C-2'")" = "success 50" ] \
    || fail "the held transfer's outcome did not update its row"
sim "present=no" history --pending
[ ! -s "$OUT" ] || fail "rows still wait after the server came back"
local_rows_match "station C"

# The server killed (SIGKILL) in the middle of a shift of 20 devices, started again later:
# every row arrives, none twice.
export VYN_UPDATER_HISTORY="$WORK/station-d.sqlite"
(
    for k in $(seq 20); do
        VYN_SIMULATED_DEVICE="writeDelayUs=2000;version=1.0.0;serial=D-$k" timeout -k 5 60 "$VYN_DFU_SIMULATED" \
            flash "$IMAGE" --yes --site-record "$SITE" </dev/null >/dev/null 2>>"$WORK/shift-errors"
        echo "$?" >>"$WORK/shift"
    done
) &
shift_pid=$!
wait_until 120 '[ "$(on_server "WHERE serial LIKE '"'D-%'"'")" -ge 6 ]' || fail "the shift's rows do not arrive"
pg_kill
wait_until 120 '[ "$(wc -l <"$WORK/shift")" -ge 12 ]' || fail "the shift did not go on while the server was down"
pg_start
wait "$shift_pid"
[ "$(grep -c '^0$' "$WORK/shift")" -eq 20 ] || fail "not every update of the shift succeeded: $(sort "$WORK/shift" | uniq -c)"
wait_until 60 '[ "$(on_server "WHERE serial LIKE '"'D-%'"' AND outcome = '"'success'"'")" -eq 20 ]' \
    || fail "$(on_server "WHERE serial LIKE 'D-%'") of the shift's 20 rows arrived"
[ "$(pg_sql "SELECT count(DISTINCT serial) FROM vyn_updates WHERE serial LIKE 'D-%'")" -eq 20 ] || fail "a shift row is stored twice"
sim "present=no" history --pending
[ ! -s "$OUT" ] || fail "the shift's outbox is not drained: $(cat "$OUT")"

# A wrong password and a refused connection: three devices written at once, said once.
printf '%s:%s:*:site:wrong\n' "$PG_DIR" "$PG_PORT" >"$WORK/wrong-pgpass"
chmod 600 "$WORK/wrong-pgpass"
export VYN_UPDATER_HISTORY="$WORK/station-e.sqlite"
mkdir "$WORK/no-server"
for case in password refused; do
    rm -f "$WORK"/e.bin*
    case "$case" in
        password) PGPASSFILE="$WORK/wrong-pgpass" sim "count=3;serial=E;writeDelayUs=0;flashDump=$WORK/e.bin" flash "$IMAGE" --yes --all --site-record "$SITE"
                  pattern="password authentication failed" ;;
        refused)  sim "count=3;serial=E;writeDelayUs=0;flashDump=$WORK/e.bin" flash "$IMAGE" --yes --all \
                      --site-record "host=$WORK/no-server port=5432 dbname=postgres user=site"
                  pattern="No such file or directory" ;;
    esac
    expect_status 0 "three updates with a site record that refuses ($case)"
    [ "$(grep -c "site record" "$ERR")" -eq 1 ] || fail "$case: not said exactly once"
    grep "site record" "$ERR" | grep -q "$pattern" || fail "$case: the reason is not said"
    same_file "$WORK/e.bin" "$PAYLOAD" "$case: the first device"
done

# A server that takes the connection and never answers: the sender gives up, the update goes on.
mkdir "$WORK/silent"
"$SILENT_SERVER" "$WORK/silent/.s.PGSQL.5432" >"$WORK/silent.out" &
silent_pid=$!
wait_for_line "$WORK/silent.out" listening 10 || fail "the silent server did not start"
sim "writeDelayUs=0;version=1.0.0;serial=F-1" flash "$IMAGE" --yes --site-record "host=$WORK/silent port=5432 dbname=postgres user=site"
kill "$silent_pid"
wait "$silent_pid" || true
expect_status 0 "an update with a server that never answers"
grep -q "Update finished" "$OUT" || fail "the update did not finish beside a silent server"
grep "site record" "$ERR" | grep -q "did not answer" || fail "the silent server is not said"
sim "present=no" history --pending
grep -q 'serial "F-1"' "$OUT" || fail "the row for the silent server does not wait"

# Connection strings: what libpq does not take, a password, an unreachable host.
while IFS='|' read -r conninfo pattern; do
    sim "present=no" history --site-record "$conninfo"
    expect_status 2 "history --site-record '$conninfo'"
    grep -q "$pattern" "$ERR" || fail "history --site-record '$conninfo': not said why ($pattern)"
    ! grep -q "secret" "$ERR" || fail "a password was shown"
done <<END
nosuchkey=1|invalid connection option "nosuchkey"
host=|holds a password\|empty\|cannot be read
postgresql://site:secret@localhost/postgres|holds a password
password=secret host=/nowhere|holds a password
hostaddr=192.0.2.1 port=5432 dbname=postgres user=site|the site record cannot be read
END
sim "writeDelayUs=0;version=1.0.0;serial=G-1" flash "$IMAGE" --yes --site-record "nosuchkey=1"
expect_status 0 "flash with a connection string libpq does not take"
grep -q "Note: the site record's connection string is not valid: invalid connection option" "$ERR" || fail "flash does not note the bad string"
# What waits of station E (three devices twice, F-1, G-1): --serial picks before --limit counts.
sim "present=no" history --pending --serial F-1 --limit 1
[ "$(wc -l <"$OUT")" -eq 1 ] && grep -q 'serial "F-1"' "$OUT" || fail "history --pending --serial F-1 --limit 1"
sim "present=no" history --pending --limit 2
[ "$(wc -l <"$OUT")" -eq 2 ] || fail "history --pending --limit 2: $(wc -l <"$OUT") lines"
sim "present=no" flash "$IMAGE" --no-history --site-record "$SITE"
expect_status 2 "--site-record with --no-history"

log "ok"
