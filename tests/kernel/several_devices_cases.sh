# The cases of several_devices.sh, run inside the guest (as root, chrooted into the host's
# root): four configfs gadgets, each on a UDC and root port of its own (dummy_hcd num=4), are
# four real USB HID devices. $1 is the output folder; env.sh there names the programs and the
# image. Every case leaves its output, errors and status there for the host to check.
out="$1"
. "$out/env.sh"
. "$UPDATER_SOURCE_DIR/tests/kernel/guest-lib.sh"

milestone () { echo "guest at $(cut -d' ' -f1 /proc/uptime) s: $*"; }
uptime_now () { cut -d' ' -f1 /proc/uptime; }

devices="1 2 3 4"
gadget_dir () { echo "/sys/kernel/config/usb_gadget/vyn$1"; }

# create_device <k>: gadget k, serial SN-000k, on dummy_udc.<k-1>; its device side is
# /dev/hidg<k-1>, as the gadgets' functions are made in order.
create_device ()
{
    local saved="$gadget" result
    gadget="$(gadget_dir "$1")"
    gadget_create 9527 c157 VYN "VYN DFU" "SN-000$1"
    result=$?
    gadget="$saved"
    return $result
}

plug_device ()    { echo "dummy_udc.$(( $1 - 1 ))" > "$(gadget_dir "$1")/UDC"; }
unplug_device ()  { echo "" > "$(gadget_dir "$1")/UDC"; }
device_plugged () { [ -n "$(cat "$(gadget_dir "$1")/UDC")" ]; }

# device_hidraw <k>: the /dev/hidrawN of gadget k as the host side sees it.
device_hidraw ()
{
    local node
    for node in /sys/class/hidraw/hidraw*; do
        case "$(readlink -f "$node/device")" in
            */dummy_hcd.$(( $1 - 1 ))/usb*/*:1.0/*) echo "/dev/${node##*/}"; return 0 ;;
        esac
    done
    return 1
}

device_ready () { local n; n="$(device_hidraw "$1")" && [ -c "$n" ]; }
device_gone () { ! device_hidraw "$1" > /dev/null; }

# start_device <k> <name> [options...]: the device side of gadget k (ending the one it had),
# writing its flash to flash-<name>-<k>.bin and its events to gadget-<name>-<k>.log.
start_device ()
{
    local k="$1" name="$2"
    shift 2
    stop_device "$k"
    "$VYN_HID_GADGET" --device "/dev/hidg$(( k - 1 ))" --flash "$out/flash-$name-$k.bin" \
        --udc "$(gadget_dir "$k")/UDC" --version "$device_version" "$@" > "$out/gadget-$name-$k.log" 2>&1 &
    eval "device_pid_$k=$!"
}

stop_device ()
{
    local pid
    eval "pid=\${device_pid_$1:-}"
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    eval "device_pid_$1="
}

stop_devices ()
{
    local k
    for k in $devices; do stop_device "$k"; done
}

# restart_devices <name> [<k> <options>]: fresh device sides for all four (the one named
# gets the options), each plugged in and answering.
restart_devices ()
{
    local name="$1" special="${2:-0}" options="${3:-}" k
    stop_devices
    for k in $devices; do
        if [ "$k" = "$special" ]; then
            start_device "$k" "$name" $options
        else
            start_device "$k" "$name"
        fi
        device_plugged "$k" || plug_device "$k" || return 1
    done
    for k in $devices; do
        wait_until 60 grep -q '^ready' "$out/gadget-$name-$k.log" || return 1
        wait_until 60 device_ready "$k" || return 1
    done
    udevadm settle --timeout=30
}

# timed_case <name> <seconds> <command...>: run_case, with its duration in <name>.seconds.
timed_case ()
{
    local name="$1" started
    started="$(uptime_now)"
    run_case "$@"
    echo "$started $(uptime_now)" | awk '{ printf "%.2f\n", $2 - $1 }' > "$out/$name.seconds"
}

milestone "udevd"
udev_start || { echo "udevd did not start"; exit 10; }
for k in $devices; do create_device "$k" || exit 11; done

milestone "one device, for the time of one"
restart_devices one || exit 12
run_case list 60 "$VYN_DFU" list
timed_case one 200 "$VYN_DFU" flash "$image" --yes --serial SN-0001

milestone "all four at once"
restart_devices all || exit 13
timed_case all 200 "$VYN_DFU" flash "$image" --all --yes --json

milestone "the second unplugged after 3 blocks"
restart_devices unplug 2 "--unbind-after-blocks 3" || exit 14
run_case unplug 200 "$VYN_DFU" flash "$image" --all --yes --json

milestone "station"
stop_devices
for k in $devices; do device_plugged "$k" && unplug_device "$k"; done
for k in $devices; do wait_until 30 device_gone "$k"; done
udevadm settle --timeout=30

timeout -k 5 400 "$VYN_DFU" flash "$image" --all --repeat --yes --json \
    > "$out/station.out" 2> "$out/station.err" < /dev/null &
station=$!
wait_until 60 grep -q '"event": *"waiting"' "$out/station.out" || echo "the station never said it waits"

finishes () { grep -c "\"event\": *\"finish\".*\"serial\": *\"SN-000$1\"" "$out/station.out"; }
has_finishes () { [ "$(finishes "$1")" -ge "$2" ]; }

# Plugged one after another, each while the one before is still being written.
for k in 1 2 3; do
    start_device "$k" station
    plug_device "$k"
    wait_until 60 grep -q '^block 1$' "$out/gadget-station-$k.log" || echo "gadget $k was not written"
done
for k in 1 2 3; do wait_until 200 has_finishes "$k" 1 || echo "gadget $k did not finish"; done

# The first, unplugged and plugged in again, is written again.
milestone "station: re-plugging the first"
unplug_device 1
wait_until 30 device_gone 1
sleep 1
start_device 1 station-again
plug_device 1
wait_until 200 has_finishes 1 2 || echo "gadget 1 was not written again"

kill -INT "$station"
wait "$station"
echo $? > "$out/station.status"
stop_devices

milestone "the window"
restart_devices window || exit 15
unshare -m /bin/sh "$UPDATER_SOURCE_DIR/tests/kernel/several_devices_window.sh" "$out" > "$out/window-case.log" 2>&1
echo $? > "$out/window-case.status"
stop_devices

milestone "done"
exit 0
