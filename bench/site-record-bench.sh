#!/usr/bin/env bash
# The site record's figures, against a throwaway PostgreSQL cluster on a Unix socket (the
# tests' own, tests/support/postgres-lib.sh):
#   1. transfer_bench's Start Update to the first report, without a record, with the update
#      history, and with a site record whose server is up and down;
#   2. rows per second into one server: STATIONS processes (8) each writing DEVICES
#      simulated devices (25) one after another with its own local record, as
#      tests/cli/site_record_load.sh does, timed from the first start to the last row stored.
# Usage: bench/site-record-bench.sh BUILD-FOLDER (a Release build with the tests and
# benchmarks: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_BENCH=ON)
set -euo pipefail
build="$(cd "${1:?usage: bench/site-record-bench.sh BUILD-FOLDER}" && pwd)"
stations="${STATIONS:-8}"
devices="${DEVICES:-25}"

WORK="$(mktemp -d /tmp/vyn-site-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "$0")/../tests/support/postgres-lib.sh"
pg_init

echo "== transfer_bench (Start Update to the first report)"
VYN_UPDATER_SITE_RECORD="$PG_CONNINFO" "$build/bench/transfer_bench" | grep "Start Update"

echo "== $stations stations x $devices devices into one site record"
sim="$build/tests/simulator/vyn-dfu-simulated"
"$build/tests/simulator/make_firmware_image" "$WORK/image.bin" version=1.2.0 payloadBytes=27000 >/dev/null
export HOME="$WORK/home"
mkdir -p "$HOME"
started=$(date +%s.%N)
for s in $(seq "$stations"); do
    (
        export VYN_UPDATER_HISTORY="$WORK/station-$s.sqlite"
        for k in $(seq "$devices"); do
            VYN_SIMULATED_DEVICE="writeDelayUs=0;version=1.0.0;serial=S$s-D$k" "$sim" \
                flash "$WORK/image.bin" --yes --site-record "$PG_CONNINFO" </dev/null >/dev/null 2>&1 || echo "station $s device $k: status $?"
        done
    ) &
done
wait
ended=$(date +%s.%N)
# The stations' rows only: transfer_bench has sent its own before.
rows="$(pg_sql "SELECT count(*) FROM vyn_updates WHERE serial LIKE 'S%-D%'")"
# The server's own times: from the first row's start to the last row's arrival.
server_seconds="$(pg_sql "SELECT extract (epoch FROM max (received) - min (started)) FROM vyn_updates WHERE serial LIKE 'S%-D%'")"
awk -v rows="$rows" -v started="$started" -v ended="$ended" -v server="$server_seconds" 'BEGIN {
    wall = ended - started
    printf "%d rows on the server (expected '"$(( stations * devices ))"'); %.1f s from the first start to the last process end: %.1f rows/s\n", rows, wall, rows / wall
    printf "  first row started to last row received, by the server: %.1f s: %.1f rows/s\n", server, rows / server }'
