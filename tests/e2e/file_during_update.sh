#!/usr/bin/env bash
# A file handed over while an update runs (a second start with another file) is kept: the
# step text says at once that it is loaded when the update ends, the running update goes on
# and writes the first image whole, and afterwards the window shows the second file.
source "$(dirname "$0")/e2e-lib.sh"

"$MAKE_FIRMWARE_IMAGE" "$HOME/first.bin" payloadBytes=54000 version=1.2.0 payloadOut="$WORK/payload.bin" \
    || fail "cannot make the first image"
"$MAKE_FIRMWARE_IMAGE" "$HOME/second.bin" payloadBytes=5400 version=7.7.7 || fail "cannot make the second image"

# The hold file keeps the device from taking reports while the checks are made.
hold="$WORK/hold"
export VYN_SIMULATED_DEVICE="version=1.0.3;writeDelayUs=4000;flashDump=$WORK/flash.bin;holdWhile=$hold"

start_x
start_simulated_ready first "$HOME/first.bin"
first=$APP_PID

click $(start_update_xy)
wait_bar_started || fail "the update did not start"
touch "$hold"

start_app "$UPDATER_SIMULATED_APP" second "$HOME/second.bin"
second=$APP_PID
wait_exit "$second" 20 || fail "the second start did not end"
[ "$EXIT_CODE" -eq 0 ] || fail "the second start ended with status $EXIT_CODE"
kill -0 "$first" || fail "the first instance ended"

read -r x y w h <<<"$(step_area)"
wait_text pending 30 "$x" "$y" "$w" "$h" eng 'second\.bin is loaded when' || fail "the window does not say that the second file waits"
ocr "$ART/pending.png" "$CX" "$(( CY + 32 ))" $(( CW - 80 )) 80 | grep -q "1\.2\.0" || fail "the info box no longer shows the image being written"
rm "$hold"

dismiss_alert "Upgrade finished!" success-alert "restart the upgraded device"
wait_text second-loaded 30 "$CX" "$(( CY + 32 ))" $(( CW - 80 )) 80 eng '7\.7\.7' || fail "the second file was not loaded after the update"
step="$(ocr "$ART/second-loaded.png" $(step_area))"
echo "$step" | grep -q "is loaded when" && fail "the step still says a file waits: $step"

click "$(close_button_x)" "$(close_button_y)"
closed=$(date +%s)
wait_exit "$first" 30 || fail "the close button did not end the program"
log "the program ended $(( $(date +%s) - closed )) s after the close button"
cmp "$WORK/flash.bin" "$WORK/payload.bin" || fail "the device does not hold the first image's payload"
log "ok"
