#!/usr/bin/env bash
# Ctrl+C, kill and a closing terminal (SIGINT, SIGTERM, SIGHUP) while flash is written are
# refused: the transfer goes on, stderr says why, the success alert follows and the device
# holds the whole image. The same signals while the program is idle end it at once.
source "$(dirname "$0")/e2e-lib.sh"

"$MAKE_FIRMWARE_IMAGE" "$HOME/demo-firmware.bin" payloadBytes=108000 payloadOut="$WORK/payload.bin" \
    || fail "cannot make the firmware image"

# 200 blocks of 9 reports at 4 ms each: about 7 s of writing. Once writing shows, the hold
# file stops the device taking reports until the signals have been sent and looked at.
hold="$WORK/hold"
export VYN_SIMULATED_DEVICE="manufacturer=VYN;product=VYN DFU;version=1.0.3;writeDelayUs=4000;flashDump=$WORK/flash.bin;holdWhile=$hold"

# A script starts its background jobs with SIGINT ignored; started from a terminal, the
# program gets every signal with its default action, so it is started that way here.
wrapper="$WORK/simulated-with-default-signals"
printf '#!/bin/sh\nexec env --default-signal=INT,TERM,HUP "%s" "$@"\n' "$UPDATER_SIMULATED_APP" >"$wrapper"
chmod +x "$wrapper"
UPDATER_SIMULATED_APP="$wrapper"

refusals() { grep -c "ignored: firmware is being written" "$ART/simulated.log" || true; }

open_simulated_with_file "$HOME/demo-firmware.bin"
click $(start_update_xy)
read -r x y w h <<<"$(step_area)"
wait_text writing 30 "$x" "$y" "$w" "$h" eng 'Updating' || fail "writing did not start"
touch "$hold"

n=0
for sig in INT TERM HUP; do
    kill -s "$sig" "$APP_PID" || fail "could not send SIG$sig"
    n=$(( n + 1 ))
    for _ in $(seq 100); do [ "$(refusals)" -ge "$n" ] && break; sleep 0.1; done
    [ "$(refusals)" -ge "$n" ] || fail "SIG$sig while writing was not refused on stderr"
    kill -0 "$APP_PID" 2>/dev/null || fail "SIG$sig ended the program while writing"
    log "SIG$sig refused while writing"
done

read -r x y w h <<<"$(step_area)"
wait_text still-writing 30 "$x" "$y" "$w" "$h" eng 'Updating' || fail "the update stopped after the signals"
rm "$hold"

dismiss_alert "Upgrade finished!" success-alert "restart the upgraded device"
read -r x y w h <<<"$(step_area)"
wait_text finished 30 "$x" "$y" "$w" "$h" eng 'successfully updated' || fail "no success step"

# Idle now: the signal is honoured.
kill -s TERM "$APP_PID"
wait_exit "$APP_PID" 15 || fail "SIGTERM did not end the idle program"
[ "$EXIT_CODE" -eq 0 ] || fail "the program ended with status $EXIT_CODE after SIGTERM"
cmp "$WORK/flash.bin" "$WORK/payload.bin" || fail "the device does not hold the image's payload"

for sig in INT HUP; do
    start_app "$UPDATER_SIMULATED_APP" "idle-$sig"
    wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window"
    geometry "$wid"
    read -r x y w h <<<"$(status_area)"
    wait_text "idle-$sig" 20 "$x" "$y" "$w" "$h" eng 'VYN DFU' || fail "the program did not settle"

    kill -s "$sig" "$APP_PID"
    wait_exit "$APP_PID" 15 || fail "SIG$sig did not end the idle program"
    [ "$EXIT_CODE" -eq 0 ] || fail "the program ended with status $EXIT_CODE after SIG$sig"
    [ -z "$(visible_windows "$WINDOW_TITLE")" ] || fail "a window is left after SIG$sig"
    log "SIG$sig ended the idle program"
done
log "ok"
