#!/usr/bin/env bash
# The updater against a real USB HID device: in a QEMU guest running Debian's kernel, a
# configfs USB gadget bound to dummy_hcd (vyn_hid_gadget on /dev/hidg0) is seen by the same
# guest's USB host side as any device would be: usbhid, /dev/hidrawN, Debian's libhidapi and
# udev with the shipped rule. One boot runs every case (usb_device_cases.sh); this script
# then checks what the cases left in the output folder.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/kernel-lib.sh"

for variable in VYN_HID_GADGET HIDAPI_PROBE MAKE_FIRMWARE_IMAGE UPDATER_SOURCE_DIR KERNEL_TEST_WORK_DIR; do
    [ -n "${!variable:-}" ] || kernel_fail "$variable is not set (run through ctest)"
done

work="$KERNEL_TEST_WORK_DIR/real_usb_device"
out="$work/out"
rm -rf "$work"
mkdir -p "$out"

# A product name that is not ASCII: hidapi converts the USB string to wchar_t with the
# process's LC_CTYPE, and the "C" locale cannot hold it.
device_product=$'VYN\xc3\x9cber'
device_version="1.0.7"

cat > "$out/env.sh" <<ENV
UPDATER_SOURCE_DIR='$UPDATER_SOURCE_DIR'
VYN_HID_GADGET='$VYN_HID_GADGET'
HIDAPI_PROBE='$HIDAPI_PROBE'
device_product='$device_product'
device_version='$device_version'
ENV

build_initramfs "$work/initramfs.cpio"
started=$SECONDS
run_guest "$work/initramfs.cpio" "$here/usb_device_cases.sh" "$out" 240
guest_status=$?
echo "guest ran $(( SECONDS - started )) s, status $guest_status"

if [ -n "${KERNEL_TEST_ARTEFACT_DIR:-}" ]; then
    rm -rf "$KERNEL_TEST_ARTEFACT_DIR/real_usb_device"
    mkdir -p "$KERNEL_TEST_ARTEFACT_DIR"
    cp -r "$out" "$KERNEL_TEST_ARTEFACT_DIR/real_usb_device"
fi

if [ $guest_status -ne 0 ]; then
    tail -n 40 "$out/console.log"
    kernel_fail "the guest's cases did not run through (status $guest_status)"
fi

#------------------------------------------------------------------------------
passed=0
failed=0
check ()
{
    local what="$1"
    shift
    if "$@"; then
        passed=$(( passed + 1 ))
        echo "ok: $what"
    else
        failed=$(( failed + 1 ))
        echo "FAIL: $what"
    fi
}
status_of () { cat "$out/$1.status" 2>/dev/null; }
has_line () { grep -qxF -- "$2" "$out/$1.out"; }
mentions () { grep -qF -- "$2" "$out/$1.${3:-out}"; }

node="$(cat "$out/hidraw-node")"

# The fixture: the gadget is a USB device with the names we gave it, answers the version
# request, and shows the fault the locale handling is for.
check "hidapi (UTF-8 locale) lists the gadget at $node" has_line probe-utf8 "path=$node"
check "hidapi (UTF-8 locale) reads the non-ASCII product name" has_line probe-utf8 "product=$device_product"
check "hidapi reads manufacturer and serial" has_line probe-utf8 "serial=SN-0001"
check "the gadget answers the version request" has_line probe-utf8 "version=$device_version"
check "hidapi in the C locale loses that product name (the fault the tools must avoid)" has_line probe-c "product="

# The shipped rule tags the gadget's hidraw node for logind's access grant.
check "udevadm info shows the uaccess tag on $node" grep -qE '^E: (CURRENT_)?TAGS=.*:uaccess:' "$out/udev-info.out"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
