#!/usr/bin/env bash
# Runs every fuzz target of a build folder a bounded number of times.
#
#   tests/fuzz/run.sh <build-folder> <runs of the image target> [<runs of the others>]
#
# Each target starts from its seed corpus (corpus/<target>; the language tables also from
# the program's own language files) and keeps what it finds in <build-folder>/corpus, never
# in the repository. A crash, sanitizer report or leak fails the run; the input that caused
# it is left in <build-folder>/findings. Prints the executions and time of each target.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
imageRuns="$2"
otherRuns="${3:-$2}"
status=0

mkdir -p "$build/findings"

for target in firmware_image image_notes outside_text settings_record language_table minisign_signature minisign_public_key; do
    runs=$otherRuns
    [ "$target" = firmware_image ] && runs=$imageRuns
    # Each run of the oversized notes writes and reads more than 1 MiB: a thousandth as many.
    [ "$target" = image_notes ] && runs=$(( otherRuns / 1000 > 100 ? otherRuns / 1000 : 100 ))

    work="$build/corpus/$target"
    mkdir -p "$work"
    seeds=()
    if [ "$target" = language_table ]; then
        seeds=(-seed_inputs="$here/../../resources/languageEN.txt,$here/../../resources/languageCN.txt,$here/../../resources/languageTW.txt")
    fi

    log="$build/fuzz_$target.log"
    if "$build/fuzz_$target" -runs="$runs" -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
           "${seeds[@]}" "$work" "$here/corpus/$target" >"$log" 2>&1; then
        executed="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
        seconds="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")"
        echo "fuzz_$target: $executed executions in ${seconds:-?} s, nothing found"
    else
        echo "fuzz_$target: FAILED, see $log and $build/findings" >&2
        tail -n 40 "$log" >&2
        status=1
    fi
done

exit $status
