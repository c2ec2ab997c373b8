#!/usr/bin/env bash
# Eight stations at once, each writing 25 devices one after another with its own local
# record, all sending to one site record: 200 rows on the server, none lost, none twice, and
# every station's outbox drained when its shift ends. (bench/site-record-bench.sh times it.)
source "$(dirname "$0")/cli-lib.sh"
source "$UPDATER_SOURCE_DIR/tests/support/postgres-lib.sh"

pg_init
stations=8
devices=25

for s in $(seq "$stations"); do
    (
        export VYN_UPDATER_HISTORY="$WORK/station-$s.sqlite"
        for k in $(seq "$devices"); do
            status=0
            VYN_SIMULATED_DEVICE="writeDelayUs=0;version=1.0.0;serial=S$s-D$k" timeout -k 5 120 "$VYN_DFU_SIMULATED" \
                flash "$IMAGE" --yes --site-record "$PG_CONNINFO" </dev/null >/dev/null 2>>"$WORK/errors-$s" || status=$?
            echo "$status" >>"$WORK/runs"
        done
    ) &
done
wait

[ "$(grep -c '^0$' "$WORK/runs")" -eq $(( stations * devices )) ] \
    || fail "not every update succeeded: $(sort "$WORK/runs" | uniq -c); $(grep -hv '^JUCE' "$WORK"/errors-* | head -n 20)"
! grep -q "site record" "$WORK"/errors-* || fail "a station could not write the site record: $(grep -h "site record" "$WORK"/errors-* | head -n 3)"
total=$(( stations * devices ))
[ "$(pg_sql "SELECT count(*) FROM vyn_updates")" -eq "$total" ] || fail "$(pg_sql "SELECT count(*) FROM vyn_updates") rows on the server, not $total"
[ "$(pg_sql "SELECT count(DISTINCT serial) FROM vyn_updates WHERE outcome = 'success' AND blocks_written = 50")" -eq "$total" ] \
    || fail "the server's rows are not the $total finished updates"
[ "$(pg_sql "SELECT count(DISTINCT station_id) FROM vyn_updates")" -eq "$stations" ] || fail "the stations are not told apart"
for s in $(seq "$stations"); do
    VYN_UPDATER_HISTORY="$WORK/station-$s.sqlite" sim "present=no" history --pending --json
    [ "$(jq '.pending | length' "$OUT")" -eq 0 ] || fail "station $s's outbox still holds $(jq '.pending | length' "$OUT") rows"
    [ "$(pg_sql "SELECT count(*) FROM vyn_updates WHERE station_id = '$(jq -r .station "$OUT")'")" -eq "$devices" ] \
        || fail "station $s's rows are not all on the server"
done

log "ok"
