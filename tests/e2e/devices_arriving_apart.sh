#!/usr/bin/env bash
# Four devices plugged in one after another (plugEveryMs), Start Update clicked as soon as the
# first is shown: those shown then are written, and the window does not then claim success
# beside the others. Each that comes after the update brings step 3 back, Start Update writes them, and
# the step says how many of how many were updated. Every device ends holding the payload.
source "$(dirname "$0")/e2e-lib.sh"

"$MAKE_FIRMWARE_IMAGE" "$HOME/firmware.bin" payloadBytes=108000 payloadOut="$WORK/payload.bin" \
    || fail "cannot make the firmware image"

export VYN_SIMULATED_DEVICE="serial=SN-A;version=1.0.3;count=4;appearAfterMs=2000;plugEveryMs=3000;writeDelayUs=2000;flashDump=$WORK/flash"

start_simulated_window "$HOME/firmware.bin"
info_area() { echo "$CX $(( CY + 32 )) $(( CW - 80 )) 90"; }

read -r x y w h <<<"$(step_area)"
wait_text first-device 30 "$x" "$y" "$w" "$h" eng 'Device found' || fail "the first device was not offered"
click $(start_update_xy)
dismiss_alert "Upgrade finished!" first-success "restart the upgraded device"

# The others came during the update or after it: step 3 offers them, with the first done.
wait_text others-offered 40 "$x" "$y" "$w" "$h" eng 'Device found' || fail "the devices that came later are not offered"
wait_text others-listed 40 $(info_area) eng 'SN-A-3 - 1\.0\.3 - waiting' || fail "the fourth device is not listed as waiting"
lines="$(ocr "$ART/others-listed.png" $(info_area))"
grep -q -- 'SN-A - 1\.0\.3 - done' <<<"$lines" || fail "the first device's line does not say done: $lines"
cp "$ART/others-listed.png" "$E2E_ARTEFACT_DIR/devices-arriving-apart.png"

click $(start_update_xy)
dismiss_alert "Upgrade finished!" second-success "restart the upgraded device"
# How many each update took depends on when the devices came; the step counts them.
wait_text all-written 30 "$x" "$y" "$w" "$h" eng '[0-9] of [0-9] devices updated|Device successfully updated' \
    || fail "the step does not say the devices were updated"

end_simulated_and_compare_flash "$WORK/payload.bin" "$WORK/flash" "$WORK/flash-1" "$WORK/flash-2" "$WORK/flash-3"
log "ok"
