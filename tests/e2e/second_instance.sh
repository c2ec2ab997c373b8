#!/usr/bin/env bash
# A second start while the program runs opens no second window and ends; the first
# window is unchanged. While the program runs (idle, no update), the screen saver is
# held off, also after the second start has come and gone; once it ends, the screen
# saver works again.
source "$(dirname "$0")/e2e-lib.sh"

start_x
[ "$("$XWINDOW_HELPER" saver-after-idle)" = "on" ] || fail "the screen saver does not start on this X server"

start_app "$UPDATER_APP" first
first=$APP_PID
wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window"
geometry "$wid"
read -r x y w h <<<"$(status_area)"
wait_text before 20 "$x" "$y" "$w" "$h" eng '\(No device found\)' || fail "first instance did not settle"
before="$(shot before)"

[ "$("$XWINDOW_HELPER" saver-after-idle)" = "off" ] || fail "the screen saver started while the program runs"

start_app "$UPDATER_APP" second
second=$APP_PID
wait_exit "$second" 20 || fail "the second start did not end"
[ "$EXIT_CODE" -eq 0 ] || fail "the second start ended with status $EXIT_CODE"
[ "$(visible_windows "$WINDOW_TITLE" | wc -l)" -eq 1 ] || fail "a second window opened"
kill -0 "$first" || fail "the first instance ended"

sleep 0.5
after="$(shot after)"
geometry "$wid"
changed="$(compare -metric AE "$before" "$after" null: 2>&1 || true)"
[ "$changed" = "0" ] || fail "the first window changed: $changed pixels differ"

[ "$("$XWINDOW_HELPER" saver-after-idle)" = "off" ] || fail "the second start let the screen saver run"

click "$(close_button_x)" "$(close_button_y)"
wait_exit "$first" 15 || fail "the close button did not end the program"
[ "$("$XWINDOW_HELPER" saver-after-idle)" = "on" ] || fail "the screen saver is still held off after the program ended"
log "ok"
