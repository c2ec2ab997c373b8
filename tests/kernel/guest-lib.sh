# Helpers for scripts that run inside the kernel-test guest (as root, chrooted into the
# host's root, /bin/sh). Sourced; every wait is bounded.

gadget=/sys/kernel/config/usb_gadget/vyn

# wait_until <seconds> <command...>: polls the command every 0.1 s until it succeeds, for at
# most that long. The bound is on the clock: under emulation each poll may take far longer
# than its pause.
wait_until ()
{
    local uptime rest deadline
    read -r uptime rest < /proc/uptime
    deadline=$(( ${uptime%.*} + $1 ))
    shift
    until "$@"; do
        read -r uptime rest < /proc/uptime
        [ "${uptime%.*}" -lt $deadline ] || return 1
        sleep 0.1
    done
}

# gadget_create <vid> <pid> <manufacturer> <product> <serial>: a USB device with one HID
# interface (see gadget_add_interface). Not yet plugged in.
gadget_create ()
{
    mkdir -p $gadget || return 1
    gadget_ids "$1" "$2" || return 1
    echo 0x0100 > $gadget/bcdDevice
    mkdir -p $gadget/strings/0x409
    printf '%s' "$3" > $gadget/strings/0x409/manufacturer
    printf '%s' "$4" > $gadget/strings/0x409/product
    printf '%s' "$5" > $gadget/strings/0x409/serialnumber

    mkdir -p $gadget/configs/c.1/strings/0x409
    echo "firmware update" > $gadget/configs/c.1/strings/0x409/configuration
    gadget_add_interface 0
}

# gadget_add_interface <n>: HID interface n (its device side is /dev/hidg<n>) as the VYN
# devices in firmware-update mode have it: vendor usage page, 64-byte input and output
# reports without report IDs. Only while unplugged.
gadget_add_interface ()
{
    local function=$gadget/functions/hid.usb$1
    mkdir -p $function || return 1
    echo 0 > $function/protocol
    echo 0 > $function/subclass
    echo 64 > $function/report_length
    # Usage page 0xFF00, usage 1, collection: 64 bytes in, 64 bytes out.
    printf '\006\000\377\011\001\241\001\025\000\046\377\000\165\010\225\100\011\001\201\002\011\001\221\002\300' \
        > $function/report_desc
    ln -s $function $gadget/configs/c.1/
}

# gadget_ids <vid> <pid>: the IDs (hexadecimal) the gadget shows when it is next plugged in.
# Only while unplugged.
gadget_ids ()
{
    echo "0x$1" > $gadget/idVendor && echo "0x$2" > $gadget/idProduct
}

gadget_plug ()   { echo dummy_udc.0 > $gadget/UDC; }
gadget_unplug () { echo "" > $gadget/UDC; }
gadget_plugged () { [ -n "$(cat $gadget/UDC)" ]; }

# gadget_hidraw [n]: the /dev/hidrawN of the gadget's interface n (default 0) as the guest's
# USB host side sees it.
gadget_hidraw ()
{
    local node
    for node in /sys/class/hidraw/hidraw*; do
        case "$(readlink -f "$node/device")" in
            */dummy_hcd.0/usb*/*:1.${1:-0}/*) echo "/dev/${node##*/}"; return 0 ;;
        esac
    done
    return 1
}

hidraw_ready () { local n; n="$(gadget_hidraw "${1:-0}")" && [ -c "$n" ]; }

# gadget_start <n> <log> <flash> [options...]: runs the device side of interface n in the
# background; it answers as soon as /dev/hidg<n> appears, which is when the gadget is plugged
# in. Its events go to <log>.
gadget_start ()
{
    local interface="$1" log="$2" flash="$3"
    shift 3
    "$VYN_HID_GADGET" --device /dev/hidg$interface --flash "$flash" --udc $gadget/UDC "$@" > "$log" 2>&1 &
    gadget_pids="${gadget_pids:-} $!"
}

# gadget_ready <log>: waits until that device side has its node open.
gadget_ready () { wait_until 30 grep -q '^ready' "$1"; }

# gadget_stop: ends every device side that gadget_start started.
gadget_stop ()
{
    local pid
    for pid in ${gadget_pids:-}; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    gadget_pids=
}

# udev_start: the host's udevd, with the host's rules and the updater's rule. Devices that
# were there before are not replayed: the cases only look at the gadget, which comes later.
udev_start ()
{
    cp "$UPDATER_SOURCE_DIR/packaging/70-vyn-updater.rules" /etc/udev/rules.d/ || return 1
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
