# A throwaway PostgreSQL cluster for the site record's tests, sourced after cli-lib.sh or
# e2e-lib.sh: initdb into a temporary folder as an unprivileged user (initdb refuses root:
# as root the cluster belongs to nobody), the server on a Unix socket in that folder only (no
# TCP), stopped and removed when the test ends, however it ends. The cluster's only role,
# "site", logs in with a password (SCRAM), which the tests give libpq through PGPASSFILE.
#
#   pg_init            makes the cluster and starts it; sets PG_DIR, PG_CONNINFO, PGPASSFILE
#   pg_start, pg_stop  start the server again, stop it (fast shutdown)
#   pg_kill            kills the server's postmaster with SIGKILL, as a crash would
#   pg_sql SQL         runs SQL on the site's database, printing rows as unaligned text
#   on_server WHERE    how many rows of the site record match (all without WHERE)
#   wait_until SECONDS CONDITION
#                      true once the shell condition (evaluated again each time) holds
# Every wait is bounded.

PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
[ -x "$PG_BIN/initdb" ] || { echo "FAIL: PostgreSQL's server is not installed (tools/install-deps.sh test installs it)" >&2; exit 1; }

PG_DIR=""
PG_PORT=5433

# pg_as_owner COMMAND...: runs the command as the cluster's owner.
pg_as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
    else
        "$@"
    fi
}

pg_cleanup() {
    [ -n "$PG_DIR" ] && [ -d "$PG_DIR" ] || return 0
    if [ -f "$PG_DIR/data/postmaster.pid" ]; then
        pg_as_owner timeout -k 5 30 "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m immediate -w -t 20 stop >/dev/null 2>&1 || true
        local pid
        pid="$(head -n 1 "$PG_DIR/data/postmaster.pid" 2>/dev/null || true)"
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -rf "$PG_DIR"
}

# The cluster goes before whatever the test's own cleanup removes; a signal ends the test
# through that cleanup too.
pg_previous_trap="$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT\$//")"
trap "pg_cleanup; $pg_previous_trap" EXIT
trap 'exit 143' TERM INT HUP

pg_init() {
    PG_DIR="$(mktemp -d /tmp/vyn-pg.XXXXXX)"
    chmod 755 "$PG_DIR"
    [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$PG_DIR"
    local password="site-$RANDOM-$RANDOM"
    printf '%s\n' "$password" >"$PG_DIR/password"
    [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$PG_DIR/password"
    pg_as_owner "$PG_BIN/initdb" -D "$PG_DIR/data" -U site --pwfile="$PG_DIR/password" --auth-local=scram-sha-256 \
        --auth-host=reject -E UTF8 --locale=C.UTF-8 --no-sync >"$PG_DIR/initdb.log" 2>&1 \
        || { cat "$PG_DIR/initdb.log" >&2; fail "initdb failed"; }
    rm -f "$PG_DIR/password"
    # The client's own copy, as ~/.pgpass would hold it: host (the socket folder), port,
    # database, user, password.
    export PGPASSFILE="$WORK/pgpass"
    printf '%s:%s:*:site:%s\n' "$PG_DIR" "$PG_PORT" "$password" >"$PGPASSFILE"
    chmod 600 "$PGPASSFILE"
    # The socket folder belongs to the server's account: as root, nobody's, which the client
    # trusts with a password only when the string names it.
    PG_CONNINFO="host=$PG_DIR port=$PG_PORT dbname=postgres user=site"
    [ "$(id -u)" -ne 0 ] || PG_CONNINFO="$PG_CONNINFO requirepeer=nobody"
    pg_start
}

pg_start() {
    # After pg_kill the old server's backends hold its shared memory until they have noticed
    # their postmaster is gone: a start is tried again meanwhile, for at most 30 s.
    local i
    for i in $(seq 30); do
        pg_as_owner timeout -k 5 60 "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 50 \
            -o "-c listen_addresses='' -k $PG_DIR -p $PG_PORT -c fsync=off" start >/dev/null 2>&1 && return 0
        sleep 1
    done
    cat "$PG_DIR/server.log" >&2
    fail "the PostgreSQL server did not start"
}

pg_stop() {
    pg_as_owner timeout -k 5 60 "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w -t 50 stop >/dev/null \
        || fail "the PostgreSQL server did not stop"
}

pg_kill() {
    local pid
    pid="$(head -n 1 "$PG_DIR/data/postmaster.pid")"
    kill -KILL "$pid"
    local i
    for i in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
}

pg_sql() {
    timeout -k 5 30 "$PG_BIN/psql" -X -q -A -t -v ON_ERROR_STOP=1 "$PG_CONNINFO" -c "$1"
}

on_server() { pg_sql "SELECT count(*) FROM vyn_updates ${1:-}"; }

# The bound only guards against hanging: the rows of a sender arrive when it gets to them.
wait_until() {
    local i
    for i in $(seq $(( $1 * 10 ))); do
        eval "$2" && return 0
        sleep 0.1
    done
    return 1
}
