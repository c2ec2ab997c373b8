#!/usr/bin/env bash
# The simulated window with several devices, through the same simulated devices as
# vyn-dfu-simulated: four devices (count=4) plugged in late (appearAfterMs), the third of
# them failing (failingDevice). Before they come the window says no device is there; then
# the info box lists four lines, one per device, each with its serial number, version and
# state; while they are written each line shows its own percent; the update ends with the
# failure alert, and each of the other devices holds exactly the image's payload.
source "$(dirname "$0")/e2e-lib.sh"

"$MAKE_FIRMWARE_IMAGE" "$HOME/firmware.bin" payloadBytes=54000 payloadOut="$WORK/payload.bin" \
    || fail "cannot make the firmware image"

hold="$WORK/hold"
export VYN_SIMULATED_DEVICE="serial=SN-A;version=1.0.3;count=4;failingDevice=2;failAtWrite=40;appearAfterMs=10000;writeDelayUs=8000;flashDump=$WORK/flash;holdWhile=$hold"

start_simulated_window "$HOME/firmware.bin"

# Not there from the start: they come as a hot-plug event, all four.
read -r x y w h <<<"$(status_area)"
wait_text before-plug 20 "$x" "$y" "$w" "$h" eng 'No device found' || fail "the devices were there before appearAfterMs"
wait_text plugged 40 "$x" "$y" "$w" "$h" eng '4 devices' || fail "the four devices are not shown"

info_area() { echo "$CX $(( CY + 32 )) $(( CW - 80 )) 90"; }
wait_text lines-waiting 30 $(info_area) eng 'SN-A-3 - 1\.0\.3 - waiting' || fail "the info box does not list the devices"
lines="$(ocr "$ART/lines-waiting.png" $(info_area))"
for label in 'SN-A -' 'SN-A-1 -' 'SN-A-2 -' 'SN-A-3 -'; do
    grep -q -- "$label 1\.0\.3 - waiting" <<<"$lines" || fail "no waiting line for $label: $lines"
done

# While they are written, each line shows its own percent: held in the middle to look.
click $(start_update_xy)
wait_bar_started || fail "the update did not start"
touch "$hold"
wait_text lines-writing 30 $(info_area) eng 'SN-A-3 - 1\.0\.3 - writing [0-9]+ %' || fail "the lines do not show the devices being written"
cp "$ART/lines-writing.png" "$E2E_ARTEFACT_DIR/several-devices-writing.png"
rm "$hold"

# The failing device's reason and the others' "done" after the update are checked in-process
# (MainContentComponentTests); here the update runs to its end and the program is ended.
for _ in $(seq 300); do [ -n "$(visible_windows "Upgrade failure!")" ] && break; sleep 0.1; done
[ -n "$(visible_windows "Upgrade failure!")" ] || fail "no failure alert after the update"
end_simulated_and_compare_flash "$WORK/payload.bin" "$WORK/flash" "$WORK/flash-1" "$WORK/flash-3"
cmp -s "$WORK/flash-2" "$WORK/payload.bin" && fail "the failing device holds the whole payload"
log "ok"
