#!/usr/bin/env bash
# Puts Debian's current kernel (the package linux-image-amd64 points to) where the real-kernel
# tests boot it: unpacked, not installed, so no boot loader or initramfs hook runs on this
# machine. Does nothing when that version is there already.
#   tools/fetch-test-kernel.sh [folder]     (default /var/cache/vyn-test-kernel)
set -euo pipefail

folder="${1:-${VYN_TEST_KERNEL_DIR:-/var/cache/vyn-test-kernel}}"

package_of_metapackage ()
{
    apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1
}

package="$(package_of_metapackage)"
if [ -z "$package" ]; then
    apt-get update -qq
    package="$(package_of_metapackage)"
fi
[ -n "$package" ] || { echo "fetch-test-kernel: apt knows no linux-image-amd64" >&2; exit 1; }

version="$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')"
wanted="$package $version"

if [ -f "$folder/package" ] && [ "$(cat "$folder/package")" = "$wanted" ]; then
    exit 0
fi

echo "Fetching the test kernel: $wanted"
mkdir -p "$folder"
rm -rf "$folder/root" "$folder/package" "$folder"/*.deb
download () { (cd "$folder" && apt-get download -qq "$package=$version" 2>&1 | grep -v "couldn't be accessed by user '_apt'" || true); }
download
if ! ls "$folder"/*.deb > /dev/null 2>&1; then
    # Package lists older than the archive: refresh them and ask again.
    apt-get update -qq
    package="$(package_of_metapackage)"
    version="$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')"
    wanted="$package $version"
    download
fi
deb="$(ls "$folder"/*.deb)"
dpkg-deb -x "$deb" "$folder/root"
rm -f "$deb"

# modules.dep for the guest's modprobe; the package leaves it to its install script.
release="$(ls "$folder/root/lib/modules")"
busybox depmod -b "$folder/root" "$release"

# The uncompressed kernel too: QEMU starts it through its PVH entry, which saves the guest
# from unpacking itself (seconds under TCG). Debian's kernel is xz-compressed in the bzImage.
vmlinuz="$folder/root/boot/vmlinuz-$release"
offset="$(grep -abo $'\xfd7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1)"
if [ -n "$offset" ]; then
    tail -c +$(( offset + 1 )) "$vmlinuz" | xz -dc > "$folder/root/boot/vmlinux-$release" 2>/dev/null || true
    head -c 4 "$folder/root/boot/vmlinux-$release" | grep -q $'^\x7fELF' || rm -f "$folder/root/boot/vmlinux-$release"
fi

echo "$wanted" > "$folder/package"
