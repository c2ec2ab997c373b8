#!/usr/bin/env bash
# One instance per user, for every user: while one user's updater runs, another user's
# start opens that user's own window; that user's second start hands over to it and ends
# with status 0, and so does the first user's. Each user's lock and socket live in their
# own runtime folder, not in a file shared by all users.
source "$(dirname "$0")/e2e-lib.sh"

# The other user: nobody, with a HOME and a private runtime folder of its own.
other="$WORK/other"
chmod 711 "$WORK"
mkdir -p "$other/home" "$other/run"
chown -R nobody:nogroup "$other"
chmod 700 "$other/run"
# start_app setpriv <log-name> "${as_other[@]}" <program>: starts the program as nobody.
as_other=(--reuid=nobody --regid=nogroup --clear-groups env HOME="$other/home" XDG_RUNTIME_DIR="$other/run")
export VYN_SIMULATED_DEVICE="present=no"

start_x
start_app "$UPDATER_SIMULATED_APP" first-user
first=$APP_PID
wait_window "$WINDOW_TITLE" 30 >/dev/null || fail "no window for the first user"

start_app setpriv other-user "${as_other[@]}" "$UPDATER_SIMULATED_APP"
otherPid=$APP_PID
for _ in $(seq 300); do [ "$(visible_windows "$WINDOW_TITLE" | wc -l)" -ge 2 ] && break; sleep 0.1; done
[ "$(visible_windows "$WINDOW_TITLE" | wc -l)" -eq 2 ] || fail "the other user's start opened no window of its own"
sleep 1
shot two-users >/dev/null

start_app setpriv other-user-again "${as_other[@]}" "$UPDATER_SIMULATED_APP"
wait_exit "$APP_PID" 20 || fail "the other user's second start did not end"
[ "$EXIT_CODE" -eq 0 ] || fail "the other user's second start ended with status $EXIT_CODE"

start_app "$UPDATER_SIMULATED_APP" first-user-again
wait_exit "$APP_PID" 20 || fail "the first user's second start did not end"
[ "$EXIT_CODE" -eq 0 ] || fail "the first user's second start ended with status $EXIT_CODE"

sleep 1
[ "$(visible_windows "$WINDOW_TITLE" | wc -l)" -eq 2 ] || fail "a second start opened another window"
kill -0 "$first" && kill -0 "$otherPid" || fail "a running instance ended"
shot after-second-starts >/dev/null
[ -S "$other/run/vyn-device-updater.socket" ] || fail "the other user's instance listens on no socket in its runtime folder"
[ -S "$XDG_RUNTIME_DIR/vyn-device-updater.socket" ] || fail "the first user's instance listens on no socket in its runtime folder"
log "ok"
