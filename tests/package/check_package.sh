#!/usr/bin/env bash
# Checks the Debian package that ./package built in the given build folder:
#   - lintian reports no error;
#   - it holds the window program, the udev rule, the desktop entry, the icon, the AppStream
#     metadata, the MIME type and the manual page, and every other file cmake --install puts
#     in place (so a program or manual page added later is in it too), manual pages gzipped;
#   - it depends on the libraries of its binaries and those it opens at run time, zenity and
#     a Chinese font;
#   - its postinst reloads udev's rules (checked with a stand-in udevadm);
#   - it installs into and is removed from a throwaway root with dpkg --root.
#   tests/package/check_package.sh <build folder> [artefact folder]
set -euo pipefail

build="${1:?build folder}"
art="${2:-$build/artefacts/package}"
mkdir -p "$art"
debs=("$build"/vyn-device-updater_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no package in $build" >&2; exit 1; }
deb="$(realpath "${debs[0]}")"
work="$(mktemp -d /tmp/vyn-package-XXXXXX)"
trap 'rm -rf "$work"' EXIT

fail() { echo "[package] FAIL: $*" >&2; exit 1; }
log() { echo "[package] $*"; }

#------------------------------------------------------------------------------
lintian --fail-on error --tag-display-limit 0 "$deb" >"$art/lintian.txt" 2>&1 \
    || { cat "$art/lintian.txt" >&2; fail "lintian reports errors"; }
log "lintian: $(grep -c '^E:' "$art/lintian.txt" || true) errors, $(grep -c '^W:' "$art/lintian.txt" || true) warnings"

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' | sort >"$art/files.txt"

for wanted in /usr/bin/vyn-device-updater \
              /usr/lib/udev/rules.d/70-vyn-updater.rules \
              /usr/share/applications/vyn-device-updater.desktop \
              /usr/share/bash-completion/completions/vyn-dfu \
              /usr/share/icons/hicolor/256x256/apps/vyn-device-updater.png \
              /usr/share/metainfo/vyn-device-updater.metainfo.xml \
              /usr/share/mime/packages/vyn-device-updater.xml \
              /usr/share/man/man1/vyn-device-updater.1.gz \
              /usr/share/doc/vyn-device-updater/copyright \
              /usr/share/doc/vyn-device-updater/changelog.gz \
              /etc/vyn-device-updater/trusted-keys/; do
    grep -qx "$wanted" "$art/files.txt" || fail "the package lacks $wanted"
done

# Everything the project's install rules install, under the package's prefix.
DESTDIR="$work/installed" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/installed" && find . -type f -o -type l) | sed 's|^\.||' \
    | sed -E 's|^(/usr/share/man/.*)$|\1.gz|; s|^(/usr/share/doc/[^/]*/changelog)$|\1.gz|; s|\.gz\.gz$|.gz|' \
    | sort >"$art/installed.txt"
missing="$(comm -23 "$art/installed.txt" "$art/files.txt")"
[ -z "$missing" ] || fail "installed by cmake --install but not in the package: $missing"
for program in $(grep '^/usr/bin/' "$art/installed.txt"); do
    log "program $program"
done

depends="$(dpkg-deb -f "$deb" Depends)"
log "Depends: $depends"
for wanted in 'libc6' 'libhidapi-hidraw0' 'libusb-1.0-0' 'libsystemd0' 'libfontconfig1' 'libsqlite3-0' 'libsodium23' 'zenity' 'fonts-wqy-microhei'; do
    grep -q "$wanted" <<<"$depends" || fail "the package does not depend on $wanted"
done
# libpq5 is opened only for a site record: recommended, not required.
recommends="$(dpkg-deb -f "$deb" Recommends)"
grep -q 'libpq5' <<<"$recommends" || fail "the package does not recommend libpq5"
! grep -q 'libpq' <<<"$depends" || fail "the package depends on libpq"

#------------------------------------------------------------------------------
# The maintainer scripts, with a stand-in udevadm that notes its arguments.
dpkg-deb -e "$deb" "$work/control"
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/udevadm.calls" >"$work/bin/udevadm"
chmod +x "$work/bin/udevadm"
for script in postinst postrm; do
    [ -f "$work/control/$script" ] || fail "the package has no $script"
done
PATH="$work/bin:$PATH" sh "$work/control/postinst" configure
grep -qx "control --reload-rules" "$work/udevadm.calls" || fail "postinst does not reload the udev rules"
grep -q "^trigger .*--subsystem-match=hidraw" "$work/udevadm.calls" || fail "postinst does not re-apply the rules to hidraw devices"
: >"$work/udevadm.calls"
PATH="$work/bin:$PATH" sh "$work/control/postrm" remove
grep -qx "control --reload-rules" "$work/udevadm.calls" || fail "postrm does not reload the udev rules"

#------------------------------------------------------------------------------
# Install and remove in a throwaway root. The scripts run outside it with DPKG_ROOT set,
# where they leave the host's udev alone; the dependencies are not in that root.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/var/log"
: >"$root/var/lib/dpkg/status"
: >"$work/udevadm.calls"
dpkgRoot=(env PATH="$work/bin:$PATH" dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null)

"${dpkgRoot[@]}" -i "$deb" >"$art/install.log" 2>&1 || { cat "$art/install.log" >&2; fail "dpkg -i into a throwaway root failed"; }
dpkg --root="$root" -s vyn-device-updater | grep -q '^Status: install ok installed' || fail "not installed in the throwaway root"
while read -r file; do
    [ -e "$root$file" ] || fail "$file is missing after the installation"
done < <(grep -v '/$' "$art/files.txt")
[ ! -s "$work/udevadm.calls" ] || fail "the installation into another root touched the host's udev"

"${dpkgRoot[@]}" --purge vyn-device-updater >>"$art/install.log" 2>&1 || { cat "$art/install.log" >&2; fail "dpkg --purge failed"; }
left="$(cd "$root" && find usr -type f 2>/dev/null || true)"
[ -z "$left" ] || fail "files left after the removal: $left"
log "ok: $(basename "$deb")"
