#!/usr/bin/env bash
# A device the user may not open (what hidraw gives without the udev rule): it is listed,
# its version stays empty, and Start Update ends at once with the failure alert, which says
# that this user may not open the device and names the fix; nothing is written to it.
source "$(dirname "$0")/e2e-lib.sh"

"$MAKE_FIRMWARE_IMAGE" "$HOME/demo-firmware.bin" payloadBytes=5400 || fail "cannot make the firmware image"
export VYN_SIMULATED_DEVICE="manufacturer=VYN;product=VYN DFU;version=1.0.3;openFails=yes;flashDump=$WORK/flash.bin"

open_simulated_with_file "$HOME/demo-firmware.bin"
read -r x y w h <<<"$(status_area)"
wait_text status 30 "$x" "$y" "$w" "$h" eng 'VYN DFU - *-? *Connected' || fail "unexpected status line"
text="$(ocr "$ART/status.png" "$x" "$y" "$w" "$h")"
echo "$text" | grep -q "1\.0\.3" && fail "a version was read from a device that cannot be opened"

click $(start_update_xy)
# The alert names the cause and its fix, not the cable.
dismiss_alert "Upgrade failure!" failure-alert "may not open the device.*vyn-device-updater package.*rules"
read -r x y w h <<<"$(step_area)"
wait_text failed 30 "$x" "$y" "$w" "$h" eng 'Update failed' || fail "no failure step"

click "$(close_button_x)" "$(close_button_y)"
wait_exit "$APP_PID" 15 || fail "the program did not end"
# A crash would leave no flash dump either: only a normal end makes the empty dump count.
[ "$EXIT_CODE" -eq 0 ] || fail "the program ended with status $EXIT_CODE"
[ ! -s "$WORK/flash.bin" ] || fail "something was written to the device"
log "ok"
