#!/usr/bin/env bash
# The update rules as vyn-dfu wires them, one case per option (the rules themselves are
# proven in-process by tests/engine/UpdateBatchTests.cpp and RunScheduleTests.cpp): a hub's devices are one batch
# under --wait, a check takes the devices that would join the batch while it is written, a station ends after its --wait also when nothing needed writing, one-device
# --repeat writes a second device and a re-plugged one, a --serial that finds nothing is said
# and ends non-zero, an interrupted device that reports the image's version is written, so is
# one whose last update failed part way, a value whose device joins later is found, a station
# waits for a device still being asked and takes a device again once access is granted, and
# list asks versions by the engine's rule.
source "$(dirname "$0")/cli-lib.sh"

DUMP="$WORK/flash.bin"
clear_dumps() { rm -f "$DUMP" "$DUMP"-*; }

# A hub whose four devices enumerate 100 ms apart: all four are written.
hub="version=1.0.3;count=4;serial=SN;appearAfterMs=500;plugEveryMs=100;writeDelayUs=300;flashDump=$DUMP"
clear_dumps
sim "$hub" flash "$IMAGE" --all --wait --yes
expect_status 0 "--all --wait over a hub"
grep -q "Summary: 4 of 4 device(s) updated" "$OUT" || fail "--all --wait: not every device of the hub was written"
for k in "" -1 -2 -3; do same_file "$DUMP$k" "$PAYLOAD" "--all --wait, device$k"; done
clear_dumps
sim "$hub" flash "$IMAGE" --check --all --wait --yes
expect_status 0 "--check --all --wait over a hub"
[ "$(grep -c ": check passed" "$OUT")" -eq 4 ] || fail "--check --all --wait: not every device of the hub was checked"

# Devices 1.5 s apart: the second comes after the bus was quiet for a second, but while the
# first is still written (200 blocks), so it joins the batch; --check --wait says so too.
"$MAKE_FIRMWARE_IMAGE" "$WORK/long.bin" version=1.2.0 payloadBytes=108000 >/dev/null || fail "cannot make the long image"
apart="version=1.0.3;count=2;serial=J;plugEveryMs=1500;writeDelayUs=2000"
sim "$apart" flash "$WORK/long.bin" --check --all --wait --yes
expect_status 0 "--check --all --wait, devices 1.5 s apart"
[ "$(grep -c ": check passed" "$OUT")" -eq 2 ] || fail "--check --all --wait did not check the device that would join the batch"
sim "$apart" flash "$WORK/long.bin" --all --wait --yes
expect_status 0 "--all --wait, devices 1.5 s apart"
grep -q "Summary: 2 of 2 device(s) updated" "$OUT" || fail "--all --wait did not write the device that joined the batch"

# A station whose devices are all up to date ends after its --wait, with status 7.
sim "version=1.2.0;count=2;serial=UP" flash "$IMAGE" --all --repeat --wait=2 --yes
expect_status 7 "--all --repeat --wait=2, every device up to date"
grep -q "No further device came within 2 s" "$OUT" || fail "the station's end is not said"

# One-device --repeat: a second device attached meanwhile is written too, and the first again
# once it was plugged in again; the run ends after --wait=3 without a device.
clear_dumps
sim "count=2;plugEveryMs=300;replugFirstAfterMs=3500;serial=R;writeDelayUs=300;version=1.0.3;flashDump=$DUMP" \
    flash "$IMAGE" --repeat --wait=3 --yes --json
expect_status 0 "--repeat with a second device and a re-plug"
[ "$(jq -s 'map(select(.event == "finish")) | length' "$OUT")" -eq 3 ] || fail "--repeat did not write three times"
same_file "$DUMP-1" "$PAYLOAD" "--repeat, the second device"

# A serial that finds nothing is said, by value, before writing; the other is written; status 4.
clear_dumps
sim "count=2;serial=SN;writeDelayUs=0;version=1.0.3;flashDump=$DUMP" flash "$IMAGE" --serial SN --serial NOPE --yes
expect_status 4 "--serial SN --serial NOPE"
grep -q 'No matching device with serial "NOPE" is attached' "$ERR" || fail "the serial that found nothing is not named"
same_file "$DUMP" "$PAYLOAD" "--serial SN beside NOPE"
empty_flash "$DUMP-1" "a device no serial picked"

# A device whose last update was interrupted is written, though it reports the image's version.
# (a slow device, killed while it is written, leaves its row "writing" for a process that is gone)
start_sim "serial=INT;version=1.0.3;writeDelayUs=100000" flash "$IMAGE" --yes --json
wait_for_line "$OUT" '"event": "start"' 20 || { kill -KILL "$SIM_PID"; fail "the first transfer did not start"; }
kill -KILL "$SIM_PID"
wait "$SIM_PID" 2>/dev/null || true
clear_dumps
sim "serial=INT;version=1.2.0;writeDelayUs=0;flashDump=$DUMP" flash "$IMAGE" --yes
expect_status 0 "an interrupted device that reports the image's version"
grep -q "was interrupted" "$ERR" || fail "the interrupted update is not said"
same_file "$DUMP" "$PAYLOAD" "an interrupted device that reports the image's version"

# A device whose last update failed part way holds part of an image: it is written again,
# though it reports the image's version, with no --force.
sim "serial=PART;version=1.2.0;unplugAtWrite=50;writeDelayUs=0" flash "$IMAGE" --force --yes
expect_status 1 "a device unplugged while it is written"
clear_dumps
sim "serial=PART;version=1.2.0;writeDelayUs=0;flashDump=$DUMP" flash "$IMAGE" --yes
expect_status 0 "a device that failed part way, reporting the image's version"
same_file "$DUMP" "$PAYLOAD" "a device that failed part way"

# A selector value whose device comes while the batch is written is found, not "not found".
clear_dumps
sim "serial=SN-A;count=2;version=1.0.3;plugEveryMs=1500;writeDelayUs=2000;flashDump=$DUMP" \
    flash "$IMAGE" --serial SN-A --serial SN-A-1 --wait --yes --json
expect_status 0 "--serial SN-A --serial SN-A-1 --wait, the second plugged in later"
[ "$(jq -s 'map(select(.event == "notFound")) | length' "$OUT")" -eq 0 ] || fail "a value whose device came is said not found"
for k in "" -1; do same_file "$DUMP$k" "$PAYLOAD" "--serial ... --wait, device$k"; done

# A station: a device plugged in as its quiet time runs out, still being asked for its version
# (it never answers), is written.
clear_dumps
sim "serial=M;count=2;version=1.0.3;plugEveryMs=3500;answersVersion=no;writeDelayUs=0;flashDump=$DUMP" \
    flash "$IMAGE" --all --repeat --wait=2 --yes
expect_status 0 "--all --repeat --wait=2, the second device as the wait runs out"
grep -q "Summary: 2 of 2 device(s) updated" "$OUT" || fail "the station missed the second device"

# A station takes a device again once udev has granted access to it.
clear_dumps
start_sim "serial=SN;count=2;version=1.0.3;appearAfterMs=300;plugEveryMs=200;permissionAfterMs=2500;writeDelayUs=0;flashDump=$DUMP" \
    flash "$IMAGE" --all --repeat --yes --json
for i in $(seq 400); do
    [ "$(jq -s 'map(select(.event == "finish")) | length' "$OUT" 2>/dev/null || echo 0)" -ge 2 ] && break
    sleep 0.05
done
kill -INT "$SIM_PID"
wait_sim 30
expect_status 0 "--all --repeat, access granted late, then Ctrl+C"
for k in "" -1; do same_file "$DUMP$k" "$PAYLOAD" "access granted late, device$k"; done

# An image that names another maker's device (a security key's IDs): that device is written
# only when it is named with --device PATH; --yes and --force do not cover it.
KEY_IMAGE="$WORK/key.bin"
"$MAKE_FIRMWARE_IMAGE" "$KEY_IMAGE" vendorId=1050 productId=0407 version=1.2.0 payloadBytes=27000 >/dev/null
clear_dumps
sim "vendorId=1050;productId=0407;writeDelayUs=0;flashDump=$DUMP" flash "$KEY_IMAGE" --yes --force
expect_status 3 "an image for another maker's device, not named"
grep -q "a device of another maker; nothing was written" "$ERR" || fail "another maker's device is not said"
empty_flash "$DUMP" "another maker's device, not named"
sim "vendorId=1050;productId=0407;writeDelayUs=0;flashDump=$DUMP" flash "$KEY_IMAGE" --device /dev/hidraw-simulated0 --yes
expect_status 0 "another maker's device named with --device"
[ -s "$DUMP" ] || fail "another maker's device named with --device was not written"

# A device newer than the image is left alone (status 7) unless --force.
sim "version=1.10.0;writeDelayUs=0;flashDump=$DUMP" flash "$IMAGE" --yes
expect_status 7 "a device on a newer version"
grep -q "newer than the image's 1.2.0" "$OUT" || fail "the newer version is not said"

# list asks versions by the engine's rule: the device in its update mode is asked, also with --all.
sim "version=1.0.7;writeDelayUs=0" list --all
grep -q "version 1.0.7" "$OUT" || fail "list --all does not ask the update-mode device for its version"

log "ok"
