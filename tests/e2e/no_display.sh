#!/usr/bin/env bash
# Started without any X display (e.g. over SSH without X forwarding), the program says
# so and ends with status 1 instead of crashing; it leaves no settings file behind. Without
# DISPLAY it must not open the display :0 either, so one is made sure to be there.
source "$(dirname "$0")/e2e-lib.sh"

displayZero=
if ! xdpyinfo -display :0 >/dev/null 2>&1; then
    Xvfb :0 -nolisten tcp -screen 0 640x480x24 >/dev/null 2>&1 &
    displayZero=$!
    trap 'kill "$displayZero" 2>/dev/null; cleanup' EXIT
    for _ in $(seq 100); do xdpyinfo -display :0 >/dev/null 2>&1 && break; sleep 0.1; done
fi

for display in unset ":99999"; do
    if [ "$display" = unset ]; then
        unset DISPLAY
    else
        export DISPLAY="$display"
    fi

    start_app "$UPDATER_APP" "no-display-${display#:}"
    wait_exit "$APP_PID" 20 || fail "the program did not end without a display ($display)"
    [ "$EXIT_CODE" -eq 1 ] || fail "exit status $EXIT_CODE without a display ($display)"
    grep -q "needs a graphical display" "$ART/no-display-${display#:}.log" || fail "no message without a display ($display)"
    [ ! -e "$(settings_file)" ] || fail "a settings file was written without a window"
    log "DISPLAY $display: ended with status 1 and a message"
done
log "ok"
