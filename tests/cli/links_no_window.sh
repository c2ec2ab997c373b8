#!/usr/bin/env bash
# vyn-dfu is built on the engine alone: it links the system's hidapi and no X, font or
# window library, and runs without a display, a HOME or a system bus. The simulated build
# holds no hidapi.
source "$(dirname "$0")/cli-lib.sh"
: "${VYN_DFU:?the shipped vyn-dfu}"

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

needed "$VYN_DFU" >"$OUT"
grep -qx 'libhidapi-hidraw.so.0' "$OUT" || fail "vyn-dfu does not link libhidapi-hidraw"
if grep -Ei '^lib(X|x11|xcb|GL|freetype|fontconfig|gtk|gdk|asound|webkit|curl)' "$OUT"; then
    fail "vyn-dfu links window or display libraries"
fi
# Nothing it loads at run time either.
env -u DISPLAY ldd "$VYN_DFU" >"$OUT"
! grep -Ei 'libX11|libxcb|libfreetype|libfontconfig' "$OUT" || fail "vyn-dfu loads X or font libraries"

needed "$VYN_DFU_SIMULATED" >"$OUT"
! grep -q 'hidapi' "$OUT" || fail "vyn-dfu-simulated links hidapi"

# No display, no HOME, no system bus.
set +e
env -i PATH=/usr/bin:/bin DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/none" "$VYN_DFU" --help >"$OUT" 2>"$ERR"
STATUS=$?
set -e
expect_status 0 "vyn-dfu --help with an empty environment"
grep -q "flash FILE" "$OUT" || fail "no help text"

set +e
env -i PATH=/usr/bin:/bin "$VYN_DFU" list --json >"$OUT" 2>"$ERR"
STATUS=$?
set -e
expect_status 0 "vyn-dfu list with an empty environment"
jq -e '.devices | type == "array"' "$OUT" >/dev/null || fail "vyn-dfu list --json gives no device list"

log "ok"
