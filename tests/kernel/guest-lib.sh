# Helpers for scripts that run inside the kernel-test guest (as root, chrooted into the
# host's root, /bin/sh). Sourced; every wait is bounded.

gadget=/sys/kernel/config/usb_gadget/vyn

# wait_until <seconds> <command...>: polls the command every 0.1 s until it succeeds.
wait_until ()
{
    local limit=$(( $1 * 10 )) tries=0
    shift
    until "$@"; do
        tries=$(( tries + 1 ))
        [ $tries -lt $limit ] || return 1
        sleep 0.1
    done
}

# gadget_create <vid> <pid> <manufacturer> <product> <serial>: a USB device with one HID
# interface, vendor usage page, 64-byte input and output reports without report IDs, as the
# VYN devices in firmware-update mode have. Not yet plugged in.
gadget_create ()
{
    mkdir -p $gadget || return 1
    echo "0x$1" > $gadget/idVendor
    echo "0x$2" > $gadget/idProduct
    echo 0x0100 > $gadget/bcdDevice
    mkdir -p $gadget/strings/0x409
    printf '%s' "$3" > $gadget/strings/0x409/manufacturer
    printf '%s' "$4" > $gadget/strings/0x409/product
    printf '%s' "$5" > $gadget/strings/0x409/serialnumber

    mkdir -p $gadget/functions/hid.usb0
    echo 0 > $gadget/functions/hid.usb0/protocol
    echo 0 > $gadget/functions/hid.usb0/subclass
    echo 64 > $gadget/functions/hid.usb0/report_length
    # Usage page 0xFF00, usage 1, collection: 64 bytes in, 64 bytes out.
    printf '\006\000\377\011\001\241\001\025\000\046\377\000\165\010\225\100\011\001\201\002\011\001\221\002\300' \
        > $gadget/functions/hid.usb0/report_desc

    mkdir -p $gadget/configs/c.1/strings/0x409
    echo "firmware update" > $gadget/configs/c.1/strings/0x409/configuration
    ln -s $gadget/functions/hid.usb0 $gadget/configs/c.1/
}

gadget_plug ()   { echo dummy_udc.0 > $gadget/UDC; }
gadget_unplug () { echo "" > $gadget/UDC; }

# gadget_remove: unplugs and takes the gadget apart again, so another can be made.
gadget_remove ()
{
    [ -d $gadget ] || return 0
    [ -z "$(cat $gadget/UDC)" ] || gadget_unplug
    rm -f $gadget/configs/c.1/hid.usb0
    rmdir $gadget/configs/c.1/strings/0x409 $gadget/configs/c.1 \
          $gadget/functions/hid.usb0 $gadget/strings/0x409 $gadget
}

# gadget_hidraw: the /dev/hidrawN of the gadget as the guest's USB host side sees it.
gadget_hidraw ()
{
    local node
    for node in /sys/class/hidraw/hidraw*; do
        case "$(readlink -f "$node/device")" in
            */dummy_hcd.0/usb*/*) echo "/dev/${node##*/}"; return 0 ;;
        esac
    done
    return 1
}

hidraw_ready () { local n; n="$(gadget_hidraw)" && [ -c "$n" ]; }

# gadget_start <log> <flash> [options...]: runs the device side in the background; it
# answers as soon as /dev/hidg0 appears, which is when the gadget is plugged in. Its events
# go to <log>. Sets gadget_pid and gadget_log.
gadget_start ()
{
    gadget_log="$1"
    local flash="$2"
    shift 2
    "$VYN_HID_GADGET" --device /dev/hidg0 --flash "$flash" --udc $gadget/UDC "$@" > "$gadget_log" 2>&1 &
    gadget_pid=$!
}

# gadget_ready: waits until the device side has its node open.
gadget_ready () { wait_until 30 grep -q '^ready' "$gadget_log"; }

gadget_stop ()
{
    [ -n "${gadget_pid:-}" ] || return 0
    kill "$gadget_pid" 2>/dev/null
    wait "$gadget_pid" 2>/dev/null
    gadget_pid=
}

# udev_start: the host's udevd, with the host's rules and the updater's rule. Devices that
# were there before are not replayed: the cases only look at the gadget, which comes later.
udev_start ()
{
    cp "$UPDATER_SOURCE_DIR/packaging/70-vyn-updater.rules" /etc/udev/rules.d/
    /lib/systemd/systemd-udevd --daemon || return 1
    wait_until 30 test -S /run/udev/control
}

# run_case <name> <seconds> <command...>: runs one command of a case with a time bound;
# its output, errors and status go to <name>.out, <name>.err and <name>.status in $out.
run_case ()
{
    local name="$1" seconds="$2"
    shift 2
    echo "case $name: $*"
    timeout -k 5 "$seconds" "$@" > "$out/$name.out" 2> "$out/$name.err" < /dev/null
    echo $? > "$out/$name.status"
}

# udevadm, like the rest of systemd, refuses some requests in a chroot unless told otherwise.
export SYSTEMD_IGNORE_CHROOT=1
