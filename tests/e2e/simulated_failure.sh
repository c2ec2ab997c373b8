#!/usr/bin/env bash
# A simulated device that stops taking reports part-way: the failure alert, the failure
# step and a full red bar follow; after that a window manager's close request
# (WM_DELETE_WINDOW) ends the program.
source "$(dirname "$0")/e2e-lib.sh"

"$MAKE_FIRMWARE_IMAGE" "$HOME/demo-firmware.bin" payloadBytes=54000 || fail "cannot make the firmware image"
export VYN_SIMULATED_DEVICE="manufacturer=VYN;product=VYN DFU;writeDelayUs=2000;failAtWrite=300"

open_simulated_with_file "$HOME/demo-firmware.bin"

click $(start_update_xy)
dismiss_alert "Upgrade failure!" failure-alert "USB cable connection"

read -r x y w h <<<"$(step_area)"
wait_text failed 30 "$x" "$y" "$w" "$h" eng 'Update failed' || fail "no failure step"
file="$(shot failed)"
row=$(progress_row)
[ "$(pixel "$file" $(( CX + 5 )) "$row")" = "FC5252" ] || fail "the bar is not red at its left end"
[ "$(pixel "$file" $(( CX + CW - 5 )) "$row")" = "FC5252" ] || fail "the bar is not red at its right end"

"$XWINDOW_HELPER" close "$wid" || fail "could not send WM_DELETE_WINDOW"
wait_exit "$APP_PID" 15 || fail "WM_DELETE_WINDOW did not end the program after the failed update"
[ "$EXIT_CODE" -eq 0 ] || fail "the program ended with status $EXIT_CODE"
log "ok"
