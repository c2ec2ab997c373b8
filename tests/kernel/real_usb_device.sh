#!/usr/bin/env bash
# The updater against a real USB HID device: in a QEMU guest running Debian's kernel, a
# configfs USB gadget bound to dummy_hcd (vyn_hid_gadget on /dev/hidg0) is seen by the same
# guest's USB host side as any device would be: usbhid, /dev/hidrawN, Debian's libhidapi and
# udev with the shipped rule. One boot runs every case (usb_device_cases.sh); this script
# then checks what the cases left in the output folder.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/kernel-lib.sh"

kernel_require_environment VYN_DFU VYN_HID_GADGET HIDAPI_PROBE MAKE_FIRMWARE_IMAGE UPDATER_SOURCE_DIR
kernel_prepare_run real_usb_device

# A product name that is not ASCII: hidapi converts the USB string to wchar_t with the
# process's LC_CTYPE, and the "C" locale cannot hold it.
device_product=$'VYN\xc3\x9cber'
device_version="1.0.7"
image_version="1.2.0"

# An image of 24 blocks for that device, and its payload alone, to compare with what the
# device put together.
blocks=24
image="$out/image.bin"
payload="$out/payload.bin"
"$MAKE_FIRMWARE_IMAGE" "$image" vendorId=9527 productId=c157 manufacturer=VYN product="$device_product" \
    version="$image_version" payloadBytes=$(( blocks * 540 )) payloadOut="$payload" || kernel_fail "cannot make the image"

# The same image without its last 200 bytes (the payload ends the file), and what the device
# should then hold: the last block's tail as zeros.
image_short="$out/image-short.bin"
head -c -200 "$image" > "$image_short"
{ head -c -200 "$payload"; head -c 200 /dev/zero; } > "$out/payload-short.bin"

cat > "$out/env.sh" <<ENV
UPDATER_SOURCE_DIR='$UPDATER_SOURCE_DIR'
VYN_DFU='$VYN_DFU'
image='$image'
image_short='$image_short'
VYN_HID_GADGET='$VYN_HID_GADGET'
HIDAPI_PROBE='$HIDAPI_PROBE'
device_product='$device_product'
device_version='$device_version'
image_version='$image_version'
ENV

kernel_run_cases "$here/usb_device_cases.sh" 600

#------------------------------------------------------------------------------
has_line () { grep -qxF -- "$2" "$out/$1.out"; }
mentions () { grep -qF -- "$2" "$out/$1.${3:-out}"; }

node="$(cat "$out/hidraw-node")"
json_has () { grep -qE -- "$2" "$out/$1.out"; }
# JSON may carry the Ü as it is or as \u00dc.
product_json='"product": *"VYN(Ü|\\u00[dD][cC])ber"'

# flash --wait, started before the gadget was plugged in.
check "flash --wait said it was waiting before the device came" json_has flash-wait '"event": *"waiting"'
check "flash --wait then wrote the device and reported the finish" json_has flash-wait '"event": *"finish"'
check "flash --wait ended with status 0" [ "$(status_of flash-wait)" = 0 ]
check "the device's flash after flash --wait is the payload" same_bytes "$out/flash-wait.bin" "$payload"

# list and info, in the "C" locale of the guest's empty environment.
port="$(cat "$out/port")"
check "list shows the gadget's node, IDs, names, port and version" \
    has_line list "$node  9527:c157  \"VYN\"  \"$device_product\"  serial \"SN-0001\"  port $port  interface 0  usage page ff00  version $device_version"
check "the port list names ($port) is where sysfs has the gadget" [ "$(tr '\n' ' ' < "$out/port-ids")" = "9527 c157 " ]
check "list --json gives the version" json_has list-json "\"version\": *\"$device_version\""
check "list ends with status 0" [ "$(status_of list)" = 0 ]
check "list --json names the non-ASCII product" json_has list-json "$product_json"
check "list --json gives the node and serial" json_has list-json "\"path\": *\"$node\".*\"serial\": *\"SN-0001\""
check "info shows the product" has_line info "Product: $device_product"
check "info shows the version" has_line info "Version: $image_version"
check "info shows the English release notes" has_line info "Demonstration firmware."
check "info gives payload size and blocks" mentions info "$(( blocks * 540 )) bytes, $blocks blocks of 540 bytes"
check "info says the file is complete" mentions info "Complete:        yes"
check "info --json gives blocks and completeness" json_has info-json "\"blocks\": *$blocks.*\"complete\": *true"
check "info ends with status 0" [ "$(status_of info)" = 0 ]

# flash of the 40-block image into the plugged-in device.
check "flash reads the device's version over the real HID path" mentions flash "version $device_version"
check "flash ends with status 0" [ "$(status_of flash)" = 0 ]
check "flash reports success" mentions flash "Update finished"
check "the device's flash is byte for byte the payload" same_bytes "$out/flash-flash.bin" "$payload"

# --check, --serial and --port over the real node.
check "--check ends with status 0" [ "$(status_of check)" = 0 ]
check "--check says the image can be written" mentions check "Check passed"
check "--check wrote nothing" [ "$(blocks_received check)" = 0 ]
check "--serial SN-0001: status 0" [ "$(status_of serial)" = 0 ]
check "--serial SN-0001: the device got the payload" same_bytes "$out/flash-serial.bin" "$payload"
check "--port $port: status 0" [ "$(status_of port)" = 0 ]
check "--port $port: the device got the payload" same_bytes "$out/flash-port.bin" "$payload"
check "--port of another socket: status 4" [ "$(status_of other-port)" = 4 ]
check "--port of another socket: nothing written" [ "$(blocks_received other-port)" = 0 ]

# The file that ends inside its last block.
check "flash of a file ending inside its last block is refused with status 3" [ "$(status_of flash-short-refused)" = 3 ]
check "the refusal says how many bytes are missing" mentions flash-short-refused "ends 200 bytes before its payload does" err
check "the refusal wrote nothing" [ "$(blocks_received short-refused)" = 0 ]
check "with --force it ends with status 0" [ "$(status_of flash-short)" = 0 ]
check "the device's flash is the payload with the missing tail as zeros" \
    same_bytes "$out/flash-short.bin" "$out/payload-short.bin"

# A device that already runs the image's version.
check "same version: status 7" [ "$(status_of same-version)" = 7 ]
check "same version: it says so" mentions same-version "already runs version $image_version"
check "same version: --force ends with status 0" [ "$(status_of same-version-force)" = 0 ]
check "same version: nothing was written without --force" [ "$(blocks_received same-version)" = 0 ]
check "same version: --force wrote the payload" same_bytes "$out/flash-same-version-force.bin" "$payload"

# No access to the node.
check "without access to the node flash ends with status 5" [ "$(status_of permission)" = 5 ]
check "the message names the node" mentions permission "$node" err
check "the message names the udev rule" mentions permission "70-vyn-updater.rules" err
check "nothing reached the device without access" [ "$(blocks_received permission)" = 0 ]

# Unplugged after 3 blocks.
check "the gadget unplugged itself after 3 blocks" grep -q '^unbound' "$out/gadget-unplug.log"
check "unplugged while writing: status 1" [ "$(status_of unplug)" = 1 ]
check "unplugged while writing: a fail event" json_has unplug '"event": *"fail"'
check "unplugged while writing: no finish event" bash -c "! grep -q '\"event\": *\"finish\"' '$out/unplug.out'"

# A device that stops reading after 2 blocks. hidraw's write then blocks until the kernel's
# USB timeout (5 s) fails it; the transfer gives up after its 5 attempts, so it ends within
# a bounded time and is not stuck in a write.
stall_seconds="$(cat "$out/stall.seconds" 2>/dev/null || echo 0)"
check "stalled device: it stopped reading after 2 blocks" grep -q '^stalled' "$out/gadget-stall.log"
check "stalled device: status 1" [ "$(status_of stall)" = 1 ]
check "stalled device: the fail event says it stopped taking reports" json_has stall '"reason": *"stalled"'
check "stalled device: it got 2 blocks" [ "$(blocks_received stall)" = 2 ]
check "stalled device: the writes waited for the USB timeout (${stall_seconds} s in all)" [ "$stall_seconds" -ge 20 ]
# Only against hanging: ten times the 25 s that five timed-out writes take.
check "stalled device: and it did not hang ($stall_seconds s in all)" [ "$stall_seconds" -lt 250 ]

# Two matching interfaces of one device.
interface0="$(cat "$out/hidraw-node-interface0")"
interface1="$(cat "$out/hidraw-node-interface1")"
check "two matching interfaces: flash without --device ends with status 4" [ "$(status_of several)" = 4 ]
check "two matching interfaces: both nodes are listed" \
    bash -c "grep -qF '$interface0' '$out/several.err' && grep -qF '$interface1' '$out/several.err'"
check "--device $interface1: status 0" [ "$(status_of chosen)" = 0 ]
check "--device $interface1: that interface got the payload" same_bytes "$out/flash-interface1.bin" "$payload"
# Interface 1 took the image once (from --device), interface 0 never: the refusal wrote nothing.
check "--device $interface1: that interface got the image once" [ "$(blocks_received interface1)" = $blocks ]
check "neither the refusal nor --device wrote the other interface" [ "$(blocks_received interface0)" = 0 ]

# --json: one JSON object a line, whatever the outcome.
json_objects () { jq -e 'type == "object"' "$out/$1.out" > /dev/null; }
for name in list-json info-json flash-wait unplug; do
    check "every line of $name is a JSON object" json_objects "$name"
done

# A debug build reports broken assumptions and leaked objects on its error output.
check "no vyn-dfu run hit a JUCE assertion or leaked an object" \
    bash -c "! grep -lE 'JUCE Assertion|Leaked objects' '$out'/*.err"
check "the device saw every report in order, with its command and reserved bytes right" bash -c "! grep -l '^fault' '$out'/gadget-*.log"

# The fixture shows the fault that the locale handling is for, so the list checks above
# prove that handling.
check "hidapi in the C locale loses the non-ASCII product name (the fault vyn-dfu must avoid)" \
    has_line probe-c "product="

# The shipped rule tags the gadget's hidraw node for logind's access grant.
check "udevadm info shows the uaccess tag on $node" grep -qE '^E: (CURRENT_)?TAGS=.*:uaccess:' "$out/udev-info.out"

checks_result
