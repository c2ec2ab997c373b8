# Helpers of the vyn-dfu tests: each test runs vyn-dfu-simulated (the command-line tool over
# the virtual HID bus) in its own temporary HOME, without a display or a system bus, with
# every run bounded in time and its stdin, stdout, stderr and exit status kept.
set -euo pipefail

: "${VYN_DFU:?}" "${VYN_DFU_SIMULATED:?}" "${MAKE_FIRMWARE_IMAGE:?}"

WORK="$(mktemp -d /tmp/vyn-dfu-test.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home"
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-system-bus"

# Image payloads are compared with what the simulated device received.
IMAGE="$WORK/image.bin"
PAYLOAD="$WORK/payload.bin"
"$MAKE_FIRMWARE_IMAGE" "$IMAGE" version=1.2.0 payloadBytes=27000 payloadOut="$PAYLOAD" >/dev/null

STATUS=0
OUT="$WORK/out"
ERR="$WORK/err"

fail() { echo "FAIL: $*" >&2; echo "--- stdout" >&2; cat "$OUT" >&2 || true; echo "--- stderr" >&2; cat "$ERR" >&2 || true; exit 1; }
log() { echo "$*" >&2; }

# sim SETTINGS ARGS...: runs vyn-dfu-simulated with the device SETTINGS, stdin /dev/null,
# at most 60 s; leaves the exit status in STATUS, the output in $OUT and $ERR.
sim() {
    local settings="$1"
    shift
    set +e
    VYN_SIMULATED_DEVICE="$settings" timeout -k 5 60 "$VYN_DFU_SIMULATED" "$@" </dev/null >"$OUT" 2>"$ERR"
    STATUS=$?
    set -e
}

# expect_status N WHAT: the last run ended with status N.
expect_status() {
    [ "$STATUS" -eq "$1" ] || fail "$2: exit status $STATUS, expected $1"
}

# same_file A B WHAT
same_file() {
    cmp -s "$1" "$2" || fail "$3: $1 differs from $2"
}

# empty_flash DUMP WHAT: the device received nothing.
empty_flash() {
    [ ! -s "$1" ] || fail "$2: the device received $(stat -c %s "$1") bytes"
}
