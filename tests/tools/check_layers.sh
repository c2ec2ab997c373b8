#!/usr/bin/env bash
# The layers' table holds for the program's sources, and a wrong include fails the check,
# naming the file, the line and the rule, then printing the table.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
check="$source_dir/tools/check-layers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

"$check" "$source_dir" >"$work/out" || { cat "$work/out"; fail "the program's own includes break the layers' table"; }

# An engine file that includes the window's component, beside one that follows the table.
mkdir -p "$work/tree/engine" "$work/tree/ui"
printf '#include "engine/UpdateBatch.h"\n#include <juce_core/juce_core.h>\n  #include "ui/MainContentComponent.h"\n' >"$work/tree/engine/Wrong.cpp"
printf '#include "engine/UpdateBatch.h"\n' >"$work/tree/ui/Right.cpp"

if "$check" "$work/tree" >"$work/out"; then
    fail "an engine file including ui/ passed the check"
fi

engineRow="$(grep '^engine:' "$source_dir/tools/layers.txt")"
grep -qxF "engine/Wrong.cpp:3: engine/ may not include ui/ (engine: $(echo ${engineRow#engine:}))" "$work/out" \
    || { cat "$work/out"; fail "the wrong include is not named with its file, line and rule"; }
[ "$(grep -c 'may not include' "$work/out")" -eq 1 ] || { cat "$work/out"; fail "an allowed include was reported"; }
grep -q '^cli: ' "$work/out" || { cat "$work/out"; fail "the table is not printed"; }
echo "ok"
