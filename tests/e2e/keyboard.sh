#!/usr/bin/env bash
# The window without a mouse: Tab and Shift+Tab move a visible ring from button to button,
# Space presses the focused button (the update runs and its alert comes), Escape closes the
# alert and the language menu; after the update the ring is on the first button that can be
# pressed and Space presses it; Enter opens the menu, which ticks the current language;
# Tab reaches the release notes, which End, Home, Page Down and the arrows scroll; Ctrl+O
# opens the file dialog.
source "$(dirname "$0")/e2e-lib.sh"

readonly RING="1C3F6E"

# Notes far longer than the box, each line numbered so that the part in view can be read.
notes="$(for i in $(seq 1 60); do printf 'Note line %d of the release notes.\\n' "$i"; done)"
"$MAKE_FIRMWARE_IMAGE" "$HOME/firmware.bin" payloadBytes=5400 payloadOut="$WORK/payload.bin" "notes=$notes" \
    || fail "cannot make the firmware image"
export VYN_SIMULATED_DEVICE="manufacturer=VYN;product=VYN DFU;version=1.0.3;writeDelayUs=0;flashDump=$WORK/flash.bin"

start_simulated_window "$HOME/firmware.bin"
read -r x y w h <<<"$(step_area)"
wait_text ready 30 "$x" "$y" "$w" "$h" eng 'Device found' || fail "the file was not loaded"

# The keyboard goes to the window, as a window manager gives it to a window just opened.
xdo windowfocus --sync "$wid" || fail "cannot give the window the keyboard"

# button_has_ring <png> <centre-x> <centre-y>: the focus ring's colour is in the button.
button_has_ring()
{
    colours "$1" $(( $2 - 75 )) $(( $3 - 22 )) 150 44 | grep -qx "$RING"
}

ring_state()
{
    local file
    file="$(shot "$1")"
    read -r sx sy <<<"$(start_update_xy)"
    read -r fx fy <<<"$(select_file_xy)"
    START_RING=no; FILE_RING=no
    button_has_ring "$file" "$sx" "$sy" && START_RING=yes
    button_has_ring "$file" "$fx" "$fy" && FILE_RING=yes
    log "$1: ring on Start Update: $START_RING, on Select File: $FILE_RING"
}

# wait_ring <name> <expected>: looks at the rings until they are as expected (START_RING then
# FILE_RING, as "yesno"): a busy machine may draw a moved ring late. The 10 s only guard
# against hanging.
wait_ring()
{
    local i
    for i in $(seq 20); do
        ring_state "$1"
        [ "$START_RING$FILE_RING" = "$2" ] && return 0
        sleep 0.5
    done
    return 1
}

ring_state nothing-focused
[ "$START_RING$FILE_RING" = "nono" ] || fail "a focus ring shows before any key was pressed"

xdo key Tab
wait_ring tab yesno || fail "Tab did not put the ring on Start Update"

xdo key Tab
wait_ring tab-tab noyes || fail "a second Tab did not move the ring to Select File"

xdo key shift+Tab
wait_ring shift-tab yesno || fail "Shift+Tab did not move the ring back to Start Update"

# Space presses Start Update; the success alert comes, and Escape closes it.
xdo key space
alert="$(wait_window "Upgrade finished!" 30)" || fail "Space on Start Update did not update the device"
xdo key Escape
for _ in $(seq 50); do [ -z "$(visible_windows "Upgrade finished!")" ] && break; sleep 0.1; done
[ -z "$(visible_windows "Upgrade finished!")" ] || fail "Escape did not close the alert"
redraw_screen

# Start Update is disabled after the update: the focus went on to Select File, and Space
# presses it at once.
xdo windowfocus --sync "$wid" || true
wait_ring after-update noyes || fail "after the update the ring is not on Select File"
xdo key space
dialog="$(wait_window "Choose a preset file to load." 30)" || fail "Space after the update pressed nothing"
xdo windowfocus --sync "$dialog" 2>/dev/null || true
xdo key Escape
for _ in $(seq 100); do [ -z "$(visible_windows "Choose a preset file to load.")" ] && break; sleep 0.1; done
[ -z "$(visible_windows "Choose a preset file to load.")" ] || fail "the file dialog did not close"
redraw_screen

# The release notes: Tab reaches them (a ring around the box), End shows their last line,
# Home their first, Page Down and Down move on from there.
xdo windowfocus --sync "$wid" || true
notes_area() { echo "$CX $(( CY + 32 )) $(( CW - 80 )) $(( CH - 132 ))"; }
for _ in 1 2 3 4 5 6; do
    xdo key Tab
    sleep 0.2
    file="$(shot notes-focus)"
    [ "$(pixel "$file" $(( CX + 1 )) $(( CY + 32 + 100 )))" = "$RING" ] && break
done
[ "$(pixel "$file" $(( CX + 1 )) $(( CY + 32 + 100 )))" = "$RING" ] || fail "Tab never reached the release notes"
wait_text notes-top 20 $(notes_area) eng 'Product' || fail "the notes do not start at their top"
xdo key End
wait_text notes-end 20 $(notes_area) eng 'line 60 of' || fail "End did not scroll to the last line of the notes"
xdo key Home
wait_text notes-home 20 $(notes_area) eng 'Product' || fail "Home did not scroll back to the top"
xdo key Next
wait_text notes-page-down 20 $(notes_area) eng 'line (1[0-9]|[2-9][0-9]) of' || fail "Page Down did not scroll the notes"
ocr "$ART/notes-page-down.png" $(notes_area) | grep -q 'Product' && fail "Page Down left the top in view"
before="$(ocr "$ART/notes-page-down.png" $(notes_area))"
xdo key Down
for _ in $(seq 20); do
    file="$(shot notes-down)"
    [ "$(ocr "$file" $(notes_area))" != "$before" ] && break
    sleep 0.3
done
[ "$(ocr "$ART/notes-down.png" $(notes_area))" != "$before" ] || fail "Down did not scroll the notes"

# The language menu: Tab to its button, Enter opens it, Escape closes it.
xdo windowfocus --sync "$wid" || true
windowsBefore="$(all_windows)"
# Each Tab moves the ring; the next is pressed once the window has changed (for at most 5 s,
# against hanging), so that a ring drawn late is not passed over.
content_digest() { convert "$(shot language-focus)" -crop "${CW}x${CH}+${CX}+${CY}" +repage rgb:- | md5sum; }
read -r lx ly <<<"$(language_xy)"
for _ in 1 2 3 4 5; do
    before="$(content_digest)"
    xdo key Tab
    for _ in $(seq 25); do [ "$(content_digest)" != "$before" ] && break; sleep 0.2; done
    file="$ART/language-focus.png"
    colours "$file" $(( lx - 40 )) $(( ly - 16 )) 80 32 | grep -qx "$RING" && break
done
colours "$file" $(( lx - 40 )) $(( ly - 16 )) 80 32 | grep -qx "$RING" || fail "Tab never reached the language button"
xdo key Return
menu="$(wait_new_window "$windowsBefore" 5)" || fail "Enter on the language button did not open the menu"
# The current language, English, is ticked: a mark left of its name, none beside the others.
sleep 0.5
eval "$(xdo getwindowgeometry --shell "$menu")"
file="$(shot language-menu)"
rowHeight=$(menu_item_height)
marks=""
for i in 0 1 2; do
    dark="$(convert "$file" -crop "18x$(( rowHeight - 4 ))+$(( X + 2 ))+$(( Y + 2 + i * rowHeight + 2 ))" +repage -colorspace Gray -threshold 50% -negate -format '%[fx:round(mean*1000)]' info:)"
    marks+="$([ "$dark" -gt 0 ] && echo x || echo -)"
done
log "tick marks of the three items: $marks"
[ "$marks" = "x--" ] || fail "the language menu does not tick English alone: $marks"
xdo key Escape
for _ in $(seq 50); do [ -z "$(new_windows "$windowsBefore")" ] && break; sleep 0.1; done
[ -z "$(new_windows "$windowsBefore")" ] || fail "Escape did not close the menu"

# Ctrl+O opens the file dialog.
xdo windowfocus --sync "$wid" || true
xdo key ctrl+o
dialog="$(wait_window "Choose a preset file to load." 30)" || fail "Ctrl+O did not open the file dialog"
xdo windowfocus --sync "$dialog" 2>/dev/null || true
xdo key Escape
for _ in $(seq 100); do [ -z "$(visible_windows "Choose a preset file to load.")" ] && break; sleep 0.1; done
[ -z "$(visible_windows "Choose a preset file to load.")" ] || fail "the file dialog did not close"

click "$(close_button_x)" "$(close_button_y)"
wait_exit "$APP_PID" 15 || fail "the program did not end"
# The simulated device's flash is written out when the program ends.
cmp -s "$WORK/flash.bin" "$WORK/payload.bin" || fail "Space on Start Update did not write the image into the device"
log "ok"
