#!/usr/bin/env bash
# Several matching devices: flash refuses and lists them all unless --device picks one, and
# then only that one is written. A device that already runs the image's version is written
# only with --force.
source "$(dirname "$0")/cli-lib.sh"

DUMP="$WORK/flash.bin"
three="count=3;writeDelayUs=0;path=/dev/hidraw-sim;version=1.0.0;flashDump=$DUMP"

sim "$three" flash "$IMAGE" --yes
expect_status 4 "three devices without --device"
for path in /dev/hidraw-sim /dev/hidraw-sim-1 /dev/hidraw-sim-2; do
    grep -q -- "$path" "$ERR" || fail "the refusal does not list $path"
done
for k in "" -1 -2; do empty_flash "$DUMP$k" "three devices without --device"; done

sim "$three" flash "$IMAGE" --yes --json
jq -s -e 'map(select(.event == "fail")) | length == 1 and .[0].reason == "severalDevices"
                 and (.[0].devices | map(.path) | sort) == ["/dev/hidraw-sim","/dev/hidraw-sim-1","/dev/hidraw-sim-2"]' \
    "$OUT" >/dev/null \
    || fail "the JSON refusal does not list the devices"

sim "$three" flash "$IMAGE" --yes --device /dev/hidraw-sim-1
expect_status 0 "--device /dev/hidraw-sim-1"
same_file "$DUMP-1" "$PAYLOAD" "--device /dev/hidraw-sim-1"
empty_flash "$DUMP" "--device /dev/hidraw-sim-1, first device"
empty_flash "$DUMP-2" "--device /dev/hidraw-sim-1, third device"

# list shows every one of them.
sim "$three" list
[ "$(grep -c '^/dev/hidraw-sim' "$OUT")" -eq 3 ] || fail "list does not show three devices"

# Same version: said, nothing written, status 7 (up to date); --force writes.
same="writeDelayUs=0;version=1.2.0;flashDump=$DUMP"
rm -f "$DUMP"
sim "$same" flash "$IMAGE" --yes
expect_status 7 "device already at the image's version"
grep -q "already runs version 1.2.0" "$OUT" || fail "the same version is not said"
empty_flash "$DUMP" "device already at the image's version"

sim "$same" flash "$IMAGE" --yes --force
expect_status 0 "--force"
same_file "$DUMP" "$PAYLOAD" "--force"

log "ok"
