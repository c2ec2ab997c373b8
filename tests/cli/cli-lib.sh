# Helpers of the vyn-dfu tests: each test runs vyn-dfu-simulated (the command-line tool over
# the virtual HID bus) in its own temporary HOME, without a display or a system bus, with
# every run bounded in time and its stdin, stdout, stderr and exit status kept.
set -euo pipefail

: "${VYN_DFU_SIMULATED:?}" "${MAKE_FIRMWARE_IMAGE:?}"

WORK="$(mktemp -d /tmp/vyn-dfu-test.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home"
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-system-bus"
# The system's trusted keys (/etc/vyn-device-updater/trusted-keys) are this folder's, empty
# unless a test puts keys in it.
export VYN_UPDATER_TRUSTED_KEYS_FOLDER="$WORK/system-trusted-keys"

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

# start_sim SETTINGS ARGS...: starts vyn-dfu-simulated in the background (its own pid in
# SIM_PID, nothing between it and the signals a test sends), stdin /dev/null.
start_sim() {
    local settings="$1"
    shift
    # The last run's output must not pass for this one's before it has started.
    rm -f "$OUT" "$ERR"
    # A script's background job starts with SIGINT ignored, which the program would keep;
    # a person's Ctrl+C reaches a program that has it at its default.
    env --default-signal=INT,TERM,HUP VYN_SIMULATED_DEVICE="$settings" "$VYN_DFU_SIMULATED" "$@" \
        </dev/null >"$OUT" 2>"$ERR" &
    SIM_PID=$!
}

# wait_sim SECONDS: waits for the background run to end (killing it after SECONDS) and
# leaves its exit status in STATUS.
wait_sim() {
    local i
    for i in $(seq $(( $1 * 20 ))); do
        kill -0 "$SIM_PID" 2>/dev/null || break
        sleep 0.05
    done
    if kill -0 "$SIM_PID" 2>/dev/null; then
        kill -KILL "$SIM_PID"
        wait "$SIM_PID" || true
        fail "vyn-dfu-simulated did not end within $1 s"
    fi
    set +e
    wait "$SIM_PID"
    STATUS=$?
    set -e
}

# wait_for_line FILE PATTERN SECONDS: true once FILE has a line matching PATTERN.
wait_for_line() {
    local i
    for i in $(seq $(( $3 * 20 ))); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}
