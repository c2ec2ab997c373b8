# The cases of real_usb_device.sh, run inside the guest (as root, chrooted into the host's
# root). $1 is the output folder; env.sh there names the programs and images. Every case
# leaves its output, errors and status in that folder for the host to check.
out="$1"
. "$out/env.sh"
. "$UPDATER_SOURCE_DIR/tests/kernel/guest-lib.sh"

milestone () { echo "guest at $(cut -d' ' -f1 /proc/uptime) s: $*"; }

milestone "udevd"
udev_start || { echo "udevd did not start"; exit 10; }

milestone "gadget"
gadget_create 9527 c157 VYN "$device_product" SN-0001 || exit 11
gadget_plug || exit 12
gadget_start "$out/gadget-probe.log" "$out/flash-probe.bin" --version "$device_version" || exit 13
wait_until 30 hidraw_ready || { echo "no hidraw node for the gadget"; exit 14; }
udevadm settle --timeout=30
gadget_hidraw > "$out/hidraw-node"

milestone "hidapi and udev"
run_case probe-c 30 "$HIDAPI_PROBE" 9527 c157
run_case probe-utf8 30 "$HIDAPI_PROBE" --utf8 9527 c157
run_case udev-info 30 udevadm info "$(gadget_hidraw)"
gadget_stop

milestone "done"
exit 0
