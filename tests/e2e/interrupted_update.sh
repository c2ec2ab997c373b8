#!/usr/bin/env bash
# A transfer killed in the middle (vyn-dfu-simulated, SIGKILL) leaves its device half
# written: the window, started afterwards with that device attached, says so in an alert
# with the device and how far the transfer got (at least the blocks the record saved).
source "$(dirname "$0")/e2e-lib.sh"

: "${VYN_DFU_SIMULATED:?path of vyn-dfu-simulated}"

"$MAKE_FIRMWARE_IMAGE" "$HOME/demo-firmware.bin" payloadBytes=54000 || fail "cannot make the firmware image"
export VYN_SIMULATED_DEVICE="manufacturer=VYN;product=VYN DFU;serial=SN-77;writeDelayUs=5000"

"$VYN_DFU_SIMULATED" flash "$HOME/demo-firmware.bin" --yes --json </dev/null >"$WORK/flash.out" 2>"$WORK/flash.err" &
flasher=$!
for i in $(seq 300); do
    grep -q '"blocksWritten": *2[0-9]' "$WORK/flash.out" 2>/dev/null && break
    sleep 0.1
done
grep -q '"blocksWritten": *2[0-9]' "$WORK/flash.out" || { kill -KILL "$flasher"; fail "the transfer never got going"; }
kill -KILL "$flasher"
wait "$flasher" 2>/dev/null || true

# The alert comes half a second after the window, over the status line: it is what the
# test waits for, not the status line.
start_x
start_app "$UPDATER_SIMULATED_APP" simulated
wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window"
# The word "interrupted" of the text may stand on the box's icon, where it cannot be read;
# the box's name says it, and its text what the device holds.
dismiss_alert "Interrupted update" interrupted-alert "incomplete.*at least [1-9][0-9]* of 100 blocks were written"
log "ok"
