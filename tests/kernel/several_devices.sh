#!/usr/bin/env bash
# Several real USB devices at once: in a QEMU guest running Debian's kernel, dummy_hcd gives
# four UDCs, each with a host controller and root port of its own, and four configfs HID
# gadgets bound to them are four USB devices to the guest's USB host side. vyn-dfu writes
# all four at once, one unplugged mid-way fails alone, and as a station it writes gadgets as
# they are plugged in, again after one is plugged in again. One boot runs every case
# (several_devices_cases.sh); this script then checks what the cases left.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/kernel-lib.sh"

kernel_require_environment VYN_DFU VYN_HID_GADGET MAKE_FIRMWARE_IMAGE UPDATER_SOURCE_DIR UPDATER_APP
kernel_prepare_run several_devices
guest_dummy_hcd_count=4

device_version="1.0.7"
image_version="1.2.0"
blocks=24
image="$out/image.bin"
payload="$out/payload.bin"
"$MAKE_FIRMWARE_IMAGE" "$image" vendorId=9527 productId=c157 manufacturer=VYN product="VYN DFU" \
    version="$image_version" payloadBytes=$(( blocks * 540 )) payloadOut="$payload" || kernel_fail "cannot make the image"

cat > "$out/env.sh" <<ENV
UPDATER_SOURCE_DIR='$UPDATER_SOURCE_DIR'
VYN_DFU='$VYN_DFU'
VYN_HID_GADGET='$VYN_HID_GADGET'
UPDATER_APP='$UPDATER_APP'
image='$image'
device_version='$device_version'
ENV

kernel_run_cases "$here/several_devices_cases.sh" 900

#------------------------------------------------------------------------------
# serials_of <case> <event>: the serials of that case's JSON events of that name, sorted,
# joined by commas.
serials_of () { jq -rs "[.[] | select(.event == \"$2\") | .serial] | sort | join(\",\")" "$out/$1.out"; }

check "list shows the four gadgets" [ "$(grep -c '9527:c157' "$out/list.out")" = 4 ]

# One device alone, then all four at once.
check "one device: status 0" [ "$(status_of one)" = 0 ]
check "one device: its flash is the payload" same_bytes "$out/flash-one-1.bin" "$payload"
check "one device: no other gadget was written" [ "$(( $(blocks_received one-2) + $(blocks_received one-3) + $(blocks_received one-4) ))" = 0 ]
check "--all: status 0" [ "$(status_of all)" = 0 ]
for k in 1 2 3 4; do
    check "--all: gadget $k's flash is the payload, byte for byte" same_bytes "$out/flash-all-$k.bin" "$payload"
done
check "--all: four finish events, each with its serial" \
    [ "$(serials_of all finish)" = "SN-0001,SN-0002,SN-0003,SN-0004" ]
check "--all: the summary has four rows, all updated" \
    [ "$(jq -s '[.[] | select(.event == "summary") | .devices[] | select(.outcome == "updated")] | length' "$out/all.out")" = 4 ]
# Written at the same time, not one after another: each gadget noted when its first and its
# last firmware report arrived (the guest's monotonic clock), and every gadget's first
# report came before every other gadget's last. One after another, the intervals could not
# overlap; at once, they do however slow the machine is. The wall times are information.
echo "one device: $(cat "$out/one.seconds") s; four at once: $(cat "$out/all.seconds") s"
report_intervals () { local k; for k in 1 2 3 4; do sed -n 's/^reports //p' "$out/gadget-all-$k.log"; done; }
# intervals_overlap: true when the latest first report came before the earliest last one.
intervals_overlap ()
{
    report_intervals | awk 'NR == 1 || $1 > first { first = $1 } NR == 1 || $2 < last { last = $2 }
                            END { exit ! (NR > 0 && first < last) }'
}
report_intervals | sed 's/^/a gadget'"'"'s first and last report at: /'
check "--all: every gadget noted its first and last report" [ "$(report_intervals | wc -l)" = 4 ]
check "--all: the four were written at the same time (every first report before every last one)" intervals_overlap

# The second unplugged itself after 3 blocks.
check "unplugged: the second gadget unplugged itself" grep -q '^unbound' "$out/gadget-unplug-2.log"
check "unplugged: status 1" [ "$(status_of unplug)" = 1 ]
check "unplugged: one fail event, for SN-0002" \
    [ "$(serials_of unplug fail)" = "SN-0002" ]
for k in 1 3 4; do
    check "unplugged: gadget $k was written whole beside it" same_bytes "$out/flash-unplug-$k.bin" "$payload"
done
check "unplugged: the other three are reported as finished" \
    [ "$(serials_of unplug finish)" = "SN-0001,SN-0003,SN-0004" ]

# The station.
check "station: gadgets 1, 2 and 3 written once each, 1 again after it was plugged in again" \
    [ "$(serials_of station finish)" = "SN-0001,SN-0001,SN-0002,SN-0003" ]
for name in station-1 station-2 station-3 station-again-1; do
    check "station: $name's flash is the payload" same_bytes "$out/flash-$name.bin" "$payload"
done
check "station: each gadget got the image once per plug" \
    [ "$(blocks_received station-1):$(blocks_received station-again-1):$(blocks_received station-2)" = "$blocks:$blocks:$blocks" ]
check "station: Ctrl+C ended it with status 0 and a summary of four updates" \
    bash -c "[ '$(status_of station)' = 0 ] && [ \"\$(jq -s '[.[] | select(.event == \"summary\") | .updated] | .[0]' '$out/station.out')\" = 4 ]"

# The window in the guest.
ocr_status ()
{
    convert "$out/window-ready.png" -trim +repage -crop 360x70+0+0 +repage -colorspace Gray -resize 400% "$work/status.png" \
        && tesseract "$work/status.png" stdout -l eng --psm 6 2>/dev/null | tr -s ' \n' '  '
}
check "the window's case ran through" [ "$(cat "$out/window-case.status" 2>/dev/null)" = 0 ]
status_line="$(ocr_status)"
echo "the window's status line reads: $status_line"
check "the window shows the four gadgets with their version" bash -c "grep -q '1\.0\.7' <<< '$status_line' && grep -q '4 devices' <<< '$status_line'"
check "Start Update pressed through xdotool ends in the success alert" [ "$(cat "$out/window-alert" 2>/dev/null)" = shown ]
for k in 1 2 3 4; do
    check "the window wrote gadget $k's flash byte for byte" same_bytes "$out/flash-window-$k.bin" "$payload"
done
check "the window hit no JUCE assertion and leaked nothing" bash -c "! grep -qE 'JUCE Assertion|Leaked objects' '$out/window.log'"

check "no vyn-dfu run hit a JUCE assertion or leaked an object" \
    bash -c "! grep -lE 'JUCE Assertion|Leaked objects' '$out'/*.err"
check "every gadget saw every report in order, with its command and reserved bytes right" \
    bash -c "! grep -l '^fault' '$out'/gadget-*.log"

checks_result
