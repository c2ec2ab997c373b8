#!/usr/bin/env bash
# Every documented exit status of vyn-dfu, each from the situation that must cause it, and
# what the device holds afterwards: the whole payload after 0, never a success message
# after a failure.
source "$(dirname "$0")/cli-lib.sh"

NOT_IMAGE="$WORK/not-an-image.bin"
printf 'this is not a firmware image' >"$NOT_IMAGE"
NO_BLOCK="$WORK/no-block.bin"
"$MAKE_FIRMWARE_IMAGE" "$NO_BLOCK" payloadBytes=500 >/dev/null
DUMP="$WORK/flash.bin"
base="writeDelayUs=0;version=1.0.0;flashDump=$DUMP"

# expected status | device settings | arguments | what the device must hold afterwards
cases=(
    "2|$base|"
    "2|$base|nonsense"
    "2|$base|list --bogus"
    "2|$base|list extra"
    "2|$base|info"
    "2|$base|info $WORK/missing.bin"
    "2|$base|info $IMAGE --lang fr"
    "2|$base|flash"
    "2|$base|flash $IMAGE --wait=soon"
    "2|$base|flash $IMAGE --yes=1"
    "2|$base|flash $IMAGE --device"
    "3|$base|info $NOT_IMAGE"
    "3|$base|flash $NOT_IMAGE --yes|empty"
    "3|$base|flash $NO_BLOCK --yes|empty"
    "4|present=no;$base|flash $IMAGE --yes"
    "4|count=2;$base|flash $IMAGE --yes|empty"
    "4|$base|flash $IMAGE --yes --device /dev/hidraw-elsewhere|empty"
    "4|manufacturer=Other;$base|flash $IMAGE --yes|empty"
    "4|present=no;$base|flash $IMAGE --yes --wait=1"
    "5|openFails=yes;$base|flash $IMAGE --yes|empty"
    "5|openFails=yes;$base|flash $IMAGE --yes --json|empty"
    "1|failAtWrite=20;$base|flash $IMAGE --yes"
    "1|unplugAtWrite=30;$base|flash $IMAGE --yes"
    "0|$base|--help"
    "0|$base|--version"
    "0|$base|flash --help"
    "0|$base|list"
    "0|$base|info $IMAGE"
    "0|$base|flash $IMAGE --yes|payload"
    "0|$base|flash $IMAGE|payload"
)

for row in "${cases[@]}"; do
    IFS='|' read -r expected settings args holds <<<"$row"
    rm -f "$DUMP"
    # shellcheck disable=SC2086
    sim "$settings" $args
    expect_status "$expected" "vyn-dfu $args ($settings)"

    case "$holds" in
        payload) same_file "$DUMP" "$PAYLOAD" "vyn-dfu $args" ;;
        empty)   empty_flash "$DUMP" "vyn-dfu $args" ;;
    esac

    if [ "$expected" -ne 0 ] && grep -qi "finished" "$OUT" "$ERR"; then
        fail "vyn-dfu $args: a failure that reports success"
    fi

    if [ "$expected" -eq 1 ]; then
        grep -q "Update failed" "$ERR" || fail "vyn-dfu $args: the failure is not said"
    fi
done

# No permission: the message names the node and the rule that fixes it.
sim "openFails=yes;$base" flash "$IMAGE" --yes
grep -q "Cannot open /dev/hidraw-simulated0: permission denied" "$ERR" || fail "no permission: the node is not named"
grep -q "70-vyn-updater.rules" "$ERR" || fail "no permission: the udev rule is not named"
sim "openFails=yes;$base" flash "$IMAGE" --yes --json
[ "$(tail -n 1 "$OUT" | jq -c '[.event, .exitCode, .reason]')" = '["fail",5,"noPermission"]' ] || fail "no permission: JSON"

# info names the target: the default IDs when the image leaves them 0, else its own.
OWN="$WORK/own-ids.bin"
"$MAKE_FIRMWARE_IMAGE" "$OWN" vendorId=1234 productId=abcd payloadBytes=1080 >/dev/null
sim "$base" info "$IMAGE"
grep -qx 'Target device:   9527:c157 (default IDs), manufacturer "VYN", product "VYN DFU"' "$OUT" || fail "info: default target"
sim "$base" info "$OWN"
grep -qx 'Target device:   1234:abcd, manufacturer "VYN", product "VYN DFU"' "$OUT" || fail "info: own target IDs"
grep -qx 'Payload:         1080 bytes, 2 blocks of 540 bytes' "$OUT" || fail "info: payload"

# The version matches the program's.
sim "$base" --version
grep -qx "vyn-dfu $EXPECTED_VERSION" "$OUT" || fail "--version does not print $EXPECTED_VERSION"

log "ok"
