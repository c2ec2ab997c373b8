#!/usr/bin/env bash
# The simulated-device program: a firmware file is chosen through the real file dialog,
# the update is started and shows its progress; while flash is written neither the close
# button nor a window manager's close request (WM_DELETE_WINDOW) closes the window, and each
# says why in an alert, one at a time, which the update's end withdraws; the success alert
# follows, and afterwards the close button ends the program. The device then holds exactly
# the image's payload.
source "$(dirname "$0")/e2e-lib.sh"

"$MAKE_FIRMWARE_IMAGE" "$HOME/demo-firmware.bin" payloadBytes=108000 payloadOut="$WORK/payload.bin" \
    || fail "cannot make the firmware image"

# 200 blocks of 9 reports at 12 ms each: about 22 s of writing until the bar shows progress;
# then the hold file stops the device taking reports while the checks are made (each
# screenshot read takes a second or more on a busy machine), and its removal lets it go on.
hold="$WORK/hold"
export VYN_SIMULATED_DEVICE="manufacturer=VYN;product=VYN DFU;version=1.0.3;writeDelayUs=12000;flashDump=$WORK/flash.bin;holdWhile=$hold"

open_simulated_with_file "$HOME/demo-firmware.bin"
read -r x y w h <<<"$(status_area)"
wait_text status 30 "$x" "$y" "$w" "$h" eng '1\.0\.3' || fail "the device's version is not shown"
info="$(ocr "$ART/status.png" "$CX" $(( CY + 32 )) $(( CW - 80 )) 120)"
echo "$info" | grep -q "Demonstration firmware" || fail "the file description is not shown: $info"

click $(start_update_xy)
read -r x y w h <<<"$(step_area)"
wait_text writing 30 "$x" "$y" "$w" "$h" eng 'Updating' || fail "writing did not start"

# Progress: the teal bar grows from the left over the light track.
wait_bar_started || fail "no progress shown"
row=$(progress_row)
touch "$hold"
file="$(shot held)"
[ "$(pixel "$file" $(( CX + CW - 5 )) "$row")" = "$TRACK_COLOUR" ] || fail "the bar is full while writing"

# Neither way of closing works while writing; each says why in an alert.
click "$(close_button_x)" "$(close_button_y)"
dismiss_alert "Update running" close-refused-button "Closing now could leave"
"$XWINDOW_HELPER" close "$wid" || fail "could not send WM_DELETE_WINDOW"
dismiss_alert "Update running" close-refused-wm "once the update has ended"
kill -0 "$APP_PID" 2>/dev/null || fail "the program ended while writing"
[ -n "$(visible_windows "$WINDOW_TITLE")" ] || fail "the window closed while writing"
read -r x y w h <<<"$(step_area)"
wait_text still-writing 30 "$x" "$y" "$w" "$h" eng 'Updating' || fail "the update stopped after the close requests"

# Requests that come while the alert is on screen add no other: the Escape that follows two
# requests (taken after them, in the order the X server passed them on) leaves none.
"$XWINDOW_HELPER" close "$wid" || fail "could not send WM_DELETE_WINDOW"
wait_window "Update running" 30 >/dev/null || fail "no alert for a close request"
"$XWINDOW_HELPER" close "$wid" || fail "could not send WM_DELETE_WINDOW"
xdo key Escape
for _ in $(seq 50); do [ -z "$(visible_windows "Update running")" ] && break; sleep 0.1; done
shot one-close-alert >/dev/null
[ -z "$(visible_windows "Update running")" ] || fail "two close requests left more than one alert"
redraw_screen

# One left on screen is withdrawn by the update's end, before the success alert comes.
"$XWINDOW_HELPER" close "$wid" || fail "could not send WM_DELETE_WINDOW"
wait_window "Update running" 30 >/dev/null || fail "no alert for a close request"
rm "$hold"
wait_window "Upgrade finished!" 60 >/dev/null || fail "no success alert"
shot close-alert-withdrawn >/dev/null
[ -z "$(visible_windows "Update running")" ] || fail "the close alert outlived the update"

dismiss_alert "Upgrade finished!" success-alert "restart the upgraded device"

read -r x y w h <<<"$(step_area)"
wait_text finished 30 "$x" "$y" "$w" "$h" eng 'successfully updated' || fail "no success step"
file="$(shot finished)"
[ "$(pixel "$file" $(( CX + CW - 5 )) "$row")" = "$BAR_COLOUR" ] || fail "the bar is not full after the update"

click "$(close_button_x)" "$(close_button_y)"
wait_exit "$APP_PID" 15 || fail "the close button did not end the program after the update"
[ "$EXIT_CODE" -eq 0 ] || fail "the program ended with status $EXIT_CODE"

cmp "$WORK/flash.bin" "$WORK/payload.bin" || fail "the device does not hold the image's payload"
log "ok"
