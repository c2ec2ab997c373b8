#!/usr/bin/env bash
# "vyn-device-updater FILE" loads the file at start, without a dialog, from a path relative
# to where it was started. The window's class is the desktop entry's StartupWMClass and it
# carries the program's icon. A second start with a file hands the file to the running
# window, which asks to be brought to the front, and ends with status 0; no second window.
source "$(dirname "$0")/e2e-lib.sh"

entry="$(dirname "$0")/../../packaging/vyn-device-updater.desktop"
mkdir -p "$HOME/firmware" "$HOME/other"
"$MAKE_FIRMWARE_IMAGE" "$HOME/firmware/demo firmware.bin" payloadBytes=5400 || fail "cannot make the firmware image"
echo "not a firmware image" >"$HOME/other/notes.bin"
export VYN_SIMULATED_DEVICE="manufacturer=VYN;product=VYN DFU;version=1.0.3"

start_x
cd "$HOME/firmware"
start_app "$UPDATER_SIMULATED_APP" first "demo firmware.bin"
first=$APP_PID
cd /
wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window"
geometry "$wid"
read -r x y w h <<<"$(step_area)"
wait_text started 30 "$x" "$y" "$w" "$h" eng 'Device found' || fail "the file named on the command line was not loaded"
[ -z "$(visible_windows "Choose a preset file to load.")" ] || fail "a file dialog opened"
ocr "$ART/started.png" "$CX" "$(( CY + 32 ))" "$CW" 120 | grep -q "VYN DFU" || fail "the info box does not describe the file"

# Window identity: WM_CLASS is "<name>", "<class>"; docks match the class to StartupWMClass.
wmClass="$(xprop -id "$wid" WM_CLASS | sed -n 's/.*= "\(.*\)", "\(.*\)"$/\2/p')"
startupClass="$(sed -n 's/^StartupWMClass=//p' "$entry")"
log "WM_CLASS class \"$wmClass\", StartupWMClass \"$startupClass\""
[ -n "$wmClass" ] && [ "$wmClass" = "$startupClass" ] || fail "the window's class \"$wmClass\" is not the desktop entry's \"$startupClass\""
icon="$(xprop -notype -id "$wid" -f _NET_WM_ICON 32c ' $0 $1' _NET_WM_ICON)"
[ "$icon" = "_NET_WM_ICON 256 256" ] || fail "the window carries no 256 x 256 icon: $icon"

# Another window covers the updater, as the file manager would when the user opens a file.
xmessage -geometry "300x200+$CX+$CY" "file manager" >/dev/null 2>&1 &
STARTED_PIDS+=($!)
cover="$(wait_window xmessage 10)" || fail "no covering window"
sleep 0.5
[ "$("$XWINDOW_HELPER" stacking "$wid" "$cover")" = "below" ] || fail "the covering window is not above the updater"
shot covered >/dev/null

"$XWINDOW_HELPER" watch-activation 30 >"$WORK/activation" &
watcher=$!
for _ in $(seq 50); do grep -q watching "$WORK/activation" && break; sleep 0.1; done

cd "$HOME/other"
start_app "$UPDATER_SIMULATED_APP" second notes.bin
second=$APP_PID
cd /
wait_exit "$second" 20 || fail "the second start did not end"
[ "$EXIT_CODE" -eq 0 ] || fail "the second start ended with status $EXIT_CODE"
[ "$(visible_windows "$WINDOW_TITLE" | wc -l)" -eq 1 ] || fail "a second window opened"
kill -0 "$first" || fail "the first instance ended"

read -r x y w h <<<"$(step_area)"
wait_text handed-over 20 "$x" "$y" "$w" "$h" eng 'not a firmware file' || fail "the running window did not load the handed-over file"
wait "$watcher" || true
[ "$(tail -n 1 "$WORK/activation")" = "$wid" ] || fail "the running window did not ask to come to the front: $(cat "$WORK/activation")"
[ "$("$XWINDOW_HELPER" stacking "$wid" "$cover")" = "above" ] || fail "the updater is still below the covering window"
"$XWINDOW_HELPER" refresh
shot raised >/dev/null

click "$(close_button_x)" "$(close_button_y)"
wait_exit "$first" 15 || fail "the close button did not end the program"
log "ok"
