#!/usr/bin/env bash
# The close button, and a window manager's close request (WM_DELETE_WINDOW, what Alt+F4
# sends), each end the idle program normally; the settings file is then 32 bytes.
source "$(dirname "$0")/e2e-lib.sh"

start_x

for how in button wm-delete; do
    start_app "$UPDATER_APP" "updater-$how"
    wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window"
    geometry "$wid"
    read -r x y w h <<<"$(status_area)"
    wait_text "idle-$how" 20 "$x" "$y" "$w" "$h" eng '\(No device found\)' || fail "the program did not settle"

    if [ "$how" = button ]; then
        click "$(close_button_x)" "$(close_button_y)"
    else
        "$XWINDOW_HELPER" close "$wid" || fail "could not send WM_DELETE_WINDOW"
    fi

    wait_exit "$APP_PID" 15 || fail "close by $how did not end the program"
    [ "$EXIT_CODE" -eq 0 ] || fail "the program ended with status $EXIT_CODE after close by $how"
    [ -z "$(visible_windows "$WINDOW_TITLE")" ] || fail "a window is left after close by $how"
    [ "$(stat -c %s "$(settings_file)")" -eq 32 ] || fail "the settings file is not 32 bytes"
    log "close by $how ended the program"
done
log "ok"
