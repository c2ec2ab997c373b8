#!/usr/bin/env bash
# The real program (real hidapi, no device attached): the window titled "VYN Device
# Updater" opens with its silver title bar and only a close button; after the first device
# search the status reads "(No device found)" and the step text is the "connect the
# device" step.
source "$(dirname "$0")/e2e-lib.sh"

start_x
start_app "$UPDATER_APP" updater
wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window titled \"$WINDOW_TITLE\""
[ "$(visible_windows "$WINDOW_TITLE" | wc -l)" -eq 1 ] || fail "more than one window"
geometry "$wid"
log "window $wid at ${WX},${WY} size ${WW}x${WH}"

read -r x y w h <<<"$(status_area)"
wait_text status 20 "$x" "$y" "$w" "$h" eng '\(No device found\)' || fail "status is not \"(No device found)\""
read -r x y w h <<<"$(step_area)"
wait_text step 30 "$x" "$y" "$w" "$h" eng 'Turn the device to DFU mode' || fail "step text is not the connect-the-device step"
file="$(shot window)"

# The title: the window name, drawn in the bar.
title="$(ocr "$file" "$WX" "$WY" "$WW" $(( TITLE_BAR + BORDER )))"
echo "$title" | grep -q "VYN Device Updater" || fail "title bar reads \"$title\""

# A flat silver bar: where JUCE would put minimise and maximise buttons (left of the
# close button) and at the bar's left end there is nothing but silver.
left="$(colours "$file" $(( WX + BORDER + 2 )) $(( WY + BORDER + 2 )) 60 $(( TITLE_BAR - 4 )))"
[ "$left" = "C0C0C0" ] || fail "left end of the title bar is not plain silver: $left"
buttons="$(colours "$file" $(( WX + WW - BORDER - 43 - 38 )) $(( WY + BORDER + 2 )) 36 $(( TITLE_BAR - 4 )))"
[ "$buttons" = "C0C0C0" ] || fail "something besides the close button in the title bar: $buttons"

# The close button: the dark grey cross on silver.
cross="$(colours "$file" $(( WX + WW - BORDER - 43 + 5 )) $(( WY + BORDER + 6 )) 24 28)"
echo "$cross" | grep -qx "818181" || fail "no dark grey close cross in the title bar (colours: $(echo $cross))"

# The window is the only one; the program still runs.
kill -0 "$APP_PID" || fail "the program ended"

# Idle, it carries neither fontconfig (asked once, at start) nor libsystemd (opened for a
# transfer's sleep inhibitor), nor what those two need in turn.
mapped="$(grep -oE '/[^ ]*lib(fontconfig|expat|systemd|gcrypt)\.so[^ ]*' "/proc/$APP_PID/maps" | sort -u || true)"
[ -z "$mapped" ] || fail "the idle program keeps libraries it no longer needs: $(echo $mapped)"
log "ok"
