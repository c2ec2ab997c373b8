#!/usr/bin/env bash
# The file dialog: it opens in the folder of the last chosen file and shows firmware files
# whatever the letter case of ".bin", and nothing else. While it is open the window's
# buttons do nothing (no update starts, no second dialog); closing the window closes the
# dialog too, and the program ends.
source "$(dirname "$0")/e2e-lib.sh"

readonly DIALOG_TITLE="Choose a preset file to load."
folder="$HOME/firmware"
mkdir -p "$folder"
"$MAKE_FIRMWARE_IMAGE" "$folder/lower.bin" payloadBytes=5400 || fail "cannot make the firmware image"
cp "$folder/lower.bin" "$folder/UPPER.BIN"
cp "$folder/lower.bin" "$folder/Mixed.Bin"
echo "notes" >"$folder/notes.txt"
export VYN_SIMULATED_DEVICE="manufacturer=VYN;product=VYN DFU;version=1.0.3;flashDump=$WORK/flash.bin"

open_simulated_with_file "$folder/lower.bin"

# (xdotool's --sync waits for the pointer to move: take it off the button first.)
xdo mousemove 0 0
click $(select_file_xy)
dialog="$(wait_window "$DIALOG_TITLE" 60)" || fail "no file dialog"
eval "$(xdo getwindowgeometry --shell "$dialog")"
DX=$X; DY=$Y; DW=$WIDTH; DH=$HEIGHT
# The dialog lists the folder's files a moment after it appears.
wait_text listing 20 "$DX" "$DY" "$DW" "$DH" eng 'UPPER\.BIN' || fail "the dialog does not list UPPER.BIN (not started in $folder, or the filter hides it)"
text="$(ocr "$ART/listing.png" "$DX" "$DY" "$DW" "$DH")"
log "dialog reads: $text"
for name in 'UPPER\.BIN' 'lower\.bin' 'Mixed\.Bin'; do
    grep -Eq "$name" <<<"$text" || fail "the dialog does not list $name (not started in $folder, or the filter hides it)"
done
grep -q "notes" <<<"$text" && fail "the dialog lists a file that is not a firmware file"

# The buttons are inert while the dialog is open. The dialog covers the screen here, where
# no window manager places it; the user brings the updater's window to the front.
xdo windowraise "$wid"
for _ in $(seq 50); do [ "$("$XWINDOW_HELPER" stacking "$wid" "$dialog")" = "above" ] && break; sleep 0.1; done
[ "$("$XWINDOW_HELPER" stacking "$wid" "$dialog")" = "above" ] || fail "the updater's window did not come above the dialog"
"$XWINDOW_HELPER" refresh
click $(start_update_xy)
click $(select_file_xy)
click $(start_update_xy)
sleep 2
[ "$(visible_windows "$DIALOG_TITLE" | wc -l)" -eq 1 ] || fail "a second file dialog opened"
xdo windowraise "$wid"
"$XWINDOW_HELPER" refresh
read -r x y w h <<<"$(step_area)"
wait_text inert 30 "$x" "$y" "$w" "$h" eng 'Device found' || fail "the step changed while the dialog was open"

# Closing the window closes the dialog and ends the program.
click "$(close_button_x)" "$(close_button_y)"
wait_exit "$APP_PID" 15 || fail "the program did not end while its file dialog was open"
for _ in $(seq 50); do [ -z "$(visible_windows "$DIALOG_TITLE")" ] && break; sleep 0.1; done
[ -z "$(visible_windows "$DIALOG_TITLE")" ] || fail "the file dialog stayed open after the program ended"
[ ! -s "$WORK/flash.bin" ] || fail "an update ran while the file dialog was open"
log "ok"
