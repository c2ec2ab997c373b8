#!/usr/bin/env bash
# The window with a site record in its settings file (updater.conf, key site-record): a row
# that waited from an earlier run (its server was down) is sent when the window starts, and
# the window's own update reaches the server with its final outcome and the content of the
# local record, field for field.
source "$(dirname "$0")/e2e-lib.sh"
source "$(dirname "$0")/../support/postgres-lib.sh"
: "${VYN_DFU_SIMULATED:?}"

pg_init
export VYN_UPDATER_HISTORY="$WORK/station.sqlite"
settings="$HOME/Documents/VYN/USB_HID_Updater"
mkdir -p "$settings"
printf '# the line'\''s site record\nsite-record = %s\n' "$PG_CONNINFO" >"$settings/updater.conf"

"$MAKE_FIRMWARE_IMAGE" "$HOME/demo-firmware.bin" payloadBytes=10800 >/dev/null || fail "cannot make the firmware image"

# An earlier run of vyn-dfu while the server was down: its row waits in the outbox.
pg_stop
VYN_SIMULATED_DEVICE="writeDelayUs=0;version=1.0.3;serial=EARLIER" timeout -k 5 60 "$VYN_DFU_SIMULATED" \
    flash "$HOME/demo-firmware.bin" --yes --site-record "$PG_CONNINFO" </dev/null >/dev/null 2>"$WORK/earlier.err" \
    || fail "the earlier update failed"
grep -q "site record could not be written" "$WORK/earlier.err" || fail "the earlier run did not say the server was away"
pg_start

export VYN_SIMULATED_DEVICE="manufacturer=VYN;product=VYN DFU;version=1.0.3;writeDelayUs=0;serial=WINDOW-1"
open_simulated_with_file "$HOME/demo-firmware.bin"
wait_until 60 '[ "$(on_server "WHERE serial = '"'EARLIER'"'")" -eq 1 ]' || fail "the waiting row was not sent when the window started"

click $(start_update_xy)
dismiss_alert "Upgrade finished!" success-alert "restart the upgraded device"
wait_until 60 '[ "$(pg_sql "SELECT outcome FROM vyn_updates WHERE serial = '"'WINDOW-1'"'")" = success ]' \
    || fail "the window's update did not reach the site record with its outcome"

click "$(close_button_x)" "$(close_button_y)"
wait_exit "$APP_PID" 15 || fail "the close button did not end the program"

# The site's rows are the local record's, field for field, each once.
VYN_SIMULATED_DEVICE="present=no" "$VYN_DFU_SIMULATED" history --json >"$WORK/local.json" 2>/dev/null || fail "history --json"
station="$(jq -r .station "$WORK/local.json")"
VYN_SIMULATED_DEVICE="present=no" "$VYN_DFU_SIMULATED" history --site-record "$PG_CONNINFO" --station "$station" --json \
    >"$WORK/site.json" 2>/dev/null || fail "history --site-record --json"
jq -S '.updates | sort_by(.id)' "$WORK/local.json" >"$WORK/local-rows.json"
jq -S '[.updates[] | del(.station)] | sort_by(.id)' "$WORK/site.json" >"$WORK/site-rows.json"
[ "$(jq length "$WORK/local-rows.json")" -eq 2 ] || fail "the local record holds $(jq length "$WORK/local-rows.json") rows, not 2"
[ "$(jq -r '.[] | select(.serial == "WINDOW-1") | .frontEnd' "$WORK/local-rows.json")" = window ] || fail "the window's row is not the window's"
cmp -s "$WORK/local-rows.json" "$WORK/site-rows.json" || { diff "$WORK/local-rows.json" "$WORK/site-rows.json" >&2; fail "the site's rows differ from the local record's"; }
VYN_SIMULATED_DEVICE="present=no" "$VYN_DFU_SIMULATED" history --pending --json >"$WORK/pending.json" 2>/dev/null
[ "$(jq '.pending | length' "$WORK/pending.json")" -eq 0 ] || fail "rows still wait to be sent"

log "ok"
