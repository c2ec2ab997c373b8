#!/usr/bin/env bash
# Checks that each layer includes only the headers of the layers tools/layers.txt allows it.
#   tools/check-layers.sh [SOURCE-FOLDER]    (default: this checkout)
# Prints each include that breaks the table, with its file, line and rule, then the table;
# exits 1 when there is one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "${1:-$here/..}" && pwd)"
table="$here/layers.txt"

declare -A allowed
while IFS= read -r line; do
    line="${line%%#*}"
    [ -n "${line// }" ] || continue
    allowed["${line%%:*}"]=" $(echo ${line#*:}) "
done <"$table"

broken=0
for layer in "${!allowed[@]}"; do
    [ -d "$root/$layer" ] || continue
    while IFS=: read -r file number text; do
        used="$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")"
        [ -n "${allowed[$used]+set}" ] || continue      # not one of the layers (a library's header)
        case "${allowed[$layer]}" in
            *" $used "*) ;;
            *)
                echo "${file#"$root"/}:$number: $layer/ may not include $used/ (${layer}:${allowed[$layer]% })"
                broken=1
                ;;
        esac
    done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' -r "$root/$layer" --include='*.h' --include='*.cpp' || true)
done

if [ $broken -ne 0 ]; then
    echo
    echo "The layers and what each may include ($table):"
    grep -v '^#' "$table"
    exit 1
fi

echo "layers: every include follows $table"
