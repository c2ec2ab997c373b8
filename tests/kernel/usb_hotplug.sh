#!/usr/bin/env bash
# The hot-plug manager's two event paths on a real USB bus: in a QEMU guest running Debian's
# kernel, a configfs USB HID gadget on dummy_hcd is plugged in and out while usb_hotplug_probe
# prints each event of the manager with the thread it came on (usb_hotplug_cases.sh). libusb
# must report arrival and removal of the filtered device, on its own thread and only for the
# filtered IDs, and never a device that was there before it started; udev must report the
# hidraw node of every device coming and going, on the message thread, and a new node only
# once udev has run its rules for it.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/kernel-lib.sh"

kernel_require_environment USB_HOTPLUG_PROBE UPDATER_SOURCE_DIR
kernel_prepare_run usb_hotplug

# The probe's filters: the gadget's IDs and a pair that is never plugged in. The foreign
# devices share a vendor or a product with a filter but match none.
filtered="9527:c157"
absent_filter="0483:5550"
foreign="9527:c158 0483:c157"

cat > "$out/env.sh" <<ENV
UPDATER_SOURCE_DIR='$UPDATER_SOURCE_DIR'
USB_HOTPLUG_PROBE='$USB_HOTPLUG_PROBE'
filtered='$filtered'
absent_filter='$absent_filter'
foreign='$foreign'
ENV

kernel_run_cases "$here/usb_hotplug_cases.sh" 240

#------------------------------------------------------------------------------
events="$out/probe.out"

# codes <phase> <thread>: the event codes the probe printed for that thread between the
# phase's mark and the next one, in order, separated by spaces.
codes ()
{
    awk -v mark="mark $1" -v thread="$2" '
        $0 == mark                  { inside = 1; next }
        /^mark / || $0 == "end"     { inside = 0 }
        inside && $1 == "event" && $4 == thread { printf "%s%s", separator, $2; separator = " " }' "$events"
}

# check_codes <what> <phase> <thread> <expected>
check_codes ()
{
    local got
    got="$(codes "$2" "$3")"
    check "$1 (got \"$got\")" [ "$got" = "$4" ]
}

check "the probe ran with both event sources" grep -qx "sources libusb-hotplug=yes udev-monitor=yes" "$events"
check "every wait of the guest's steps was met" bash -c "! grep . '$out/missed' 2>/dev/null"
[ -s "$out/missed" ] && sed 's/^/  missed: /' "$out/missed"

# No LIBUSB_HOTPLUG_ENUMERATE: the device plugged in before the start is not an arrival.
check "no event before the first step (the device already plugged in was not reported)" \
    bash -c "sed '/^mark /,\$d' '$events' | grep -vxE 'sources .*|ready' | { ! grep .; }"
check_codes "the device there from the start: libusb reported only its removal" preplugged libusb "2"
check_codes "the device there from the start: udev reported its removal on the message thread" preplugged message "2"

for id in $foreign; do
    check_codes "$id, no filter's IDs: libusb reported nothing" "foreign-$id" libusb ""
    check_codes "$id, no filter's IDs: udev reported arrival, then removal, on the message thread" "foreign-$id" message "1 2"
done

check_codes "$filtered: libusb reported one arrival, then one removal, on its thread" filtered libusb "1 2"
check_codes "$filtered: udev reported arrival, then removal, on the message thread" filtered message "1 2"

# The "udev" source reports a node only once udev has run its rules for it, so the updater
# can open it at once; the kernel's own uevents come before that.
arrivals="$(grep -cx "event 1 thread message" "$events")"
processed="$(grep -cE '^hidraw-processed-by-udev ([1-9][0-9]*)/\1$' "$events")"
every_arrival_processed () { [ "$arrivals" -ge 1 ] && [ "$processed" = "$arrivals" ]; }
check "at each of the $arrivals arrivals udev reported, udev had processed every hidraw node (got: $(grep '^hidraw-processed' "$events" | cut -d' ' -f2 | tr '\n' ' '))" \
    every_arrival_processed

check "every event came on the message thread or the libusb thread" \
    bash -c "! grep '^event ' '$events' | grep -vE ' thread (message|libusb)\$'"
check "the probe's last line is \"end\"" [ "$(tail -n 1 "$events")" = end ]
check "the probe ended with status 0" [ "$(cat "$out/probe.status" 2>/dev/null)" = 0 ]
check "the probe hit no JUCE assertion and leaked no object" bash -c "! grep -E 'JUCE Assertion|Leaked objects' '$out/probe.err'"

if [ $failed -ne 0 ]; then
    echo "--- the probe's output:"; cat "$events"
    echo "--- its errors:"; cat "$out/probe.err"
fi
checks_result
