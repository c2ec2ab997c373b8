#!/usr/bin/env bash
# Device lines longer than the info box wrap inside it, beside the Refresh and language
# buttons rather than under them, and are never cut: after an update in which one of three
# devices with long serial numbers could not be opened, in English, Simplified and
# Traditional Chinese, at 1x and 2x, the box shows every serial number whole and the reason
# of the failure, and the column of the buttons holds nothing but the buttons. The zh-TW
# window at 2x is left in the artefacts.
source "$(dirname "$0")/e2e-lib.sh"

"$MAKE_FIRMWARE_IMAGE" "$HOME/firmware.bin" payloadBytes=5400 version=1.2.0 || fail "cannot make the firmware image"
export VYN_SIMULATED_DEVICE="serial=VYN-STATION-HARBOUR-NORTHWEST;version=1.0.3;count=3;failingDevice=1;openFails=yes;writeDelayUs=0"
# Letters only: tesseract confuses a row of zeros at 2x.
readonly SERIAL="VYN-STATION-HARBOUR-NORTHWEST"

start_x
mkdir -p "$(dirname "$(settings_file)")"

# check <language-code> <scale> <tesseract-language> <reason-pattern>
check()
{
    local code=$1 s=$2 lang=$3 reason=$4 name="$1-$2x" before alert file bx by bw bh text
    { printf '%s' "$code"; head -c $(( 32 - ${#code} )) /dev/zero; } >"$(settings_file)"
    before="$(all_windows)"
    GDK_SCALE=$s start_app "$UPDATER_SIMULATED_APP" "$name" "$HOME/firmware.bin"
    wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window ($name)"
    eval "$(xdo getwindowgeometry --shell "$wid")"
    CX=$(( X + BORDER * s )); CY=$(( Y + (BORDER + TITLE_BAR) * s ))
    CW=$(( WIDTH - 2 * BORDER * s )); CH=$(( HEIGHT - (2 * BORDER + TITLE_BAR) * s ))
    # The info box, left of the buttons' column (82 wide).
    bx=$CX; by=$(( CY + 32 * s )); bw=$(( CW - 82 * s )); bh=$(( CH - 132 * s ))
    wait_text "$name-listed" 30 "$bx" "$by" "$bw" "$bh" eng "NORTHWEST-2" || fail "the devices are not listed ($name)"

    before="$(all_windows)"
    click $(( CX + 100 * s )) $(( CY + CH - 30 * s ))
    alert="$(wait_new_window "$before" 30)" || fail "no alert after the update ($name)"
    # Escape goes where the keyboard is: pressed again (a bounded number of times) while a
    # busy machine has not yet given the alert the keyboard.
    for _ in 1 2 3 4 5; do
        xdo windowfocus --sync "$alert" 2>/dev/null || true
        xdo key Escape
        for _ in $(seq 30); do [ -z "$(new_windows "$before")" ] && break; sleep 0.1; done
        [ -z "$(new_windows "$before")" ] && break
    done
    [ -z "$(new_windows "$before")" ] || fail "Escape did not close the alert ($name)"
    redraw_screen

    wait_text "$name" 30 "$bx" "$by" "$bw" "$bh" "$lang" "$reason" || fail "the failure's reason is not read whole in the box ($name)"
    file="$ART/$name.png"
    text=" $(ocr_key "$(ocr "$file" "$bx" "$by" "$bw" "$bh")") "
    for serial in "$SERIAL " "${SERIAL}-1 " "${SERIAL}-2 "; do
        grep -qF -- " $(ocr_key "$serial") " <<<"$text" || fail "\"$serial\" is not read whole in the box ($name): $text"
    done

    # The buttons' column: the window's grey and the two buttons, no text of the box.
    local cx=$(( bx + bw + 1 )) cw=$(( 82 * s - 2 ))
    convert "$file" -crop "${cw}x$(( bh - 60 * s ))+${cx}+$(( by + 60 * s ))" +repage -depth 8 txt:- | tail -n +2 \
        | grep -qv "#C0C0C0" && fail "something is drawn in the buttons' column below the buttons ($name)"

    kill "$APP_PID"
    wait_exit "$APP_PID" 15 || fail "the program did not end ($name)"
    log "$name: ok"
}

check en    1 eng     'failed: no permission'
check en    2 eng     'failed: no permission'
check zh-CN 1 eng     'VYN'
check zh-CN 2 eng     'VYN'
check zh-TW 1 chi_tra '沒有權限'
check zh-TW 2 chi_tra '沒有權限'
cp "$ART/zh-TW-2x.png" "$E2E_ARTEFACT_DIR/long-lines-zh-TW-2x.png"
log "ok"
