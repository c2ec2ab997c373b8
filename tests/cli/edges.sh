#!/usr/bin/env bash
# vyn-dfu at its edges, as a new user meets them: file names that are not ASCII, closed or
# full output, files that cannot be read or end inside their payload, a device that cannot
# be opened, narrow and dumb terminals, option mistakes, production runs that end; and
# what experienced users reach for: --check, --serial, short options, -q and -v, "-" as FILE.
source "$(dirname "$0")/cli-lib.sh"

DUMP="$WORK/flash.bin"
device="writeDelayUs=0;version=1.0.0;serial=SN-7;flashDump=$DUMP"

# A file named in Chinese is found and written.
NAMED="$WORK/固件 测试.bin"
cp "$IMAGE" "$NAMED"
sim "$device" info "$NAMED"
expect_status 0 "info on a Chinese file name"
sim "$device" flash "$NAMED" --yes
expect_status 0 "flash of a Chinese file name"
same_file "$DUMP" "$PAYLOAD" "flash of a Chinese file name"

# Standard output closed: no hang, nothing written, status 2.
rm -f "$DUMP"
set +e
VYN_SIMULATED_DEVICE="$device" timeout -k 5 30 "$VYN_DFU_SIMULATED" flash "$IMAGE" --yes </dev/null >&- 2>"$ERR"
STATUS=$?
set -e
expect_status 2 "flash with standard output closed"
grep -q "cannot write to standard output" "$ERR" || fail "closed output: not said"
empty_flash "$DUMP" "flash with standard output closed"

# Standard output full: the same, and list and info say so too.
set +e
VYN_SIMULATED_DEVICE="$device" timeout -k 5 30 "$VYN_DFU_SIMULATED" flash "$IMAGE" --yes </dev/null >/dev/full 2>"$ERR"
STATUS=$?
set -e
expect_status 2 "flash into /dev/full"
empty_flash "$DUMP" "flash into /dev/full"
for command in list "info $IMAGE" --version; do
    set +e
    VYN_SIMULATED_DEVICE="$device" "$VYN_DFU_SIMULATED" $command </dev/null >/dev/full 2>"$ERR"
    STATUS=$?
    set -e
    expect_status 2 "$command into /dev/full"
    grep -q "No space left on device" "$ERR" || fail "$command into /dev/full: not said"
done

# A file cut inside its last block (an interrupted download) is refused, saying how much
# is missing, unless --force, which writes zeros in the missing bytes' place.
CUT="$WORK/cut.bin"
head -c "$(( $(stat -c %s "$IMAGE") - 100 ))" "$IMAGE" >"$CUT"
sim "$device" flash "$CUT" --yes
expect_status 3 "a cut file"
grep -q "ends 100 bytes before its payload does" "$ERR" || fail "a cut file: the missing bytes are not said"
empty_flash "$DUMP" "a cut file"
sim "$device" info "$CUT"
grep -q "Complete: *no: the file ends 100 bytes before its payload does" "$OUT" || fail "info on a cut file"
sim "$device" flash "$CUT" --yes --force
expect_status 0 "a cut file with --force"
cmp -s <(head -c 26900 "$PAYLOAD"; head -c 100 /dev/zero) "$DUMP" || fail "a cut file with --force: not zeros in place of the missing bytes"

# A payload that is no whole number of blocks: its remainder is said by info and flash.
ODD="$WORK/odd.bin"
"$MAKE_FIRMWARE_IMAGE" "$ODD" version=1.2.0 payloadBytes=27100 >/dev/null
sim "$device" info "$ODD"
grep -q "the last 100 bytes are no whole block and are not written" "$OUT" || fail "info: the remainder is not said"
sim "$device" flash "$ODD" --yes
expect_status 0 "a payload with a remainder"
grep -q "the last 100 bytes of the payload are no whole block" "$ERR" || fail "flash: the remainder is not said"

# A device that cannot be opened: nothing is announced as being written.
sim "openFails=yes;$device" flash "$IMAGE" --yes --json
expect_status 5 "a device that cannot be opened"
! jq -e 'select(.event == "start" or .event == "progress")' "$OUT" >/dev/null || fail "start or progress before the device was open"
grep -q "version unknown (it cannot be opened)" "$ERR" || fail "a device that cannot be opened is said not to answer"
sim "openFails=yes;$device" flash "$IMAGE" --yes
! grep -q "^Writing" "$OUT" || fail "\"Writing\" said for a device that cannot be opened"

# Files that cannot be read say why, with status 2, in JSON too.
mkdir "$WORK/folder"
ln -s loop-b "$WORK/loop-a"
ln -s loop-a "$WORK/loop-b"
for k in "folder:it is a folder" "loop-a:Too many levels of symbolic links" "missing.bin:No such file"; do
    sim "$device" flash "$WORK/${k%%:*}" --yes --json
    expect_status 2 "flash ${k%%:*}"
    grep -q "${k#*:}" "$ERR" || fail "flash ${k%%:*}: \"${k#*:}\" is not said"
    [ "$(jq -r '[.event, .exitCode] | join(" ")' "$OUT")" = "fail 2" ] || fail "flash ${k%%:*} --json: no fail event"
done
if command -v setpriv >/dev/null; then
    # The tests run as root, who may read anything: a user may not read root's private file.
    PRIVATE="$WORK/private"
    mkdir -m 755 "$PRIVATE"
    install -m 600 "$IMAGE" "$PRIVATE/image.bin"
    chmod 755 "$WORK"
    set +e
    VYN_SIMULATED_DEVICE="$device" setpriv --reuid=65534 --regid=65534 --clear-groups \
        "$VYN_DFU_SIMULATED" info "$PRIVATE/image.bin" </dev/null >"$OUT" 2>"$ERR"
    STATUS=$?
    set -e
    expect_status 2 "info on a file the user may not read"
    grep -q "Permission denied" "$ERR" || fail "an unreadable file: permission denied is not said"
fi

# On a terminal narrower than the progress line, each redraw fits it; TERM=dumb gets plain lines.
on_terminal() {
    local columns="$1" term="$2"
    shift 2
    set +e
    VYN_SIMULATED_DEVICE="$device" TERM="$term" timeout -k 5 60 \
        script -qefc "stty cols $columns; $(printf '%q ' "$VYN_DFU_SIMULATED" "$@")" /dev/null </dev/null >"$OUT" 2>"$ERR"
    STATUS=$?
    set -e
}
started_ms=$(( $(date +%s%N) / 1000000 ))
on_terminal 40 xterm flash "$IMAGE" --yes
took_ms=$(( $(date +%s%N) / 1000000 - started_ms ))
expect_status 0 "flash on a 40-column terminal"
longest="$(sed 's/\x1b\[K//g' "$OUT" | tr '\r' '\n' | grep ' %' | awk '{ print length }' | sort -n | tail -n 1)"
[ "$longest" -lt 40 ] || fail "a progress line of $longest characters on a 40-column terminal"
# At most one redraw every 100 ms, however long the run took on this machine (plus the
# first and the last frame); one a block would be 50 in far less time.
redraws="$(grep -o '[0-9.]* %' "$OUT" | wc -l)"
[ "$redraws" -le $(( took_ms / 100 + 2 )) ] || fail "$redraws redraws for 50 blocks written in $took_ms ms"
! grep -q "0.0 KiB/s" "$OUT" || fail "a rate before anything was written"
on_terminal 80 dumb flash "$IMAGE" --yes
expect_status 0 "flash on a dumb terminal"
! grep -q $'\x1b' "$OUT" || fail "escape sequences on a dumb terminal"
grep -q "Written 100.0 % (50 of 50 blocks)" "$OUT" || fail "no plain progress lines on a dumb terminal"

# Option mistakes say what is wrong at once.
sim "$device" flash "$IMAGE" --wait=
expect_status 2 "--wait= with nothing after it"
sim "$device" flash --wait 5 "$IMAGE"
expect_status 2 "--wait 5"
grep -q -- "--wait=5" "$ERR" || fail "--wait 5: the right form is not said"
sim "$device" help flash
expect_status 0 "help flash"
grep -q -- "--serial SERIAL" "$OUT" || fail "help flash does not describe flash"
sim "$device"
expect_status 2 "no command"
[ ! -s "$OUT" ] || fail "no command: help on standard output"
grep -q "vyn-dfu flash FILE" "$ERR" || fail "no command: the commands are not listed"
sim "present=no" list
expect_status 0 "list without a device"
[ ! -s "$OUT" ] || fail "list without a device: something on standard output"
OTHER="$WORK/other.bin"
"$MAKE_FIRMWARE_IMAGE" "$OTHER" vendorId=1234 productId=abcd payloadBytes=1080 >/dev/null
sim "$device" flash "$OTHER" --device /dev/hidraw-simulated0 --yes
expect_status 4 "--device naming a device of other IDs"
grep -q "but the image is for 1234:abcd" "$ERR" || fail "--device of other IDs: the difference is not said"

# Production runs: Ctrl+C after an update is no failure; after devices that were all up to
# date the status says so; --wait=N bounds the wait for each next device.
start_sim "$device" flash "$IMAGE" --repeat --yes --json
wait_for_line "$ERR" "waiting for the next one" 20 || { kill -KILL "$SIM_PID"; fail "--repeat never waited"; }
kill -INT "$SIM_PID"
wait_sim 30
expect_status 0 "Ctrl+C after an update"
! jq -e 'select(.event == "fail")' "$OUT" >/dev/null || fail "Ctrl+C after an update: a fail event"
jq -e 'select(.event == "done") | .exitCode == 0 and .updated == 1' "$OUT" >/dev/null || fail "Ctrl+C after an update: no done event"
start_sim "writeDelayUs=0;version=1.2.0" flash "$IMAGE" --repeat --yes
wait_for_line "$OUT" "already runs version" 20 || { kill -KILL "$SIM_PID"; fail "--repeat never looked"; }
kill -INT "$SIM_PID"
wait_sim 30
expect_status 7 "Ctrl+C after a device that was up to date"
sim "$device" flash "$IMAGE" --repeat --wait=2 --yes
expect_status 0 "--repeat --wait=2 after an update"
grep -q "No further device came within 2 s" "$OUT" || fail "--repeat --wait=2: the end is not said"

# --check goes up to the write and writes nothing.
rm -f "$DUMP"
sim "$device" flash "$IMAGE" --check
expect_status 0 "--check"
empty_flash "$DUMP" "--check"
sim "openFails=yes;$device" flash "$IMAGE" --check
expect_status 5 "--check of a device that may not be opened"
# Plugged in just now, with udev's access coming late: both wait for it as the window does.
for what in --check --yes; do
    rm -f "$DUMP"
    sim "permissionAfterMs=2500;$device" flash "$IMAGE" $what
    expect_status 0 "flash $what of a device whose access comes a moment after it was found"
done
same_file "$DUMP" "$PAYLOAD" "the device whose access came late"
sim "writeDelayUs=0;version=1.2.0;flashDump=$DUMP" flash "$IMAGE" --check
expect_status 7 "--check of a device that is up to date"
empty_flash "$DUMP" "--check"

# Selectors, short options, -q and -v.
sim "$device" flash "$IMAGE" --serial SN-8 --yes
expect_status 4 "--serial of no attached device"
empty_flash "$DUMP" "--serial of no attached device"
sim "$device" flash "$IMAGE" -y -j -d /dev/hidraw-simulated0 --serial SN-7
expect_status 0 "short options and --serial"
same_file "$DUMP" "$PAYLOAD" "short options and --serial"
sim "$device" flash "$IMAGE" -y -q
expect_status 0 "-q"
[ ! -s "$OUT" ] || fail "-q: something on standard output"
sim "$device" flash "$IMAGE" -y -v
grep -q "SHA-256 of the image being written: $(sha256sum "$IMAGE" | cut -d' ' -f1)" "$OUT" || fail "-v: no SHA-256 of the image"

# "-" reads the image from standard input.
rm -f "$DUMP"
set +e
VYN_SIMULATED_DEVICE="$device" timeout -k 5 60 "$VYN_DFU_SIMULATED" flash - --yes <"$IMAGE" >"$OUT" 2>"$ERR"
STATUS=$?
set -e
expect_status 0 "flash - from standard input"
same_file "$DUMP" "$PAYLOAD" "flash - from standard input"

log "ok"
