#!/usr/bin/env bash
# A window destroyed by another program (xdotool windowclose: XDestroyWindow) ends the
# program: at once when idle, and while flash is written only once the transfer has ended,
# the device holding the whole image. A later start shows a window of its own, also while
# that transfer still runs, rather than handing its file to a process that nobody can see.
source "$(dirname "$0")/e2e-lib.sh"

"$MAKE_FIRMWARE_IMAGE" "$HOME/firmware.bin" payloadBytes=54000 version=1.2.0 payloadOut="$WORK/payload.bin" \
    || fail "cannot make the firmware image"

# started_again <name>: a later start with the file shows its own window with the file
# loaded (rather than handing it to the process that lost its window); the close button ends it.
started_again()
{
    start_simulated_ready "$1" "$HOME/firmware.bin"
    click "$(close_button_x)" "$(close_button_y)"
    wait_exit "$APP_PID" 15 || fail "the close button did not end the later start ($1)"
}

# Idle.
export VYN_SIMULATED_DEVICE="version=1.0.3"
start_simulated_window
read -r x y w h <<<"$(status_area)"
wait_text idle 30 "$x" "$y" "$w" "$h" eng 'VYN' || fail "the device is not shown"
xdo windowclose "$wid" || fail "could not destroy the window"
wait_exit "$APP_PID" 15 || fail "the program lives on after its idle window was destroyed"
[ "$EXIT_CODE" -eq 0 ] || fail "the program ended with status $EXIT_CODE after its idle window was destroyed"
log "destroyed while idle: the program ended"
started_again after-idle

# While flash is written: the hold file stops the device taking reports until the window
# is gone, so the transfer is certainly under way when it goes.
hold="$WORK/hold"
export VYN_SIMULATED_DEVICE="version=1.0.3;writeDelayUs=4000;flashDump=$WORK/flash.bin;holdWhile=$hold"
start_simulated_ready writing "$HOME/firmware.bin"
writing=$APP_PID
click $(start_update_xy)
wait_bar_started || fail "the update did not start"
touch "$hold"
xdo windowclose "$wid" || fail "could not destroy the window"
for _ in $(seq 50); do [ -z "$(visible_windows "$WINDOW_TITLE")" ] && break; sleep 0.1; done
[ -z "$(visible_windows "$WINDOW_TITLE")" ] || fail "the window is still there"

# The transfer goes on (held) without its window, and a start meanwhile shows a window of its
# own instead of handing its file to a process nobody can see. It is given another device:
# the one being written is locked by the first process until its transfer ends.
export VYN_SIMULATED_DEVICE="version=1.0.3;path=/dev/hidraw-simulated-other"
started_again while-writing
export VYN_SIMULATED_DEVICE="version=1.0.3;writeDelayUs=4000;flashDump=$WORK/flash.bin;holdWhile=$hold"
kill -0 "$writing" 2>/dev/null || fail "the program ended while flash was written"
rm "$hold"
wait_exit "$writing" 60 || fail "the program lives on after the transfer of its destroyed window"
[ "$EXIT_CODE" -eq 0 ] || fail "the program ended with status $EXIT_CODE after the transfer"
# The transfer was not cut short: the dump is written as the program ends.
cmp "$WORK/flash.bin" "$WORK/payload.bin" || fail "the device does not hold the image's payload"
log "destroyed while writing: the transfer ended, then the program"
started_again after-writing
log "ok"
