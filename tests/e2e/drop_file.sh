#!/usr/bin/env bash
# A firmware file dropped on the window from a file manager (XDND, a file URI with an
# escaped blank) is loaded as if chosen: the device is found and Start Update offered.
source "$(dirname "$0")/e2e-lib.sh"

mkdir -p "$HOME/my firmware"
"$MAKE_FIRMWARE_IMAGE" "$HOME/my firmware/dropped.bin" payloadBytes=5400 || fail "cannot make the firmware image"
export VYN_SIMULATED_DEVICE="manufacturer=VYN;product=VYN DFU;version=1.0.3"

start_simulated_listed

result="$("$XWINDOW_HELPER" drop "$wid" $(( CX + 120 )) $(( CY + 120 )) "file://${HOME// /%20}/my%20firmware/dropped.bin")" \
    || fail "the drop did not complete: $result"
read -r x y w h <<<"$(step_area)"
wait_text dropped 20 "$x" "$y" "$w" "$h" eng 'Device found' || fail "the dropped file was not loaded"
ocr "$ART/dropped.png" "$CX" "$(( CY + 32 ))" "$CW" 120 | grep -q "VYN DFU" || fail "the info box does not describe the dropped file"

click "$(close_button_x)" "$(close_button_y)"
wait_exit "$APP_PID" 15 || fail "the program did not end"
log "ok"
