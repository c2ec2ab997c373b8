#!/usr/bin/env bash
# cmake --install puts the program, the udev rule and the desktop entry in their places
# (here under a temporary DESTDIR); the desktop entry is valid and starts the installed
# program; the rule tags the hidraw nodes of both device IDs, in lower-case hex, with uaccess.
source "$(dirname "$0")/e2e-lib.sh"

: "${UPDATER_BUILD_DIR:?the build folder}"
: "${UPDATER_CMAKE:?cmake}"

root="$WORK/root"
DESTDIR="$root" "$UPDATER_CMAKE" --install "$UPDATER_BUILD_DIR" --prefix /usr/local >"$ART/install.log" 2>&1 \
    || fail "cmake --install failed: $(tail -3 "$ART/install.log")"

program="$root/usr/local/bin/vyn-device-updater"
rule="$root/etc/udev/rules.d/70-vyn-updater.rules"
entry="$root/usr/local/share/applications/vyn-device-updater.desktop"

[ -x "$program" ] || fail "no executable program at /usr/local/bin/vyn-device-updater"
cmp -s "$program" "$UPDATER_APP" || fail "the installed program is not the built one"
[ -f "$rule" ] || fail "no udev rule in /etc/udev/rules.d"
[ -f "$entry" ] || fail "no desktop entry in /usr/local/share/applications"

desktop-file-validate "$entry" || fail "the desktop entry is not valid"
grep -qx "Name=VYN Device Updater" "$entry" || fail "the desktop entry has another name"
grep -qx "Exec=vyn-device-updater %f" "$entry" || fail "the desktop entry does not start the installed program with a file"

# Every rule line: the hidraw subsystem, lower-case hex IDs (udev compares the sysfs text,
# which is lower case), and the uaccess tag.
rules="$(grep -v '^[[:space:]]*\(#\|$\)' "$rule")"
[ "$(wc -l <<<"$rules")" -eq 2 ] || fail "expected two rule lines, got: $rules"
while read -r line; do
    grep -q 'SUBSYSTEM=="hidraw"' <<<"$line" || fail "rule without the hidraw subsystem: $line"
    grep -q 'TAG+="uaccess"' <<<"$line" || fail "rule without the uaccess tag: $line"
    grep -Eq 'ATTRS\{idVendor\}=="[0-9a-f]{4}", ATTRS\{idProduct\}=="[0-9a-f]{4}"' <<<"$line" \
        || fail "rule without lower-case hex IDs: $line"
done <<<"$rules"
grep -q 'ATTRS{idVendor}=="9527", ATTRS{idProduct}=="c157"' <<<"$rules" || fail "no rule for 9527:c157"
grep -q 'ATTRS{idVendor}=="0483", ATTRS{idProduct}=="5550"' <<<"$rules" || fail "no rule for 0483:5550"
log "ok"
