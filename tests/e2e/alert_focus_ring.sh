#!/usr/bin/env bash
# Every button of a question and of an alert shows where the keyboard is with the ring the
# window's own buttons carry: the same-version question opens with it on its default, No;
# Tab moves it to Write and back, and Return presses the button that has it; the success
# alert that follows has it on its one button.
source "$(dirname "$0")/e2e-lib.sh"

readonly RING="1C3F6E"

"$MAKE_FIRMWARE_IMAGE" "$HOME/firmware.bin" payloadBytes=5400 version=1.2.0 payloadOut="$WORK/payload.bin" \
    || fail "cannot make the firmware image"
export VYN_SIMULATED_DEVICE="version=1.2.0;writeDelayUs=0;flashDump=$WORK/flash.bin"

start_simulated_window "$HOME/firmware.bin"
read -r x y w h <<<"$(step_area)"
wait_text ready 30 "$x" "$y" "$w" "$h" eng 'Device found' || fail "the file was not loaded"
click $(start_update_xy)
question="$(wait_window "Firmware already installed" 30)" || fail "no same-version question"
sleep 0.5

# rings <name> <window>: sets RINGS to which halves of the box's button row show the ring
# ("--", "x-", "-x", "xx"), from a screenshot left as <name>. The buttons sit in the lowest
# 60 pixels of the box.
rings()
{
    local file half
    eval "$(xdo getwindowgeometry --shell "$2")"
    file="$(shot "$1")"
    RINGS=""
    for half in 0 1; do
        if colours "$file" $(( X + half * WIDTH / 2 )) $(( Y + HEIGHT - 60 )) $(( WIDTH / 2 )) 60 | grep -qx "$RING"; then
            RINGS+=x
        else
            RINGS+=-
        fi
    done
    log "$1: rings $RINGS"
}

# wait_rings <name> <window> <expected>: a busy machine may draw a moved ring late; the 10 s
# only guard against hanging.
wait_rings()
{
    for _ in $(seq 20); do
        rings "$1" "$2"
        [ "$RINGS" = "$3" ] && return 0
        sleep 0.5
    done
    return 1
}

# half_reads <png> <window> <half> <pattern>: that half of the button row ("x-" the left,
# "-x" the right) reads so.
half_reads()
{
    local half
    eval "$(xdo getwindowgeometry --shell "$2")"
    half="$([ "$3" = "x-" ] && echo 0 || echo 1)"
    ocr "$1" $(( X + half * WIDTH / 2 )) $(( Y + HEIGHT - 60 )) $(( WIDTH / 2 )) 60 | grep -Eq "$4"
}

# The default, No, has the focus (and the ring) as the question opens.
xdo windowfocus --sync "$question" 2>/dev/null || true
for _ in $(seq 20); do rings question "$question"; [ "$RINGS" != "--" ] && break; sleep 0.5; done
[ "$RINGS" = "x-" ] || [ "$RINGS" = "-x" ] || fail "no ring on one button of the question as it opens: $RINGS"
# (A ring around a word this short spoils tesseract's reading of it: the other half is read.)
onNo=$RINGS
onWrite="$([ "$onNo" = "x-" ] && echo -x || echo x-)"
half_reads "$ART/question.png" "$question" "$onWrite" 'Write' || fail "the ring is not on No as the question opens"
cp "$ART/question.png" "$E2E_ARTEFACT_DIR/question-focus-ring.png"

# Tab moves it to Write, and again back to No.
xdo key Tab
wait_rings question-tab "$question" "$onWrite" || fail "Tab did not move the ring onto Write: $RINGS"
xdo key Tab
wait_rings question-tab-tab "$question" "$onNo" || fail "a second Tab did not move the ring back to No: $RINGS"

# Return presses the button with the ring: Write writes the device.
xdo key Tab
wait_rings question-write "$question" "$onWrite" || fail "Tab did not move the ring onto Write again: $RINGS"
xdo key Return
for _ in $(seq 50); do [ -z "$(visible_windows "Firmware already installed")" ] && break; sleep 0.1; done
[ -z "$(visible_windows "Firmware already installed")" ] || fail "Return did not answer the question"

alert="$(wait_window "Upgrade finished!" 30)" || fail "Return on Write did not write the device"
xdo windowfocus --sync "$alert" 2>/dev/null || true
for _ in $(seq 20); do rings alert "$alert"; [ "$RINGS" != "--" ] && break; sleep 0.5; done
[ "$RINGS" != "--" ] || fail "no ring on the alert's one button"
cp "$ART/alert.png" "$E2E_ARTEFACT_DIR/alert-focus-ring.png"
xdo key Return
for _ in $(seq 50); do [ -z "$(visible_windows "Upgrade finished!")" ] && break; sleep 0.1; done
[ -z "$(visible_windows "Upgrade finished!")" ] || fail "Return did not close the alert"

end_simulated_and_compare_flash "$WORK/payload.bin" "$WORK/flash.bin"
log "ok"
