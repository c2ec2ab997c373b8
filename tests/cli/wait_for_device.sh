#!/usr/bin/env bash
# --wait: a device that is plugged in after the start is found through the hot-plug manager
# and written, also when udev grants access to its node only a moment later; --wait=SECONDS
# gives up with status 4 when none comes; without --wait a device that is not there yet is
# not waited for.
source "$(dirname "$0")/cli-lib.sh"

DUMP="$WORK/flash.bin"
late="appearAfterMs=1500;writeDelayUs=0;version=1.0.0;flashDump=$DUMP"

sim "$late" flash "$IMAGE" --wait --yes
expect_status 0 "--wait for a device plugged in later"
same_file "$DUMP" "$PAYLOAD" "--wait for a device plugged in later"
waiting="$(grep -n "Waiting for a matching device" "$OUT" | cut -d: -f1)"
found="$(grep -n "^Device: " "$OUT" | cut -d: -f1)"
[ -n "$waiting" ] && [ -n "$found" ] && [ "$waiting" -lt "$found" ] || fail "it did not wait before finding the device"

rm -f "$DUMP"
sim "$late" flash "$IMAGE" --wait=20 --yes --json
expect_status 0 "--wait=20 --json"
[ "$(jq -r .event "$OUT" | uniq | head -n 2 | tr '\n' ' ')" = "waiting device " ] || fail "--json: no waiting event first"
same_file "$DUMP" "$PAYLOAD" "--wait=20"

# The device comes too late for the bound.
rm -f "$DUMP"
sim "appearAfterMs=8000;writeDelayUs=0;flashDump=$DUMP" flash "$IMAGE" --wait=1 --yes
expect_status 4 "--wait=1, device after 8 s"
grep -q "No matching device appeared within 1 s" "$ERR" || fail "the time-out is not said"
empty_flash "$DUMP" "--wait=1, device after 8 s"

# Without --wait a device that is not attached yet is not waited for.
sim "$late" flash "$IMAGE" --yes
expect_status 4 "no --wait, device later"
empty_flash "$DUMP" "no --wait, device later"

# --repeat (production line): after an update it waits for the next device and does not
# write the same one again; Ctrl+C then ends it with the last outcome.
rm -f "$DUMP"
start_sim "writeDelayUs=0;version=1.0.0;flashDump=$DUMP" flash "$IMAGE" --repeat --yes --json
wait_for_line "$ERR" "waiting for the next one" 20 || { kill -KILL "$SIM_PID"; fail "--repeat does not wait for the next device"; }
# Time in which a wrong second transfer to the same device would start.
sleep 0.5
kill -INT "$SIM_PID"
wait_sim 30
expect_status 0 "--repeat ended with Ctrl+C after one update"
[ "$(jq -s 'map(select(.event == "start")) | length' "$OUT")" -eq 1 ] || fail "--repeat wrote the same device twice"
same_file "$DUMP" "$PAYLOAD" "--repeat"

# A device plugged in later whose node udev makes openable only 0.7 s afterwards: the first
# report comes while opening still fails with EACCES, udev reports the node again once
# access is granted, and the device is written then.
rm -f "$DUMP"
sim "appearAfterMs=1000;permissionAfterMs=700;writeDelayUs=0;version=1.0.0;flashDump=$DUMP" flash "$IMAGE" --wait --yes
expect_status 0 "--wait for a device whose permission comes late"
same_file "$DUMP" "$PAYLOAD" "--wait for a device whose permission comes late"

log "ok"
