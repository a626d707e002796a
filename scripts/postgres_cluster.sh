#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for the tests and benchmarks: its own data
# folder in a temporary directory, TCP on 127.0.0.1 only, a free port, a random
# password. Run as the `postgres` user when started by root (PostgreSQL refuses
# to run as root).
#
#   eval "$(scripts/postgres_cluster.sh start)"   # sets VESSARO_TEST_POSTGRES(_DIR)
#   scripts/postgres_cluster.sh stop [DIR]        # DIR defaults to $VESSARO_TEST_POSTGRES_DIR
#
# start prints shell `export` lines on standard output and its progress on
# standard error.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

start() {
    if [ ! -x "$bin/initdb" ]; then
        echo "postgres_cluster.sh: $bin/initdb is missing (Debian package postgresql-15)" >&2
        exit 1
    fi
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/vessaro-pg.XXXXXX")
    chmod 700 "$dir"
    [ "$(id -u)" -ne 0 ] || chown postgres: "$dir"

    local password
    password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    (umask 077 && printf '%s\n' "$password" >"$dir/pwfile")
    [ "$(id -u)" -ne 0 ] || chown postgres: "$dir/pwfile"
    as_owner "$bin/initdb" -D "$dir/data" -U vessaro --pwfile="$dir/pwfile" --auth=scram-sha-256 \
        -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2
        exit 1
    }
    rm -f "$dir/pwfile"

    # The socket lives in the private folder, so only TCP on loopback is reachable.
    local port attempt
    for attempt in $(seq 1 20); do
        port=$((20000 + RANDOM % 40000))
        if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
            -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir -c max_connections=200" \
            start >/dev/null 2>&1; then
            echo "PostgreSQL test cluster on 127.0.0.1:$port in $dir" >&2
            echo "export VESSARO_TEST_POSTGRES='postgresql://vessaro:$password@127.0.0.1:$port/postgres'"
            echo "export VESSARO_TEST_POSTGRES_DIR='$dir'"
            return 0
        fi
        grep -q 'Address already in use' "$dir/server.log" 2>/dev/null || break
    done
    echo "postgres_cluster.sh: the cluster did not start:" >&2
    tail -n 20 "$dir/server.log" >&2 || true
    rm -rf "$dir"
    exit 1
}

stop() {
    local dir=${1:-${VESSARO_TEST_POSTGRES_DIR:-}}
    if [ -z "$dir" ] || [ ! -d "$dir/data" ]; then
        echo "postgres_cluster.sh: no cluster folder given" >&2
        exit 1
    fi
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
}

case ${1:-} in
start) start ;;
stop) stop "${2:-}" ;;
*)
    echo "usage: $0 start | stop [DIR]" >&2
    exit 2
    ;;
esac
