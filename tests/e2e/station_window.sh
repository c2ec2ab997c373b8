#!/usr/bin/env bash
# The window's station, switched on through the language menu: three devices plugged in one
# after another (plugEveryMs) are each written as they come, without a Start Update and
# without an alert; the info box counts them, and each device's flash holds exactly the
# image's payload. The choice is kept in the settings folder.
source "$(dirname "$0")/e2e-lib.sh"

"$MAKE_FIRMWARE_IMAGE" "$HOME/firmware.bin" payloadBytes=21600 payloadOut="$WORK/payload.bin" \
    || fail "cannot make the firmware image"

export VYN_SIMULATED_DEVICE="serial=SN-A;version=1.0.3;count=3;appearAfterMs=6000;plugEveryMs=4000;writeDelayUs=2000;flashDump=$WORK/flash"

start_simulated_window "$HOME/firmware.bin"

# The station's switch is the menu's last item, below the languages.
windowsBefore="$(all_windows)"
click $(language_xy)
menu="$(wait_new_window "$windowsBefore" 10)" || fail "the language button did not open its menu"
sleep 0.5
eval "$(xdo getwindowgeometry --shell "$menu")"
shot station-menu >/dev/null
click $(( X + WIDTH / 2 )) $(( Y + HEIGHT - 12 ))
for _ in $(seq 50); do [ -z "$(new_windows "$windowsBefore")" ] && break; sleep 0.1; done
[ -z "$(new_windows "$windowsBefore")" ] || fail "the menu did not close after its item was chosen"
[ "$(cat "$HOME/Documents/VYN/USB_HID_Updater/station.txt" 2>/dev/null)" = 1 ] \
    || fail "the station's switch is not kept in the settings folder"

info_area() { echo "$CX $(( CY + 32 )) $(( CW - 80 )) 90"; }
wait_text station-on 20 $(info_area) eng 'Updated: 0 - failed: 0' || fail "the info box shows no count"

# The devices come one by one and are written as they come; nothing is pressed.
wait_text station-first 30 $(info_area) eng 'Updated: 1 - failed: 0' || fail "the first device was not written"
wait_text station-done 40 $(info_area) eng 'Updated: 3 - failed: 0' || fail "the three devices were not each written"
lines="$(ocr "$ART/station-done.png" $(info_area))"
for label in 'SN-A -' 'SN-A-1 -' 'SN-A-2 -'; do
    grep -q -- "$label 1\.0\.3 - done" <<<"$lines" || fail "no done line for $label: $lines"
done
cp "$ART/station-done.png" "$E2E_ARTEFACT_DIR/station-window.png"

# Once per plug: devices that stay attached are not written again.
sleep 3
again="$(ocr "$(shot station-later)" $(info_area))"
grep -q 'Updated: 3 - failed: 0' <<<"$again" || fail "the count changed with no device plugged in: $again"
[ -z "$(visible_windows "Upgrade finished!")" ] || fail "an alert interrupted the station"

end_simulated_and_compare_flash "$WORK/payload.bin" "$WORK/flash" "$WORK/flash-1" "$WORK/flash-2"
log "ok"
