#!/usr/bin/env bash
# Release notes of 2 MiB (escape sequences, a right-to-left override and one BEL) through
# vyn-dfu info and info --json, as a user runs them: the wall time of each, best of five, and
# the peak memory. Both must stay well under a second.
# Usage: bench/notes-bench.sh BUILD-FOLDER (a Release build: cmake -S . -B build-bench
# -DCMAKE_BUILD_TYPE=Release, with the simulator's targets built)
set -euo pipefail
build="$(cd "${1:?usage: bench/notes-bench.sh BUILD-FOLDER}" && pwd)"
sim="$build/tests/simulator/vyn-dfu-simulated"
WORK="$(mktemp -d /tmp/vyn-notes-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home"
mkdir -p "$HOME"

python3 - "$WORK/notes" <<'PY'
import sys
line = "Faster start-up \x1b[1mbold\x1b[0m \u202ereversed, and a longer line of release notes.\n"
half = line * (1024 * 1024 // len(line.encode()))
open(sys.argv[1], "w", encoding="utf-8").write("[en]" + half + "\a" + half + "[/en]")
PY
"$build/tests/simulator/make_firmware_image" "$WORK/notes.bin" notesFile="$WORK/notes" payloadBytes=2700 >/dev/null
echo "notes: $(stat -c %s "$WORK/notes") bytes"

for args in "info" "info --json"; do
    best=""
    for run in 1 2 3 4 5; do
        /usr/bin/time -f "%e %M" -o "$WORK/time" "$sim" $args "$WORK/notes.bin" >/dev/null 2>&1
        read -r seconds kib <"$WORK/time"
        if [ -z "$best" ] || awk "BEGIN { exit !($seconds < $best) }"; then best=$seconds; peak=$kib; fi
    done
    printf '%-12s best %5.2f s, peak %6d KiB\n' "$args" "$best" "$peak"
done
