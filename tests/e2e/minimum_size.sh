#!/usr/bin/env bash
# The window cannot be made smaller than 350 x 350: dragging its bottom-right border far
# inwards stops at that size.
# Dragging outwards makes it larger, and the content follows.
source "$(dirname "$0")/e2e-lib.sh"

start_x
start_app "$UPDATER_APP" updater
wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window"
geometry "$wid"
log "start size ${WW}x${WH}"
[ "$WW" -ge 350 ] && [ "$WH" -ge 350 ] || fail "starts smaller than 350 x 350"

# drag <from-x> <from-y> <to-x> <to-y>, in small steps as a hand would.
drag()
{
    xdo mousemove --sync "$1" "$2"
    sleep 0.2
    xdo mousedown 1
    local i
    for i in $(seq 1 10); do
        xdo mousemove --sync $(( $1 + ($3 - $1) * i / 10 )) $(( $2 + ($4 - $2) * i / 10 ))
        sleep 0.05
    done
    sleep 0.2
    xdo mouseup 1
    sleep 0.5
}

cornerX=$(( WX + WW - 2 )); cornerY=$(( WY + WH - 2 ))
drag "$cornerX" "$cornerY" $(( cornerX - 250 )) $(( cornerY - 250 ))
geometry "$wid"
shot smallest >/dev/null
log "after dragging inwards: ${WW}x${WH}"
[ "$WW" -eq 350 ] && [ "$WH" -eq 350 ] || fail "the window became ${WW}x${WH}"
log "size hint for window managers: $("$XWINDOW_HELPER" min-size "$wid")"

cornerX=$(( WX + WW - 2 )); cornerY=$(( WY + WH - 2 ))
drag "$cornerX" "$cornerY" $(( cornerX + 150 )) $(( cornerY + 100 ))
geometry "$wid"
file="$(shot larger)"
log "after dragging outwards: ${WW}x${WH}"
[ "$WW" -eq 500 ] && [ "$WH" -eq 450 ] || fail "the window became ${WW}x${WH}"
# The progress bar spans the widened content.
[ "$(pixel "$file" $(( CX + CW - 3 )) "$(progress_row)")" = "$BAR_COLOUR" ] || fail "the content did not follow the window"
log "ok"
