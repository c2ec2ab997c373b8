#!/usr/bin/env bash
# The window follows the desktop's scale. At 2x, given in each of the ways a Linux desktop
# gives it (GDK_SCALE, the Xft.dpi resource, the XSETTINGS Gdk/WindowScalingFactor of a
# settings daemon), the window is twice as large in pixels as at 1x, and its buttons and
# text are drawn twice as large. The 2x window's screenshot is left in the artefacts.
source "$(dirname "$0")/e2e-lib.sh"

start_x

# measure <name> <scale>: starts the program, waits for its first search, and sets SIZE
# (window), BUTTONS (width of the button row), BUTTON_H (Start Update's height) and TEXT_H
# (height of the status line's letters), all in pixels; then ends the program.
measure()
{
    local name=$1 s=$2 file cx cy cw ch
    start_app "$UPDATER_APP" "$name"
    wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window ($name)"
    eval "$(xdo getwindowgeometry --shell "$wid")"
    SIZE="${WIDTH}x${HEIGHT}"
    cx=$(( X + BORDER * s )); cy=$(( Y + (BORDER + TITLE_BAR) * s ))
    cw=$(( WIDTH - 2 * BORDER * s )); ch=$(( HEIGHT - (2 * BORDER + TITLE_BAR) * s ))
    wait_text "$name" 30 "$cx" "$cy" "$cw" $(( 25 * s )) eng 'No device found' || fail "the status line does not read at $name"
    file="$ART/$name.png"
    # The two buttons' row, above the version text; Start Update alone for its height.
    BUTTONS="$(convert "$file" -crop "$(( 340 * s ))x$(( 20 * s ))+$cx+$(( cy + ch - 50 * s ))" +repage \
                  -fuzz 3% -transparent '#C0C0C0' -trim -format '%w' info:)"
    BUTTON_H="$(convert "$file" -crop "$(( 140 * s ))x$(( 40 * s ))+$(( cx + 30 * s ))+$(( cy + ch - 48 * s ))" +repage \
                  -fuzz 3% -transparent '#C0C0C0' -trim -format '%h' info:)"
    TEXT_H="$(convert "$file" -crop "$(( cw - 20 * s ))x$(( 25 * s ))+$(( cx + 10 * s ))+$cy" +repage \
                  -colorspace Gray -threshold 50% -negate -trim -format '%h' info:)"
    log "$name: window $SIZE, button row $BUTTONS px wide, Start Update $BUTTON_H px high, status text $TEXT_H px high"
    kill "$APP_PID"
    wait_exit "$APP_PID" 15 || fail "the program did not end ($name)"
}

# twice <what> <at-1x> <at-2x>: the second is twice the first, give or take a pixel of rounding.
twice()
{
    local d=$(( $3 - 2 * $2 ))
    [ "${d#-}" -le 2 ] || fail "$1 at 2x is $3, not twice $2"
}

# about_twice <what> <at-1x> <at-2x>: drawn letters scale too, within the rounding of their outlines.
about_twice()
{
    [ $(( $3 * 10 )) -ge $(( $2 * 17 )) ] && [ $(( $3 * 10 )) -le $(( $2 * 23 )) ] || fail "$1 at 2x is $3, not about twice $2"
}

measure scale-1x 1
read -r w1 h1 <<<"${SIZE/x/ }"
buttons1=$BUTTONS; button1=$BUTTON_H; text1=$TEXT_H

check_2x()
{
    local how=$1 w2 h2
    measure "scale-2x-$how" 2
    read -r w2 h2 <<<"${SIZE/x/ }"
    twice "the window's width ($how)" "$w1" "$w2"
    twice "the window's height ($how)" "$h1" "$h2"
    twice "the button row ($how)" "$buttons1" "$BUTTONS"
    twice "Start Update's height ($how)" "$button1" "$BUTTON_H"
    about_twice "the status text ($how)" "$text1" "$TEXT_H"
    log "2x through $how: ok"
}

GDK_SCALE=2 check_2x GDK_SCALE
cp "$ART/scale-2x-GDK_SCALE.png" "$E2E_ARTEFACT_DIR/desktop-scale-2x.png"

"$XWINDOW_HELPER" set-resources "Xft.dpi:	192" || fail "cannot set Xft.dpi"
check_2x Xft.dpi
"$XWINDOW_HELPER" set-resources "" || fail "cannot clear the resources"

"$XWINDOW_HELPER" xsettings-scale 2 >"$WORK/xsettings" 2>&1 &
STARTED_PIDS+=($!)
for _ in $(seq 50); do grep -q ready "$WORK/xsettings" && break; sleep 0.1; done
grep -q ready "$WORK/xsettings" || fail "no settings daemon: $(cat "$WORK/xsettings")"
check_2x Gdk-WindowScalingFactor
log "ok"
