#!/usr/bin/env bash
# cmake --install puts the program, the udev rule, the desktop entry, the icon, the AppStream
# metadata, the MIME type and the manual page in their places (here under a temporary
# DESTDIR); the desktop entry is valid, starts the installed program with a file and names
# the icon, the MIME type and the window's class; the metadata is valid; the MIME type is
# recognised by the "VYN DFU" signature and by name; the rule tags the hidraw nodes of both
# device IDs, in lower-case hex, with uaccess.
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
grep -qx "Icon=vyn-device-updater" "$entry" || fail "the desktop entry does not name the program's icon"
grep -qx "MimeType=application/x-vyn-firmware;" "$entry" || fail "the desktop entry does not declare the firmware type"
grep -qx "StartupWMClass=VYN Device Updater" "$entry" || fail "the desktop entry does not name the window's class"

share="$root/usr/local/share"
icon="$share/icons/hicolor/256x256/apps/vyn-device-updater.png"
[ "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "256x256" ] || fail "no 256 x 256 icon in the hicolor theme"
[ -f "$share/man/man1/vyn-device-updater.1" ] || fail "no manual page"
man -l "$share/man/man1/vyn-device-updater.1" 2>/dev/null | grep -q "vyn-device-updater" || fail "the manual page does not format"
appstreamcli validate --no-net --pedantic "$share/metainfo/vyn-device-updater.metainfo.xml" >"$ART/appstream.txt" 2>&1 \
    || appstreamcli validate --no-net "$share/metainfo/vyn-device-updater.metainfo.xml" >>"$ART/appstream.txt" 2>&1 \
    || fail "the AppStream metadata is not valid: $(cat "$ART/appstream.txt")"

# The MIME type, in a MIME database of its own: a firmware image by its signature, under any
# name; another maker's .bin file is not claimed.
mime="$WORK/mime-data"
mkdir -p "$mime/mime/packages"
cp "$share/mime/packages/vyn-device-updater.xml" "$mime/mime/packages/"
update-mime-database "$mime/mime" >/dev/null 2>&1 || fail "the MIME type does not compile"
"$MAKE_FIRMWARE_IMAGE" "$WORK/image" payloadBytes=540 >/dev/null || fail "cannot make a firmware image"
cp "$WORK/image" "$WORK/image.bin"
for f in image image.bin; do
    type="$(XDG_DATA_HOME="$mime" XDG_DATA_DIRS=/usr/share gio info -a standard::content-type "$WORK/$f" | sed -n 's/.*standard::content-type: //p')"
    [ "$type" = "application/x-vyn-firmware" ] || fail "$f is recognised as \"$type\""
done
head -c 4096 /dev/urandom >"$WORK/other.bin"
type="$(XDG_DATA_HOME="$mime" XDG_DATA_DIRS=/usr/share gio info -a standard::content-type "$WORK/other.bin" | sed -n 's/.*standard::content-type: //p')"
[ "$type" != "application/x-vyn-firmware" ] || fail "a .bin file without the signature is claimed as a firmware image"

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
