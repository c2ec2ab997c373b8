#!/usr/bin/env bash
# The language menu switches the window to Traditional Chinese (繁體中文): the texts
# change at once, the settings file holds "zh-TW" in 32 bytes, and the next start opens
# in Traditional Chinese.
source "$(dirname "$0")/e2e-lib.sh"

# Tesseract's Traditional model reads many simplified characters (设备, 电脑) as their
# traditional forms, so only characters it keeps apart tell the two scripts apart: step 2
# says 然後 and 對應 in Traditional, 然后 and 固件 (for 韌體) in Simplified Chinese.
readonly TRADITIONAL_STEP2='(然後|對應)'
readonly SIMPLIFIED_STEP2='(然后|固件)'
readonly TRADITIONAL_STATUS='設備'

expected="$WORK/expected.cfg"
{ printf 'zh-TW'; head -c 27 /dev/zero; } >"$expected"

start_x
start_app "$UPDATER_APP" first-run
wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window"
geometry "$wid"
read -r x y w h <<<"$(status_area)"
wait_text english 20 "$x" "$y" "$w" "$h" eng '\(No device found\)' || fail "the first start is not in English"

menusBefore="$(all_windows)"
click $(language_xy)
menu="$(wait_new_window "$menusBefore" 5)" || fail "the language menu did not open"
eval "$(xdo getwindowgeometry --shell "$menu")"
file="$(shot menu)"
items="$(ocr "$file" "$X" "$Y" "$WIDTH" "$HEIGHT" chi_tra+eng)"
log "menu reads \"$items\""
echo "$items" | grep -q "English" || fail "the menu has no English item"

# The third item is Traditional Chinese. Point at it first, as a hand does, so the menu has
# highlighted it when the click comes.
xdo mousemove --sync $(( X + WIDTH / 2 )) $(( $(language_item_y 2) - 3 ))
sleep 0.3
click $(( X + WIDTH / 2 )) "$(language_item_y 2)"
for _ in $(seq 100); do cmp -s "$(settings_file)" "$expected" && break; sleep 0.1; done
cmp -s "$(settings_file)" "$expected" || fail "choosing 繁體中文 did not store zh-TW: $(od -c "$(settings_file)" | head -2)"

read -r x y w h <<<"$(step_area)"
wait_text step-zh-TW 15 "$x" "$y" "$w" "$h" chi_tra "$TRADITIONAL_STEP2" || fail "the step text did not change to Traditional Chinese"
ocr "$ART/step-zh-TW.png" "$x" "$y" "$w" "$h" chi_tra | grep -Eq "$SIMPLIFIED_STEP2" && fail "the step text is Simplified Chinese"
read -r x y w h <<<"$(status_area)"
wait_text status-zh-TW 5 "$x" "$y" "$w" "$h" chi_tra "$TRADITIONAL_STATUS" || fail "the status did not change to Traditional Chinese"
file="$(shot switched)"
text="$(ocr "$file" "$CX" "$CY" "$CW" "$CH")"
echo "$text" | grep -q "Turn the device" && fail "English step text left on screen"

cmp "$(settings_file)" "$expected" || fail "the settings file does not hold zh-TW in 32 bytes: $(od -c "$(settings_file)" | head -3)"

click "$(close_button_x)" "$(close_button_y)"
wait_exit "$APP_PID" 15 || fail "the program did not end"
cmp "$(settings_file)" "$expected" || fail "the settings file changed at the end"

start_app "$UPDATER_APP" second-run
wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window after the restart"
geometry "$wid"
read -r x y w h <<<"$(step_area)"
wait_text restarted 20 "$x" "$y" "$w" "$h" chi_tra "$TRADITIONAL_STEP2" || fail "the restart is not in Traditional Chinese"
cmp "$(settings_file)" "$expected" || fail "the restart changed the settings file"
log "ok"
