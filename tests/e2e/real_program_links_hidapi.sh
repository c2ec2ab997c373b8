#!/usr/bin/env bash
# The shipped program reaches devices through the system's hidapi and contains nothing
# of the simulated device; the simulated program is the other way round.
source "$(dirname "$0")/e2e-lib.sh"

libraries="$(ldd "$UPDATER_APP")"
symbols="$(nm -C "$UPDATER_APP")"
grep -q "libhidapi-hidraw" <<<"$libraries" || fail "the program does not link libhidapi-hidraw"
grep -q "vhid::" <<<"$symbols" && fail "the program contains the virtual HID bus"
grep -q "SimulatedDeviceSettings" <<<"$symbols" && fail "the program contains the simulated device"

libraries="$(ldd "$UPDATER_SIMULATED_APP")"
symbols="$(nm -C "$UPDATER_SIMULATED_APP")"
grep -q "libhidapi" <<<"$libraries" && fail "the simulated program links libhidapi"
grep -q "vhid::Bus::get" <<<"$symbols" || fail "the simulated program lacks the virtual HID bus"
log "ok"
