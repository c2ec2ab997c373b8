# The cases of real_usb_device.sh, run inside the guest (as root, chrooted into the host's
# root, in the "C" locale: the environment is empty but for PATH, HOME and TMPDIR). $1 is
# the output folder; env.sh there names the programs and the image. Every case leaves its
# output, errors and status there for the host to check.
out="$1"
. "$out/env.sh"
. "$UPDATER_SOURCE_DIR/tests/kernel/guest-lib.sh"

milestone () { echo "guest at $(cut -d' ' -f1 /proc/uptime) s: $*"; }

# restart_gadget <name> [options...]: a fresh device program on interface 0 with the flash
# file flash-<name>.bin and the log gadget-<name>.log.
restart_gadget ()
{
    local name="$1"
    shift
    gadget_stop
    gadget_start 0 "$out/gadget-$name.log" "$out/flash-$name.bin" --version "$device_version" "$@"
    gadget_plugged || return 0
    gadget_ready "$out/gadget-$name.log"
}

milestone "udevd"
udev_start || { echo "udevd did not start"; exit 10; }
gadget_create 9527 c157 VYN "$device_product" SN-0001 || exit 11

# flash --wait, started before the device is plugged in: it has to hear of the device
# through the udev monitor and then write it.
milestone "flash --wait"
( run_case flash-wait 150 "$VYN_DFU" flash "$image" --wait=120 --yes --json ) &
waiter=$!
wait_until 60 grep -q '"event": *"waiting"' "$out/flash-wait.out" || echo "flash --wait never said it waits"
restart_gadget wait
gadget_plug || exit 12
gadget_ready "$out/gadget-wait.log" || exit 13
wait_until 30 hidraw_ready || { echo "no hidraw node for the gadget"; exit 14; }
wait "$waiter"
udevadm settle --timeout=30
gadget_hidraw > "$out/hidraw-node"
node="$(cat "$out/hidraw-node")"

milestone "list, info, udev"
run_case list 60 "$VYN_DFU" list
run_case list-json 60 "$VYN_DFU" list --json
# The USB port vyn-dfu names, and what sysfs says of the device on that port.
port="$(jq -r '.devices[0].port' "$out/list-json.out")"
echo "$port" > "$out/port"
cat "/sys/bus/usb/devices/$port/idVendor" "/sys/bus/usb/devices/$port/idProduct" > "$out/port-ids" 2>&1
run_case info 60 "$VYN_DFU" info "$image" --lang en
run_case info-json 60 "$VYN_DFU" info "$image" --json
run_case udev-info 30 udevadm info "$node"
run_case probe-c 30 "$HIDAPI_PROBE" 9527 c157

milestone "flash"
restart_gadget flash || exit 15
run_case flash 150 "$VYN_DFU" flash "$image" --yes

# --check goes up to the write over the real node, and writes nothing.
restart_gadget check || exit 28
run_case check 60 "$VYN_DFU" flash "$image" --check

# The selectors that stay true across re-plugging: the serial number and the USB port.
restart_gadget serial || exit 29
run_case serial 150 "$VYN_DFU" flash "$image" --yes --serial SN-0001
restart_gadget port || exit 30
run_case port 150 "$VYN_DFU" flash "$image" --yes --port "$port"
restart_gadget other-port || exit 31
run_case other-port 60 "$VYN_DFU" flash "$image" --yes --port 9-9.9

# The file ends 200 bytes before its payload does: refused, unless --force, which sends the
# last block with zeros in place of the missing bytes.
restart_gadget short-refused || exit 18
run_case flash-short-refused 60 "$VYN_DFU" flash "$image_short" --yes
restart_gadget short || exit 18
run_case flash-short 150 "$VYN_DFU" flash "$image_short" --yes --force

# The device already runs the image's version: nothing is written without --force.
gadget_stop
gadget_start 0 "$out/gadget-same-version.log" "$out/flash-same-version.bin" --version "$image_version"
gadget_ready "$out/gadget-same-version.log" || exit 23
run_case same-version 150 "$VYN_DFU" flash "$image" --yes
gadget_stop
gadget_start 0 "$out/gadget-same-version-force.log" "$out/flash-same-version-force.bin" --version "$image_version"
gadget_ready "$out/gadget-same-version-force.log" || exit 24
run_case same-version-force 150 "$VYN_DFU" flash "$image" --yes --force

# A user whom nobody gave the node: as on a machine without the udev rule's logind grant.
milestone "flash without permission"
restart_gadget permission || exit 16
run_case permission 60 setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    "$VYN_DFU" flash "$image" --yes

# The cable pulled in the middle: the device unplugs itself after 3 blocks.
milestone "unplugged while writing"
restart_gadget unplug --unbind-after-blocks 3 || exit 17
run_case unplug 150 "$VYN_DFU" flash "$image" --yes --json
gadget_stop

# A device that hangs after 2 blocks: it reads no more reports, so each write waits until the
# kernel's USB timeout ends it with an error, and the transfer fails after its attempts. The
# gadget is plugged in afresh (the last case unplugged it) and unplugged afterwards, so no
# report it left unread reaches a later case.
milestone "device stops taking reports"
restart_gadget stall --stall-after-blocks 2
gadget_plug || exit 25
gadget_ready "$out/gadget-stall.log" || exit 26
wait_until 30 hidraw_ready || exit 27
udevadm settle --timeout=30
started=$(date +%s)
run_case stall 250 "$VYN_DFU" flash "$image" --yes --json
echo $(( $(date +%s) - started )) > "$out/stall.seconds"
gadget_stop
gadget_unplug

# Two HID interfaces of one device that both match: flash refuses to choose, and --device
# picks one. Each interface has its own device program and flash file.
milestone "two matching interfaces"
gadget_add_interface 1 || exit 19
for interface in 0 1; do
    gadget_start $interface "$out/gadget-interface$interface.log" "$out/flash-interface$interface.bin" \
        --version "$device_version"
done
gadget_plug || exit 20
for interface in 0 1; do
    gadget_ready "$out/gadget-interface$interface.log" || exit 21
    wait_until 30 hidraw_ready $interface || exit 22
done
udevadm settle --timeout=30
gadget_hidraw 0 > "$out/hidraw-node-interface0"
gadget_hidraw 1 > "$out/hidraw-node-interface1"
run_case several 60 "$VYN_DFU" flash "$image" --yes
run_case chosen 150 "$VYN_DFU" flash "$image" --yes --device "$(gadget_hidraw 1)"
gadget_stop

milestone "done"
exit 0
