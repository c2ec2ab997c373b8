#!/usr/bin/env bash
# --json: list and info print one JSON object with the documented keys; flash prints one
# JSON object per line (device, start, progress..., finish or fail), nothing else on stdout.
source "$(dirname "$0")/cli-lib.sh"

DUMP="$WORK/flash.bin"
device="writeDelayUs=0;path=/dev/hidraw-sim7;manufacturer=VYN;product=VYN DFU;serial=SN-0042;version=1.0.0;flashDump=$DUMP"

# list: the served device with every key; --all also lists another vendor's device.
sim "$device" list --json
expect_status 0 "list --json"
jq -e '.devices | length == 1' "$OUT" >/dev/null || fail "list --json: not one device"
jq -e '.devices[0] == {"path":"/dev/hidraw-sim7","vendorId":"9527","productId":"c157","manufacturer":"VYN",
                       "product":"VYN DFU","serial":"SN-0042","port":"","interface":0,"usagePage":"ff00","version":"1.0.0"}' "$OUT" >/dev/null \
    || fail "list --json: wrong device keys or values"

sim "vendorId=046d;productId=c52b;manufacturer=Logitech;product=Receiver" list --json
jq -e '.devices == []' "$OUT" >/dev/null || fail "list shows a device the updater does not serve"
sim "vendorId=046d;productId=c52b;manufacturer=Logitech;product=Receiver" list --all --json
jq -e '.devices[0].vendorId == "046d" and .devices[0].product == "Receiver"' "$OUT" >/dev/null \
    || fail "list --all misses another vendor's device"

# info: every documented key, the notes in the chosen language.
sim "$device" info "$IMAGE" --json --lang en
expect_status 0 "info --json"
jq -e '(keys | sort) == (["blockSize","blocks","complete","description","file","finishWaitSeconds","formatVersion",
        "language","manufacturer","missingBytes","payloadBytes","product","productId","releaseNotes","sha256","signature",
        "unsentBytes","valid","vendorId","version"] | sort)
    and ((.signature | keys | sort) == (["file","keyId","problem","state","trusted","trustedComment","valid"] | sort))
    and .signature.state == "missing"' \
    "$OUT" >/dev/null || fail "info --json: keys differ"
jq -e '.valid and .complete and .missingBytes == 0 and .unsentBytes == 0 and .blocks == 50 and .payloadBytes == 27000 and .version == "1.2.0"
       and .vendorId == "9527" and .productId == "c157" and .formatVersion == 2 and .finishWaitSeconds == 0
       and (.releaseNotes | startswith("Demonstration firmware."))' "$OUT" >/dev/null \
    || fail "info --json: wrong values"

sim "$device" info "$IMAGE" --json --lang zh-CN
jq -e '.language == "zh-CN" and .releaseNotes == "演示固件。"' "$OUT" >/dev/null || fail "info --lang zh-CN: wrong notes"
sim "$device" info "$IMAGE" --json --lang zh-TW
jq -e '.releaseNotes == "演示韌體。"' "$OUT" >/dev/null || fail "info --lang zh-TW: wrong notes"

# Without --lang the window's stored setting decides.
mkdir -p "$HOME/Documents/VYN/USB_HID_Updater"
printf 'zh-TW' | head -c 32 >"$HOME/Documents/VYN/USB_HID_Updater/config.cfg"
truncate -s 32 "$HOME/Documents/VYN/USB_HID_Updater/config.cfg"
sim "$device" info "$IMAGE" --json
jq -e '.releaseNotes == "演示韌體。"' "$OUT" >/dev/null || fail "info does not follow the stored language"

# flash: JSON lines only, in order, ending with finish; progress climbs to 100.
sim "$device" flash "$IMAGE" --json
expect_status 0 "flash --json"
while IFS= read -r line; do
    jq -e . >/dev/null 2>&1 <<<"$line" || fail "flash --json: not a JSON line: $line"
done <"$OUT"
events="$(jq -r .event "$OUT" | uniq | tr '\n' ' ')"
[ "$events" = "device start progress finish " ] || fail "flash --json: events $events"
jq -s -e 'map(select(.event == "device")) | length == 1 and .[0].path == "/dev/hidraw-sim7"
                 and .[0].deviceVersion == "1.0.0" and .[0].imageVersion == "1.2.0"' "$OUT" >/dev/null || fail "flash --json: device event"
jq -s -e 'map(select(.event == "start")) | length == 1 and .[0].blocks == 50 and .[0].bytes == 27000' "$OUT" >/dev/null || fail "flash --json: start event"
[ "$(jq -c 'select(.event == "progress") | .percent' "$OUT" | tail -n 1)" = "100" ] || fail "flash --json: progress does not reach 100"
[ "$(jq -c 'select(.event == "progress")' "$OUT" | wc -l)" -eq 51 ] || fail "flash --json: not one progress line per block"
jq -s -e 'map(select(.event == "finish")) | length == 1 and .[0].exitCode == 0' "$OUT" >/dev/null || fail "flash --json: finish event"
same_file "$DUMP" "$PAYLOAD" "flash --json"

# A failed transfer ends with a fail line that carries the exit status.
sim "$device;failAtWrite=40" flash "$IMAGE" --json
expect_status 1 "flash --json, failing device"
[ "$(tail -n 1 "$OUT" | jq -c '[.event, .exitCode]')" = '["fail",1]' ] || fail "flash --json: no fail line at the end"
jq -s -e 'map(select(.event == "finish")) == []' "$OUT" >/dev/null || fail "flash --json: finish after a failure"

log "ok"
