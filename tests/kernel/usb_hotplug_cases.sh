# The steps of usb_hotplug.sh, run inside the guest (as root, chrooted into the host's root).
# $1 is the output folder; env.sh there names the probe and the IDs. The probe watches the
# hot-plug manager while the gadget is plugged and unplugged with one set of IDs after
# another; each step starts with a mark in the probe's output, so the host can tell which
# events belong to it. A wait that runs out is noted in "missed" and the steps go on.
out="$1"
. "$out/env.sh"
. "$UPDATER_SOURCE_DIR/tests/kernel/guest-lib.sh"

events="$out/probe.out"
phase=start

milestone () { echo "guest at $(cut -d' ' -f1 /proc/uptime) s: $*"; }
missed () { echo "$phase: $*" >> "$out/missed"; }

# printed <line>: the probe printed that line since the current phase's mark.
printed () { sed -n "/^mark $phase\$/,\$p" "$events" | grep -qxF "$1"; }
expect () { wait_until 30 printed "$1" || missed "no \"$1\""; }

# mark <phase>: the probe echoes the phase's name after every event it has printed so far.
mark ()
{
    phase="$1"
    milestone "$phase"
    echo "$phase" >&3
    wait_until 30 grep -qxF "mark $phase" "$events" || missed "the mark was not echoed"
}

# plug_cycle <vid:pid> <thread...>: plugs the gadget in with these IDs and unplugs it again,
# each time waiting for the event on each of the threads named.
plug_cycle ()
{
    local thread
    gadget_ids "${1%:*}" "${1#*:}" || { missed "cannot set the IDs $1"; return; }
    shift
    gadget_plug || { missed "cannot plug in"; return; }
    for thread in "$@"; do expect "event 1 thread $thread"; done
    gadget_unplug || { missed "cannot unplug"; return; }
    for thread in "$@"; do expect "event 2 thread $thread"; done
}

milestone "udevd"
udev_start || { echo "udevd did not start"; exit 10; }

# Plugged in before the probe starts: libusb must not report it as arriving.
gadget_create "${filtered%:*}" "${filtered#*:}" VYN "VYN DFU" SN-0001 || exit 11
gadget_plug || exit 12
wait_until 30 hidraw_ready || { echo "no hidraw node for the gadget"; exit 13; }
udevadm settle --timeout=30

milestone "probe"
fifo="$TMPDIR/probe-input"
mkfifo "$fifo" || exit 14
"$USB_HOTPLUG_PROBE" "$filtered" "$absent_filter" < "$fifo" > "$events" 2> "$out/probe.err" &
probe=$!
exec 3> "$fifo"

if wait_until 60 grep -qx ready "$events"; then
    # The device that was there first goes: both paths report its removal.
    mark preplugged
    gadget_unplug || exit 15
    expect "event 2 thread message"
    expect "event 2 thread libusb"

    # Devices that match no filter: only the udev path reports them.
    for id in $foreign; do
        mark "foreign-$id"
        plug_cycle "$id" message
    done

    # Last, the filtered device again: as libusb reports its events in order, anything it
    # had to say about the foreign devices is printed before this arrival.
    mark filtered
    plug_cycle "$filtered" message libusb
else
    missed "the probe never said ready"
fi

# The end of its input ends the probe.
milestone "end"
exec 3>&-
if ! wait_until 30 grep -qx end "$events"; then
    missed "the probe did not end when its input closed"
    kill -TERM $probe 2>/dev/null
fi
wait $probe
echo $? > "$out/probe.status"
exit 0
