#!/usr/bin/env bash
# The site record against what a hostile network or server does: a name server that never
# answers costs a flash at most the connection's bound and never its status; a password goes
# neither to a server that declines TLS and asks for it in clear text, nor to a socket in a
# folder of another user, nor into an error message; a server's error text, a row's station
# and host reach the terminal escaped; a huge value is cut and said.
source "$(dirname "$0")/cli-lib.sh"
source "$UPDATER_SOURCE_DIR/tests/support/postgres-lib.sh"

FAKE="$UPDATER_SOURCE_DIR/tests/support/fake_postgres.py"
FAKE_PIDS=()
cleanup_fakes() { local p; for p in "${FAKE_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap "cleanup_fakes; $(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT\$//")" EXIT

# no_raw_controls FILE WHAT: no ESC, BEL or bidirectional control as raw bytes.
no_raw_controls() {
    ! LC_ALL=C grep -qaP '\x1b|\x07|\xe2\x80[\xaa-\xae]|\xe2\x81[\xa6-\xa9]' "$1" || fail "$2: a raw control character reached the output"
}

# start_fake MODE: a fake server on 127.0.0.1; its port in FAKE_PORT, its log in FAKE_LOG.
start_fake() {
    FAKE_LOG="$WORK/fake-$1.log"
    FAKE_PORT_FILE="$WORK/fake-$1.port"
    rm -f "$FAKE_PORT_FILE"
    /usr/bin/python3 "$FAKE" "$1" "tcp:$FAKE_PORT_FILE" "$FAKE_LOG" &
    FAKE_PIDS+=($!)
    wait_until 10 '[ -s "$FAKE_PORT_FILE" ]' || fail "the fake server did not start"
    FAKE_PORT="$(cat "$FAKE_PORT_FILE")"
}

# A password libpq would find for any server.
printf '*:*:*:station:TopSecretPW\n' >"$WORK/pgpass-stranger"
chmod 600 "$WORK/pgpass-stranger"

# 2. A server that declines TLS and asks for the password in clear text gets nothing: TLS with
# a verified server is the default over TCP, for history and for flash's sender.
start_fake cleartext
PGPASSFILE="$WORK/pgpass-stranger" sim "present=no" history --site-record "host=127.0.0.1 port=$FAKE_PORT dbname=line user=station"
expect_status 2 "history against a server that declines TLS"
export VYN_UPDATER_HISTORY="$WORK/cleartext.sqlite"
PGPASSFILE="$WORK/pgpass-stranger" sim "writeDelayUs=0;version=1.0.0" flash "$IMAGE" --yes --site-record "host=127.0.0.1 port=$FAKE_PORT dbname=line user=station"
expect_status 0 "flash with a site record that declines TLS"
unset VYN_UPDATER_HISTORY
grep -q CONNECTED "$FAKE_LOG" || fail "nothing reached the fake server"
! grep -q PASSWORD-RECEIVED "$FAKE_LOG" || fail "the password reached a server that declined TLS: $(cat "$FAKE_LOG")"

# ... nor a socket in a folder that belongs to another user (here nobody), unless the string
# names that account as the server's.
if [ "$(id -u)" -eq 0 ]; then
    SOCKETS="$(mktemp -d /tmp/vyn-sockets.XXXXXX)"
    chmod 755 "$SOCKETS"
    chown nobody:nogroup "$SOCKETS"
    cp "$FAKE" "$SOCKETS/fake.py"
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- /usr/bin/python3 "$SOCKETS/fake.py" cleartext \
        "unix:$SOCKETS/.s.PGSQL.5432" "$SOCKETS/log" &
    FAKE_PIDS+=($!)
    wait_until 10 'grep -q READY "$SOCKETS/log" 2>/dev/null' || fail "the fake socket server did not start"
    PGPASSFILE="$WORK/pgpass-stranger" sim "present=no" history --site-record "host=$SOCKETS port=5432 dbname=line user=station"
    expect_status 2 "history over a socket in another user's folder"
    grep -q "requirepeer=nobody" "$ERR" || fail "the refusal does not say how to name the server's account"
    ! grep -q PASSWORD-RECEIVED "$SOCKETS/log" || fail "the password reached a socket in another user's folder"
    rm -rf "$SOCKETS"
else
    log "SKIP: a socket folder of another user needs root"
fi

# A malformed URI is not echoed with its password.
sim "present=no" history --site-record 'postgresql://station:S3cretPW@[::1/line'
expect_status 2 "a malformed URI"
! grep -q S3cretPW "$OUT" "$ERR" || fail "an error message shows the URI's password"
grep -q 'postgresql://station:\*\*\*@' "$ERR" || fail "the URI is not shown redacted"

# 2 and 3. A string that turns TLS off is said once; the server's error, full of escapes, is
# shown escaped by history and by flash.
start_fake error
sim "present=no" history --site-record "host=127.0.0.1 port=$FAKE_PORT sslmode=disable dbname=line user=station"
expect_status 2 "history against a server whose error holds escapes"
no_raw_controls "$ERR" "history's error"
grep -qF 'PWNED-TITLE\x07\x1b[2J\u202eevil' "$ERR" || fail "the server's error is not shown escaped"
[ "$(grep -c "sslmode=disable" "$ERR")" -eq 1 ] || fail "an unverified server is not said once"
export VYN_UPDATER_HISTORY="$WORK/error.sqlite"
sim "writeDelayUs=0;version=1.0.0" flash "$IMAGE" --yes --site-record "host=127.0.0.1 port=$FAKE_PORT sslmode=disable dbname=line user=station"
expect_status 0 "flash with a site record whose errors hold escapes"
no_raw_controls "$ERR" "flash's note"
no_raw_controls "$OUT" "flash's output"
[ "$(grep -c "sslmode=disable" "$ERR")" -eq 1 ] || fail "flash does not say the unverified server once"
unset VYN_UPDATER_HISTORY

# 3 and 8. A real server's rows: station and host escaped, a 1 MiB value cut and said.
pg_init
export VYN_UPDATER_HISTORY="$WORK/real.sqlite"
sim "writeDelayUs=0;version=1.0.0;serial=R1" flash "$IMAGE" --yes --site-record "$PG_CONNINFO"
expect_status 0 "flash with a real site record"
unset VYN_UPDATER_HISTORY
[ "$(on_server)" -eq 1 ] || fail "the row did not reach the server"
pg_sql "UPDATE vyn_updates SET station_id = E'\\x1b]0;T\\x07' || station_id, host = E'h\\u202eost\\x1b[2J', product = repeat('p', 1048576)" >/dev/null
sim "present=no" history --site-record "$PG_CONNINFO"
expect_status 0 "history of a site whose rows hold escapes"
no_raw_controls "$OUT" "history --site-record"
grep -qF 'station \x1b]0;T\x07' "$OUT" && grep -qF 'host h\u202eost\x1b[2J' "$OUT" || fail "station and host are not shown escaped"
grep -q "1 value(s) from the site record were longer than 64 KiB and are cut" "$ERR" || fail "the cut value is not said"
sim "present=no" history --site-record "$PG_CONNINFO" --json
[ "$(jq -r '.updates[0].product' "$OUT" | wc -c)" -lt $(( 65 * 1024 )) ] || fail "a 1 MiB value is not cut"
jq -r '.updates[0].product' "$OUT" | grep -qF "$(printf '\xe2\x80\xa6') ($(( 1048576 - 65536 )) more bytes)" || fail "the cut value does not say how much is left out"

# 1. A name server that never answers (here: one that drops every question, with a 30 s
# timeout): flash ends with the update's status and says why the site record waits.
if [ "$(id -u)" -eq 0 ] && unshare -m -n true 2>/dev/null; then
    printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$WORK/resolv.conf"
    cat >"$WORK/dropping-dns.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open(sys.argv[1], "w").close()
while True:
    s.recv(4096)
PY
    export VYN_UPDATER_HISTORY="$WORK/resolver.sqlite"
    set +e
    VYN_SIMULATED_DEVICE="writeDelayUs=0;version=1.0.0" timeout -k 5 90 unshare -m -n bash -c '
        ip link set lo up && mount --bind "$1" /etc/resolv.conf || exit 99
        /usr/bin/python3 "$2" "$3" </dev/null >/dev/null 2>&1 &
        dns=$!
        trap "kill $dns 2>/dev/null" EXIT
        for i in $(seq 100); do [ -e "$3" ] && break; sleep 0.1; done
        shift 3
        "$@"' resolver "$WORK/resolv.conf" "$WORK/dropping-dns.py" "$WORK/dns-ready" \
        "$VYN_DFU_SIMULATED" flash "$IMAGE" --yes --site-record "host=records.example dbname=line user=station" \
        </dev/null >"$OUT" 2>"$ERR"
    STATUS=$?
    set -e
    unset VYN_UPDATER_HISTORY
    expect_status 0 "flash with a name server that never answers"
    grep -q "Update finished: the device was written successfully." "$OUT" || fail "the update's end is not said"
    grep -q "records.example could not be looked up within 3 s" "$ERR" || fail "the lookup's bound is not said"
    ! grep -qi "killing thread" "$ERR" || fail "a thread was killed"
    ! grep -q "Leaked objects" "$ERR" || fail "the sender left an object behind"
else
    log "SKIP: a name server that never answers needs root (a mount and network namespace)"
fi

echo "PASS"
