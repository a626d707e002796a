#!/usr/bin/env bash
# A throwaway pg_auto_failover formation for the tests and benchmarks: a
# monitor and three PostgreSQL 15 data nodes with synchronous replication, all
# on 127.0.0.1, in one temporary folder, on ports the system hands out, with a
# random password for the application's role. Run as the `postgres` user when
# started by root (PostgreSQL refuses to run as root).
#
#   eval "$(scripts/postgres_formation.sh start)"  # sets VESSARO_TEST_FORMATION(_DIR)
#   scripts/postgres_formation.sh primary [DIR]       # the primary's node name and port
#   scripts/postgres_formation.sh kill-primary [DIR]  # SIGKILL the primary's machine; prints its name
#   scripts/postgres_formation.sh wait-failover OLD [DIR]  # until another node is primary with a sync standby
#   scripts/postgres_formation.sh rejoin NAME [DIR]   # runs a killed node again; it comes back as a standby
#   scripts/postgres_formation.sh wait-sync [DIR]     # until every node runs and a primary has a sync standby
#   scripts/postgres_formation.sh stop [DIR]          # DIR defaults to $VESSARO_TEST_FORMATION_DIR
#
# start prints shell `export` lines on standard output and its progress on
# standard error. Commits wait for a standby: number_sync_standbys is 1, and
# every standby counts in the quorum, so a commit is confirmed only once the
# primary and at least one standby have flushed it.
#
# The failure detection is tuned for a test on one machine (seconds, not the
# defaults' tens of seconds); the README gives the settings for real networks.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
nodes=(node1 node2 node3)
# Every wait's deadline, seconds.
deadline=${VESSARO_FORMATION_DEADLINE:-120}

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- env "${autoctl_env[@]}" "$@"
    else
        env "${autoctl_env[@]}" "$@"
    fi
}

# pg_autoctl keeps its configuration, state and pid files under these: all in the folder.
use_folder() {
    dir=$1
    autoctl_env=(XDG_CONFIG_HOME="$dir/xdg/config" XDG_DATA_HOME="$dir/xdg/data" XDG_RUNTIME_DIR="$dir/xdg/run"
                 PGHOST="$dir" PG_CONFIG="$bin/pg_config")
}

folder_from() {
    local given=${1:-${VESSARO_TEST_FORMATION_DIR:-}}
    if [ -z "$given" ] || [ ! -d "$given/monitor" ]; then
        echo "postgres_formation.sh: no formation folder given" >&2
        exit 1
    fi
    use_folder "$given"
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

monitor_uri() {
    echo "postgres://autoctl_node@127.0.0.1:$(cat "$dir/monitor.port")/pg_auto_failover?sslmode=disable"
}

# The monitor's view: lines of "name port reported-state goal-state".
states() {
    as_owner "$bin/psql" -X -q -A -t -F ' ' -h "$dir" -p "$(cat "$dir/monitor.port")" -d pg_auto_failover \
        -c "SELECT nodename, nodeport, reportedstate, goalstate FROM pgautofailover.node ORDER BY nodeid" \
        2>/dev/null
}

node_sql() { # node sql
    as_owner "$bin/psql" -X -q -A -t -h "$dir" -p "$(cat "$dir/$1.port")" -d postgres -c "$2" 2>/dev/null
}

# Waits until "$@" succeeds, or fails with what it was waiting for.
wait_for() { # description command...
    local what=$1
    shift
    local until=$((SECONDS + deadline))
    until "$@"; do
        if ((SECONDS >= until)); then
            echo "postgres_formation.sh: no $what within ${deadline} s; the monitor says:" >&2
            states >&2 || true
            exit 1
        fi
        sleep 0.2
    done
}

# The primary that a standby confirms commits to: the monitor says so, and the
# node itself names synchronous standbys of which one is streaming in sync.
sync_primary() {
    local name
    name=$(states | awk '$3 == "primary" && $4 == "primary" { print $1 }')
    [ -n "$name" ] || return 1
    [ "$(node_sql "$name" "SHOW synchronous_standby_names")" != "" ] || return 1
    [ "$(node_sql "$name" "SELECT count(*) FROM pg_stat_replication WHERE sync_state IN ('sync', 'quorum')")" \
        -ge 1 ] 2>/dev/null || return 1
    echo "$name"
}

node_in_state() { # name state
    states | grep -q "^$1 [0-9]* $2 $2\$"
}

all_running() {
    [ "$(states | awk '$3 == $4 && ($3 == "primary" || $3 == "secondary")' | wc -l)" -eq ${#nodes[@]} ]
}

# Settings every node starts with (postgresql.auto.conf goes with a base
# backup to the standbys): small memory, a private socket folder, loopback only.
write_settings() { # pgdata
    cat >>"$1/postgresql.auto.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
shared_buffers = '32MB'
max_connections = 200
EOF
}

# pg_auto_failover's own roles are trusted on loopback inside this throwaway
# formation; the application's role needs its password.
write_node_hba() { # pgdata
    cat >"$1/pg_hba.conf" <<EOF
local all all trust
host replication pgautofailover_replicator 127.0.0.1/32 trust
host all pgautofailover_replicator 127.0.0.1/32 trust
host postgres pgautofailover_monitor 127.0.0.1/32 trust
host all vessaro 127.0.0.1/32 scram-sha-256
EOF
}

# Runs `pg_autoctl ARGS...` in a session of its own, so kill-primary can end
# the node's whole process tree, as losing its machine would.
run_keeper() { # name args...
    local name=$1
    shift
    # shellcheck disable=SC2016 # expanded by the inner shell
    setsid bash -c 'echo $$ >"$1"; shift; exec "$@"' keeper "$dir/$name.session" \
        "${as_owner_prefix[@]}" env "${autoctl_env[@]}" /usr/bin/pg_autoctl "$@" \
        >>"$dir/$name.log" 2>&1 </dev/null &
    wait_for "session of $name" test -s "$dir/$name.session"
}

start() {
    for tool in "$bin/initdb" /usr/bin/pg_autoctl; do
        if [ ! -x "$tool" ]; then
            echo "postgres_formation.sh: $tool is missing (Debian packages postgresql-15," \
                "postgresql-15-auto-failover, pg-auto-failover-cli)" >&2
            exit 1
        fi
    done
    use_folder "$(mktemp -d "${TMPDIR:-/tmp}/vessaro-formation.XXXXXX")"
    chmod 700 "$dir"
    mkdir -p "$dir/xdg/config" "$dir/xdg/data" "$dir/xdg/run"
    as_owner_prefix=()
    if [ "$(id -u)" -eq 0 ]; then
        chown -R postgres: "$dir"
        as_owner_prefix=(runuser -u postgres --)
    fi
    # Removed again when start fails half-way (VESSARO_FORMATION_KEEP=1 keeps it to look at).
    [ -n "${VESSARO_FORMATION_KEEP:-}" ] || trap stop_folder EXIT

    local password
    password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

    echo "pg_auto_failover formation in $dir: the monitor" >&2
    free_port >"$dir/monitor.port"
    as_owner "$bin/initdb" -D "$dir/monitor" --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1
    write_settings "$dir/monitor"
    cat >>"$dir/monitor/postgresql.auto.conf" <<EOF
pgautofailover.health_check_period = 1000
pgautofailover.health_check_timeout = 1000
pgautofailover.health_check_max_retries = 1
pgautofailover.health_check_retry_delay = 500
pgautofailover.node_considered_unhealthy_timeout = 3000
pgautofailover.primary_demote_timeout = 5000
pgautofailover.startup_grace_period = 3000
EOF
    cat >"$dir/monitor/pg_hba.conf" <<EOF
local all all trust
host pg_auto_failover autoctl_node 127.0.0.1/32 trust
EOF
    as_owner /usr/bin/pg_autoctl create monitor --pgctl "$bin/pg_ctl" --pgdata "$dir/monitor" \
        --pgport "$(cat "$dir/monitor.port")" --hostname 127.0.0.1 --skip-pg-hba --no-ssl \
        >>"$dir/monitor.log" 2>&1
    as_owner /usr/bin/pg_autoctl config set --pgdata "$dir/monitor" postgresql.listen_addresses 127.0.0.1 \
        >>"$dir/monitor.log" 2>&1
    run_keeper monitor run --pgdata "$dir/monitor"
    wait_for "monitor" as_owner "$bin/psql" -X -q -h "$dir" -p "$(cat "$dir/monitor.port")" -d pg_auto_failover \
        -c "SELECT 1 FROM pgautofailover.formation" >/dev/null 2>&1

    local name first=1
    for name in "${nodes[@]}"; do
        echo "pg_auto_failover formation: data node $name" >&2
        free_port >"$dir/$name.port"
        if ((first)); then
            # The first node's folder is made here, so that its settings and
            # client rules exist from its first start; the standbys copy them.
            as_owner "$bin/initdb" -D "$dir/$name" --auth=trust -E UTF8 --locale=C.UTF-8 >>"$dir/initdb.log" 2>&1
            write_settings "$dir/$name"
            write_node_hba "$dir/$name"
        fi
        run_keeper "$name" create postgres --pgctl "$bin/pg_ctl" --pgdata "$dir/$name" \
            --pgport "$(cat "$dir/$name.port")" --listen 127.0.0.1 --hostname 127.0.0.1 --name "$name" \
            --monitor "$(monitor_uri)" --skip-pg-hba --no-ssl --dbname vessaro \
            --replication-quorum true --candidate-priority 50 --run
        if ((first)); then
            wait_for "single node $name" node_in_state "$name" single
            node_sql "$name" "CREATE ROLE vessaro LOGIN PASSWORD '$password'" >/dev/null
            node_sql "$name" "SELECT 1 FROM pg_database WHERE datname = 'vessaro'" | grep -q 1 ||
                node_sql "$name" "CREATE DATABASE vessaro" >/dev/null
            node_sql "$name" "ALTER DATABASE vessaro OWNER TO vessaro" >/dev/null
            # A standby's base backup waits for a checkpoint, which would pace
            # the new database's pages over minutes; written now, it has none left.
            node_sql "$name" "CHECKPOINT" >/dev/null
            first=0
        fi
    done
    wait_for "three running nodes" all_running
    # Keeper timeouts below the monitor's primary_demote_timeout: a primary cut
    # off from the monitor stops taking writes before another is promoted.
    for name in "${nodes[@]}"; do
        as_owner /usr/bin/pg_autoctl config set --pgdata "$dir/$name" timeout.network_partition_timeout 3 \
            >>"$dir/$name.log" 2>&1
    done
    # The monitor's own function: `pg_autoctl set formation number-sync-standbys` of
    # pg_autoctl 2.0 refuses every value.
    as_owner "$bin/psql" -X -q -h "$dir" -p "$(cat "$dir/monitor.port")" -d pg_auto_failover \
        -c "SELECT pgautofailover.set_formation_number_sync_standbys('default', 1)" >>"$dir/monitor.log" 2>&1
    wait_for "primary with a synchronous standby" sync_primary >/dev/null

    local hosts="" port
    for name in "${nodes[@]}"; do
        port=$(cat "$dir/$name.port")
        hosts+="${hosts:+,}127.0.0.1:$port"
    done
    trap - EXIT
    echo "pg_auto_failover formation ready: $(states | tr '\n' ';')" >&2
    echo "export VESSARO_TEST_FORMATION='postgresql://vessaro:$password@$hosts/vessaro?target_session_attrs=read-write'"
    echo "export VESSARO_TEST_FORMATION_DIR='$dir'"
}

# The pids of a node's session: the keeper, its postgres and every backend.
session_pids() { # name
    local session
    session=$(cat "$dir/$1.session" 2>/dev/null) || return 0
    ps -e -o pid=,sid= | awk -v s="$session" '$2 == s { print $1 }'
}

kill_node() { # name signal
    local pids
    pids=$(session_pids "$1")
    # shellcheck disable=SC2086 # one argument a pid
    [ -z "$pids" ] || kill "-$2" $pids 2>/dev/null || true
}

# The node that is primary and meant to stay so; a killed primary keeps the
# state it last reported, with another goal.
current_primary() {
    states | awk '$3 == "primary" && $4 == "primary" { print $1 }' | head -n 1
}

kill_primary() {
    local name
    name=$(current_primary)
    if [ -z "$name" ]; then
        echo "postgres_formation.sh: no primary to kill" >&2
        exit 1
    fi
    # The postmaster first, then the rest of the node's processes, all at once.
    local postmaster
    postmaster=$(head -n 1 "$dir/$name/postmaster.pid" 2>/dev/null || true)
    [ -z "$postmaster" ] || kill -KILL "$postmaster" 2>/dev/null || true
    kill_node "$name" KILL
    local until=$((SECONDS + deadline))
    while [ -n "$(session_pids "$name")" ]; do
        ((SECONDS < until)) || { echo "postgres_formation.sh: $name outlived SIGKILL" >&2; exit 1; }
        sleep 0.05
    done
    echo "$name"
}

wait_failover() { # old-primary
    local old=$1
    new_primary() {
        local name
        name=$(sync_primary) && [ "$name" != "$old" ]
    }
    wait_for "new primary other than $old" new_primary
    sync_primary
}

rejoin() { # name
    local name=$1
    [ -d "$dir/$name" ] || { echo "postgres_formation.sh: no node $name" >&2; exit 1; }
    as_owner_prefix=()
    [ "$(id -u)" -ne 0 ] || as_owner_prefix=(runuser -u postgres --)
    rm -f "$dir/$name.session"
    run_keeper "$name" run --pgdata "$dir/$name"
}

stop_folder() {
    local name
    for name in "${nodes[@]}" monitor; do
        kill_node "$name" TERM
    done
    local until=$((SECONDS + 30))
    for name in "${nodes[@]}" monitor; do
        while [ -n "$(session_pids "$name")" ] && ((SECONDS < until)); do
            sleep 0.1
        done
        kill_node "$name" KILL
    done
    rm -rf "$dir"
}

case ${1:-} in
start) start ;;
stop)
    folder_from "${2:-}"
    stop_folder
    ;;
primary)
    folder_from "${2:-}"
    name=$(current_primary)
    [ -n "$name" ] && echo "$name $(cat "$dir/$name.port")"
    ;;
kill-primary)
    folder_from "${2:-}"
    kill_primary
    ;;
wait-failover)
    folder_from "${3:-}"
    wait_failover "${2:?old primary name}"
    ;;
rejoin)
    folder_from "${3:-}"
    rejoin "${2:?node name}"
    ;;
wait-sync)
    folder_from "${2:-}"
    wait_for "three running nodes" all_running
    wait_for "primary with a synchronous standby" sync_primary
    ;;
state)
    folder_from "${2:-}"
    states
    ;;
*)
    echo "usage: $0 start | stop [DIR] | primary [DIR] | kill-primary [DIR] | wait-failover OLD [DIR] |" \
        "rejoin NAME [DIR] | wait-sync [DIR] | state [DIR]" >&2
    exit 2
    ;;
esac
