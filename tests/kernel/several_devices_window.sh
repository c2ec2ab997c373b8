# The window on a real USB stack, run inside the guest by several_devices_cases.sh in a mount
# namespace of its own (unshare -m), with the four gadgets plugged in and answering: Xvfb (the
# host's, over 9p) gives it a screen; it is started with the image as its argument; xdotool
# presses Start Update; the success alert must come. Screenshots go to the output folder for
# the host to read. $1 is the output folder.
out="$1"
. "$out/env.sh"
. "$UPDATER_SOURCE_DIR/tests/kernel/guest-lib.sh"

# X needs a writable /tmp, and the host's /tmp is shared read-only (the checkout may be there):
# a tmpfs over it, with the host's entries bound back in, except X's own.
mkdir -p /run/host-tmp
mount --rbind /tmp /run/host-tmp || exit 40
mount -t tmpfs tmpfs /tmp || exit 41
for entry in /run/host-tmp/*; do
    [ -e "$entry" ] || continue
    if [ -d "$entry" ]; then mkdir -p "/tmp/${entry##*/}"; else touch "/tmp/${entry##*/}"; fi
    mount --rbind "$entry" "/tmp/${entry##*/}" || exit 42
done

export HOME=/run/home XDG_RUNTIME_DIR=/run/xdg LANG=C.UTF-8 NO_AT_BRIDGE=1
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

Xvfb :7 -screen 0 1024x768x24 -nolisten tcp > "$out/window-xvfb.log" 2>&1 &
xvfb=$!
wait_until 60 test -S /tmp/.X11-unix/X7 || { echo "Xvfb did not start"; exit 43; }
export DISPLAY=:7

"$UPDATER_APP" "$image" > "$out/window.log" 2>&1 &
app=$!

window_id () { xdotool search --onlyvisible --name '^VYN Device Updater$' 2>/dev/null | head -n 1; }
has_window () { [ -n "$(window_id)" ]; }
wait_until 120 has_window || { echo "no window"; exit 44; }
wid="$(window_id)"

# The window asked each gadget for its version before it offers Start Update.
asked () { local k; for k in 1 2 3 4; do grep -q '^version-request' "$out/gadget-window-$k.log" || return 1; done; }
wait_until 120 asked || echo "not every gadget was asked for its version"
sleep 2
import -window root "$out/window-ready.png"

# Start Update: the content starts 4 pixels right and 44 below the window's corner; the
# button is centred 100 pixels right of that and 30 above the content's bottom.
# A search that a late device change starts (udev granting access, say) disables the button
# while it asks the gadgets again; a click that falls into it does nothing, as for a person,
# who clicks again. So the click is repeated until a gadget receives a block.
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove --sync $(( X + 4 + 100 )) $(( Y + HEIGHT - 4 - 30 ))
sleep 0.5
writing () { grep -q '^block' "$out"/gadget-window-*.log; }
for attempt in 1 2 3 4 5; do
    xdotool click 1
    wait_until 30 writing && break
    echo "click $attempt on Start Update started no transfer"
done

alert () { xdotool search --onlyvisible --name '^Upgrade finished!$' 2>/dev/null | head -n 1; }
has_alert () { [ -n "$(alert)" ]; }
if wait_until 180 has_alert; then
    echo "shown" > "$out/window-alert"
    sleep 1
    import -window root "$out/window-finished.png"
else
    echo "none" > "$out/window-alert"
    import -window root "$out/window-failed.png"
fi

kill "$app" 2>/dev/null
wait_until 30 sh -c "! kill -0 $app 2>/dev/null" || kill -9 "$app" 2>/dev/null
kill "$xvfb" 2>/dev/null
wait 2>/dev/null
exit 0
