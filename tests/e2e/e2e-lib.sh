# Shared helpers of the window tests; sourced by each test script.
#
# Every test gets its own Xvfb (on a free display), its own temporary HOME (so the real
# documents folder is never touched), its own runtime folder (XDG_RUNTIME_DIR, which holds
# the program's single-instance lock and socket) and its own artefact folder for
# screenshots. Every
# wait is bounded; every process a test starts is ended by its pid when the test ends.
#
# Coordinates: the main window draws its own frame: a 4-pixel resizable border and a
# 40-pixel title bar, so the content starts 4 pixels right and 44 pixels below the
# window's corner.

set -euo pipefail

: "${UPDATER_APP:?path of the updater}"
: "${UPDATER_SIMULATED_APP:?path of the simulated-device updater}"
: "${XWINDOW_HELPER:?path of XWindowHelper}"
: "${MAKE_FIRMWARE_IMAGE:?path of make_firmware_image}"
: "${E2E_ARTEFACT_DIR:?folder for screenshots}"

readonly WINDOW_TITLE="VYN Device Updater"
readonly BORDER=4
readonly TITLE_BAR=40

TEST_NAME="$(basename "$0" .sh)"
ART="$E2E_ARTEFACT_DIR/$TEST_NAME"
rm -rf "$ART"
mkdir -p "$ART"

WORK="$(mktemp -d /tmp/vyn-e2e-XXXXXX)"
export HOME="$WORK/home"
mkdir -p "$HOME"
# The system's trusted keys are this (empty) folder's, never /etc/vyn-device-updater's.
export VYN_UPDATER_TRUSTED_KEYS_FOLDER="$WORK/system-trusted-keys"
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
# A fixed locale, so a first start without settings file comes up in English.
export LC_ALL=C.UTF-8 LANG=C.UTF-8 LANGUAGE=
# GTK's file dialog would otherwise wait for an accessibility bus that is not there.
export NO_AT_BRIDGE=1
unset VYN_SIMULATED_DEVICE

STARTED_PIDS=()
XVFB_PID=""

cleanup()
{
    local pid
    for pid in "${STARTED_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${STARTED_PIDS[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
    if [ -n "$XVFB_PID" ]; then
        # Bounded like the rest: an X server that does not go on SIGTERM must not hold up
        # the test until CTest's timeout.
        kill "$XVFB_PID" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$XVFB_PID" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

log() { echo "[$TEST_NAME] $*"; }

# Every xdotool call is bounded: some of its waits (--sync) have no timeout of their own.
xdo() { timeout 10 xdotool "$@"; }

fail()
{
    echo "[$TEST_NAME] FAIL: $*" >&2
    [ -n "${DISPLAY:-}" ] && shot "failure" >/dev/null 2>&1 || true
    describe_program >&2 || true
    exit 1
}

# describe_program: after a failure, whether the program is still running, where each of
# its threads is waiting, and the end of what it printed: enough to tell a hang from a crash
# from a wrong answer when all that is left is CI's output.
describe_program()
{
    [ -n "${APP_PID:-}" ] || return 0
    if kill -0 "$APP_PID" 2>/dev/null; then
        echo "[$TEST_NAME] the program (pid $APP_PID) is still running; its threads:"
        local task
        for task in /proc/"$APP_PID"/task/*; do
            echo "  $(cat "$task/comm" 2>/dev/null) $(awk '{print $3}' "$task/stat" 2>/dev/null) $(cat "$task/wchan" 2>/dev/null)"
        done
    else
        echo "[$TEST_NAME] the program (pid $APP_PID) has ended"
    fi
    local logFile
    for logFile in "$ART"/*.log; do
        [ -f "$logFile" ] || continue
        echo "[$TEST_NAME] the end of $(basename "$logFile"):"
        tail -n 20 "$logFile"
    done
}

#==============================================================================
start_x()
{
    local displayFile="$WORK/display"
    # Its output goes to a file: a server (or a helper it starts) left holding the test's
    # output pipe would keep CTest waiting after the test has ended.
    Xvfb -displayfd 7 -screen 0 1024x768x24 -nolisten tcp -noreset 7>"$displayFile" >"$WORK/xvfb.log" 2>&1 </dev/null &
    XVFB_PID=$!

    for _ in $(seq 100); do
        [ -s "$displayFile" ] && break
        sleep 0.1
    done
    [ -s "$displayFile" ] || fail "Xvfb did not start"
    export DISPLAY=":$(head -n1 "$displayFile")"
    log "X server on $DISPLAY"

    # As on a desktop, where the window manager has made them long before (-noreset keeps
    # them while no client is connected).
    "$XWINDOW_HELPER" intern-wm-atoms || fail "cannot prepare the X server"
}

# start_app <program> <log-name> [arguments...]: starts the program in the background;
# sets APP_PID.
start_app()
{
    "$1" "${@:3}" >"$ART/$2.log" 2>&1 &
    APP_PID=$!
    STARTED_PIDS+=("$APP_PID")
}

# wait_exit <pid> <seconds>: true when the process ended in time; sets EXIT_CODE.
wait_exit()
{
    local pid=$1 i
    for i in $(seq $(( $2 * 10 ))); do
        if ! kill -0 "$pid" 2>/dev/null; then
            EXIT_CODE=0
            wait "$pid" || EXIT_CODE=$?
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# visible_windows <title>: ids of the visible top-level windows with exactly this title.
visible_windows()
{
    xdo search --onlyvisible --name "^$1\$" 2>/dev/null || true
}

# wait_window <title> <seconds>: prints the id of the first visible window with the title.
wait_window()
{
    local i ids
    for i in $(seq $(( $2 * 10 ))); do
        ids="$(visible_windows "$1")"
        if [ -n "$ids" ]; then
            echo "$ids" | head -n1
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# all_windows: the ids of every visible window, sorted (for new_windows).
all_windows() { xdo search --onlyvisible --name '.*' 2>/dev/null | sort; }

# new_windows <ids>: the visible windows that are not among those ids (from all_windows).
new_windows() { comm -13 <(echo "$1") <(all_windows); }

# wait_new_window <ids> <seconds>: prints the first visible window not among those ids, once
# there is one; false when none comes in time (a menu or a dialog opening).
wait_new_window()
{
    local i window
    for i in $(seq $(( $2 * 10 ))); do
        window="$(new_windows "$1" | head -n1)"
        if [ -n "$window" ]; then
            echo "$window"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# geometry <window>: sets WX WY WW WH (the window) and CX CY CW CH (its content).
geometry()
{
    eval "$(xdo getwindowgeometry --shell "$1")"
    WX=$X; WY=$Y; WW=$WIDTH; WH=$HEIGHT
    CX=$(( WX + BORDER )); CY=$(( WY + BORDER + TITLE_BAR ))
    CW=$(( WW - 2 * BORDER )); CH=$(( WH - 2 * BORDER - TITLE_BAR ))
}

# shot <name>: screenshot of the whole screen into the artefacts; prints its path.
shot()
{
    local file="$ART/$1.png"
    import -window root "$file"
    echo "$file"
}

# pixel <png> <x> <y>: the colour there as RRGGBB.
pixel()
{
    convert "$1" -format "%[hex:p{$2,$3}]" info: | cut -c1-6
}

# colours <png> <x> <y> <w> <h>: the distinct colours of the area, one RRGGBB a line.
colours()
{
    convert "$1" -crop "$4x$5+$2+$3" +repage -depth 8 txt:- | tail -n +2 \
        | sed -n 's/.*#\([0-9A-Fa-f]\{6\}\).*/\1/p' | sort -u
}

# ocr <png> <x> <y> <w> <h> [language]: the text tesseract reads in the area.
ocr()
{
    local lang=${6:-eng}
    convert "$1" -crop "$4x$5+$2+$3" +repage -colorspace Gray -resize 400% "$WORK/ocr.png"
    tesseract "$WORK/ocr.png" stdout -l "$lang" --psm 6 2>/dev/null | tr -s ' \n' '  '
}

# wait_text <name> <seconds> <x> <y> <w> <h> <language> <extended-regex>: takes screenshots
# until tesseract reads text matching the pattern in the area; keeps the last one as <name>.
# It returns as soon as the text is read, so <seconds> only guards against hanging: the tests
# give it 20 s or more, as one screenshot read takes seconds on a busy machine.
wait_text()
{
    local name=$1 seconds=$2 x=$3 y=$4 w=$5 h=$6 lang=$7 pattern=$8 end file text
    end=$(( $(date +%s) + seconds ))
    while :; do
        file="$(shot "$name")"
        text="$(ocr "$file" "$x" "$y" "$w" "$h" "$lang")"
        if echo "$text" | grep -Eq "$pattern"; then
            log "read \"$text\""
            return 0
        fi
        [ "$(date +%s)" -lt "$end" ] || { log "last read: \"$text\""; return 1; }
        sleep 0.3
    done
}

# click <x> <y>: a left click at a screen position. A pointer already there is not moved:
# xdotool's --sync would wait for a motion that never comes.
click()
{
    local at
    at="$(xdo getmouselocation | sed -n 's/^x:\([0-9]*\) y:\([0-9]*\).*/\1 \2/p')"
    [ "$at" = "$1 $2" ] || xdo mousemove --sync "$1" "$2"
    sleep 0.1
    xdo click 1
}

# The centre of the main window's close button (slot 43 pixels left of the title bar's
# right end; the button is 24 x 28, 5 pixels into the slot and 6 below the bar's top).
close_button_x() { echo $(( WX + WW - BORDER - 43 + 5 + 12 )); }
close_button_y() { echo $(( WY + BORDER + 6 + 14 )); }

# Content positions of the controls.
status_area()      { echo "$CX $CY $CW 25"; }
step_area()        { echo "$CX $(( CY + CH - 94 )) $CW 42"; }
select_file_xy()   { echo "$(( CX + 260 )) $(( CY + CH - 30 ))"; }
start_update_xy()  { echo "$(( CX + 100 )) $(( CY + CH - 30 ))"; }
language_xy()      { echo "$(( CX + CW - 43 )) $(( CY + 76 ))"; }
progress_row()     { echo $(( CY + CH - 98 )); }

# The progress bar's colours: the bar, and the track it grows over.
BAR_COLOUR=20B5B4
TRACK_COLOUR=F0F0F0

# wait_bar_started: true once the progress bar is partly drawn, its left end the bar and its
# right end the track: a transfer has begun and has not ended. Before any update the bar is
# full (and after one it is full again), so only a transfer under way shows this. Looked at
# every 0.1 s; the 30 s only guard against hanging. The last screenshot is left as "progress".
wait_bar_started()
{
    local file row end
    row=$(progress_row)
    end=$(( $(date +%s) + 30 ))
    while [ "$(date +%s)" -lt "$end" ]; do
        file="$(shot progress)"
        if [ "$(pixel "$file" $(( CX + 5 )) "$row")" = "$BAR_COLOUR" ] \
           && [ "$(pixel "$file" $(( CX + CW - 5 )) "$row")" = "$TRACK_COLOUR" ]; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# The language menu (its window's geometry in X/Y/WIDTH/HEIGHT): the three languages, a
# separator and the station's switch. JUCE gives each item the same height and a separator
# 10 px, inside a border of 2 px. language_item_y <i>: the middle of item i (0, 1 or 2).
menu_item_height() { echo $(( (HEIGHT - 2 * 2 - 10) / 4 )); }
language_item_y()  { echo $(( Y + 2 + $(menu_item_height) * $1 + $(menu_item_height) / 2 )); }

# ocr_key <text>: the text as compared with what tesseract reads: lower case, with the
# letters it confuses in this font (l, I, 1, |, !; o, 0; ~, -) made one, words one space apart.
ocr_key()
{
    tr 'A-Z' 'a-z' <<<"$1" | tr 'i1|!0~' 'llllo-' | tr -s ' \n\t' '   ' | sed 's/^ //; s/ $//'
}

# entry_shows <png> <x> <y> <w> <h> <text>: true when tesseract reads the text in the area
# from the start of a word to the end of one (a text cursor right after it allowed), so
# neither a lost first keystroke nor text left in front of it passes. Tesseract sometimes
# splits a long word, so a run of neighbouring words counts as one.
entry_shows()
{
    local want words i j joined
    ENTRY_READ="$(ocr_key "$(ocr "$1" "$2" "$3" "$4" "$5")")"
    want="$(ocr_key "$6")"
    read -r -a words <<<"$ENTRY_READ"
    for (( i = 0; i < ${#words[@]}; ++i )); do
        joined=""
        for (( j = i; j < ${#words[@]} && ${#joined} <= ${#want}; ++j )); do
            joined+="${words[j]}"
            [ "$joined" = "$want" ] || [ "$joined" = "${want}l" ] && return 0
        done
    done
    return 1
}

# choose_file <path>: clicks Select File..., then picks the file in the real file dialog
# (zenity's GTK dialog): types the path into its location entry and confirms once the entry
# shows it. A dialog still starting up may drop keystrokes, so they are sent again (a
# bounded number of times) until a screenshot shows the whole path in the entry.
choose_file()
{
    local dialogTitle="Choose a preset file to load." dialog attempt i file ex ey ew screenWidth typed
    # zenity starting on a loaded machine can take long; a click the window did not take (a
    # search was under way) is clicked again, as a person would.
    click $(select_file_xy)
    dialog="$(wait_window "$dialogTitle" 60)" || { click $(select_file_xy); dialog="$(wait_window "$dialogTitle" 60)"; } \
        || fail "no file dialog"
    # The location entry runs along the top of the dialog, right of the places list;
    # without a window manager the dialog may reach past the screen's edges.
    eval "$(xdo getwindowgeometry --shell "$dialog")"
    read -r screenWidth _ <<<"$(xdo getdisplaygeometry)"
    ex=$(( X < 0 ? 0 : X )); ey=$(( Y < 0 ? 0 : Y ))
    ew=$(( X + WIDTH > screenWidth ? screenWidth - ex : X + WIDTH - ex ))
    # A path under the home folder is typed from "~": the temporary folder's random name
    # is what tesseract misreads most.
    typed="$1"
    [[ "$typed" == "$HOME"/* ]] && typed="~${typed#"$HOME"}"
    for attempt in 1 2 3 4 5; do
        # Keystrokes go where the input focus is: only type once the dialog has it.
        xdo windowfocus --sync "$dialog" 2>/dev/null || true
        for i in $(seq 50); do
            [ "$(xdo getwindowfocus 2>/dev/null)" = "$dialog" ] && break
            sleep 0.1
        done
        xdo key ctrl+l
        xdo key ctrl+a
        xdo type --delay 20 "$typed"
        for i in $(seq 10); do
            file="$(shot dialog)"
            if entry_shows "$file" "$ex" "$ey" "$ew" 48 "$typed"; then
                log "the location entry reads \"$ENTRY_READ\" (attempt $attempt)"
                xdo key Return
                for i in $(seq 100); do
                    if [ -z "$(visible_windows "$dialogTitle")" ]; then
                        redraw_screen
                        return 0
                    fi
                    sleep 0.1
                done
                fail "the file dialog did not close"
            fi
            sleep 0.3
        done
        log "attempt $attempt: the location entry reads \"$ENTRY_READ\"; typing again"
    done
    fail "the file dialog's location entry never showed the path"
}

# redraw_screen: without a window manager the X server leaves a closed box's pixels on screen;
# this has every window below redraw, as it does on a desktop. On a busy machine the main
# window now and then misses that redraw and stays black where the box was, so it is asked
# again (at most ten times) while the corner of its content that no control covers is black.
redraw_screen()
{
    local i
    "$XWINDOW_HELPER" refresh || fail "cannot refresh the screen"
    [ -n "${CX:-}" ] || return 0
    for i in $(seq 10); do
        [ "$(pixel "$(shot redraw)" $(( CX + 2 )) $(( CY + CH - 2 )))" != "000000" ] && return 0
        log "the window did not redraw; asking again"
        sleep 0.5
        "$XWINDOW_HELPER" refresh || fail "cannot refresh the screen"
    done
}

# dismiss_alert <title> <screenshot-name> <pattern>: checks the message box's text, clicks its
# OK button (centred, near its bottom) and makes sure it is gone and stays gone.
dismiss_alert()
{
    local alert geometryBefore i
    alert="$(wait_window "$1" 60)" || fail "no \"$1\" message box"
    # The box may be mapped before its text is drawn and before it has its final place:
    # read it until the text is there and the place has not changed meanwhile.
    for i in $(seq 5); do
        geometryBefore="$(xdo getwindowgeometry --shell "$alert")"
        eval "$geometryBefore"
        wait_text "$2" 30 "$X" "$Y" "$WIDTH" "$HEIGHT" eng "$3" || fail "the \"$1\" message box does not read \"$3\""
        [ "$(xdo getwindowgeometry --shell "$alert")" = "$geometryBefore" ] && break
        log "the \"$1\" message box moved while it was read; reading it again"
    done
    [ "$(xdo getwindowgeometry --shell "$alert")" = "$geometryBefore" ] || fail "the \"$1\" message box keeps moving"
    click $(( X + WIDTH / 2 )) $(( Y + HEIGHT - 38 ))
    for i in $(seq 50); do [ -z "$(visible_windows "$1")" ] && break; sleep 0.1; done
    [ -z "$(visible_windows "$1")" ] || fail "the \"$1\" message box did not close"
    sleep 1
    [ -z "$(visible_windows "$1")" ] || fail "the \"$1\" message box came back"
    redraw_screen
}

# settings_file: where the program keeps its language code.
settings_file() { echo "$HOME/Documents/VYN/USB_HID_Updater/config.cfg"; }

# start_simulated_window [argument...]: starts the simulated-device program (its devices
# described by VYN_SIMULATED_DEVICE) with these arguments (a file to open), waits for its
# window and leaves the window's id in wid and its geometry in WX/WY/... and CX/CY/CW/CH.
start_simulated_window()
{
    start_x
    start_app "$UPDATER_SIMULATED_APP" simulated "$@"
    wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window"
    geometry "$wid"
}

# end_simulated_and_compare_flash <payload> <dump>...: ends the simulated-device program and
# checks that each device's flash dump holds the image's payload.
end_simulated_and_compare_flash()
{
    local payload=$1 dump
    shift
    kill "$APP_PID"
    wait_exit "$APP_PID" 15 || fail "the program did not end"
    for dump in "$@"; do
        cmp "$dump" "$payload" || fail "device flash ${dump##*/} does not hold the image's payload"
    done
}

# start_simulated_ready <log-name> <firmware-file>: starts the simulated-device program (X
# already running) with the file and waits for the "device found" step; sets APP_PID and
# leaves the window in wid and its geometry in WX/WY/... and CX/CY/CW/CH.
start_simulated_ready()
{
    local x y w h
    start_app "$UPDATER_SIMULATED_APP" "$1" "$2"
    wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window ($1)"
    geometry "$wid"
    read -r x y w h <<<"$(step_area)"
    wait_text "$1-ready" 30 "$x" "$y" "$w" "$h" eng 'Device found' || fail "the file was not loaded ($1)"
}

# start_simulated_listed: starts the simulated-device program (its device described by
# VYN_SIMULATED_DEVICE) and waits for the device to be listed. Leaves the window in wid and
# its geometry in WX/WY/... and CX/CY/CW/CH.
start_simulated_listed()
{
    local x y w h
    start_simulated_window
    read -r x y w h <<<"$(status_area)"
    wait_text device 20 "$x" "$y" "$w" "$h" eng 'VYN DFU' || fail "the simulated device is not listed"
}

# open_simulated_with_file <firmware-file>: starts the simulated-device program (its device
# described by VYN_SIMULATED_DEVICE), waits for the device to be listed, picks the file in
# the real file dialog and waits for the "device found" step. Leaves the window's geometry
# in WX/WY/... and CX/CY/CW/CH.
open_simulated_with_file()
{
    local x y w h
    start_simulated_listed

    choose_file "$1"
    read -r x y w h <<<"$(step_area)"
    wait_text file-chosen 30 "$x" "$y" "$w" "$h" eng 'Device found' || fail "the device was not found for the file"
}
