#!/usr/bin/env bash
# cmake --install puts vyn-dfu and its manual page beside the window program; the manual
# page and the README describe every option and exit status the program's help names.
source "$(dirname "$0")/cli-lib.sh"

: "${VYN_DFU:?the shipped vyn-dfu}" "${UPDATER_BUILD_DIR:?the build folder}" "${UPDATER_CMAKE:?cmake}" "${UPDATER_SOURCE_DIR:?the sources}"

root="$WORK/root"
DESTDIR="$root" "$UPDATER_CMAKE" --install "$UPDATER_BUILD_DIR" --prefix /usr >"$OUT" 2>"$ERR" \
    || fail "cmake --install failed"
[ -x "$root/usr/bin/vyn-dfu" ] || fail "no /usr/bin/vyn-dfu"
cmp -s "$root/usr/bin/vyn-dfu" "$VYN_DFU" || fail "the installed vyn-dfu is not the built one"
[ -x "$root/usr/bin/vyn-device-updater" ] || fail "the window program is no longer installed beside it"
page="$root/usr/share/man/man1/vyn-dfu.1"
[ -f "$page" ] || fail "no manual page in /usr/share/man/man1"
head -n 1 "$page" | grep -q '^\.TH VYN-DFU 1' || fail "the manual page has no title line"

# Every option the help shows is in the manual page and the README.
"$VYN_DFU" --help >"$OUT" 2>/dev/null
options="$(grep -o -- '--[a-z]*' "$OUT" | sort -u)"
[ "$(wc -l <<<"$options")" -ge 9 ] || fail "the help shows too few options: $options"
readme="$UPDATER_SOURCE_DIR/README.md"
for option in $options; do
    grep -q -- "${option//-/\\\\-}\|$option" "$page" || fail "the manual page does not describe $option"
    grep -q -- "$option" "$readme" || fail "the README does not describe $option"
done

# Every exit status the help names, in both.
for status in 0 1 2 3 4 5 6; do
    grep -q "^\.B $status$" "$page" || fail "the manual page does not describe exit status $status"
    grep -q "^| $status | " "$readme" || fail "the README does not describe exit status $status"
done

log "ok"
