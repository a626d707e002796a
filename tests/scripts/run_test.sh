#!/usr/bin/env bash
# scripts/run with a server left over from an earlier run: the window must be
# pointed at the server this run started, on the port that server chose, and
# a server that cannot start must be said, with its log, and open no window.
#   run_test.sh SOURCE_DIR BUILD_DIR   (with DISPLAY set)
set -euo pipefail
root=$1
build=$2
server="$build/service/vessaro-server"

work=$(mktemp -d)
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do
        kill -TERM "$pid" 2> /dev/null || true
    done
    for pid in "${started[@]}"; do
        wait "$pid" 2> /dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/*.out "$work"/*.err "$work"/data/vessaro/server.log; do
        [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
    done
    exit 1
}

# Waits up to 30 s for a command to succeed.
wait_for() {
    local _
    for _ in $(seq 1 300); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# The port in the first "event=listening" line of a log; empty when none.
listening_port() { sed -n '/^event=listening /{s/.* port=\([0-9]*\) .*/\1/p;q;}' "$1"; }
gone() { ! kill -0 "$1" 2> /dev/null; }

export XDG_DATA_HOME="$work/data" HOME="$work/home" VESSARO_BUILD_DIR="$build"
unset VESSARO_LISTEN VESSARO_PUBLIC_URL VESSARO_DATABASE VESSARO_APP_KEY VESSARO_API_HOST VESSARO_PARALLEL
mkdir -p "$HOME"

# A server from an earlier run, still up, with a database of its own.
"$server" serve --listen 127.0.0.1:0 --admin-listen 127.0.0.1:0 --database "sqlite:$work/leftover.db" 2> "$work/leftover.err" &
started+=($!)
leftover_listening() { [ -n "$(listening_port "$work/leftover.err")" ]; }
wait_for leftover_listening || fail "the leftover server did not start"
leftover=$(listening_port "$work/leftover.err")

# 1. The run's own server, though the log still holds the leftover's line.
mkdir -p "$XDG_DATA_HOME/vessaro"
cat "$work/leftover.err" > "$XDG_DATA_HOME/vessaro/server.log"
bash "$root/scripts/run" > "$work/run.out" 2> "$work/run.err" &
run=$!
started+=("$run")
child() { pgrep -P "$run" -x "$1"; }
wait_for child vessaro > /dev/null || fail "no window was opened"
window=$(child vessaro)
started+=("$window")
own=$(child vessaro-server) || fail "the run's server is not its child"
port=$(sed -n 's/^event=listening .* port=\([0-9]*\) .*/\1/p' "$XDG_DATA_HOME/vessaro/server.log" | tail -n 1)
[ "$port" != "$leftover" ] || fail "the run took the leftover's port $leftover"
arguments=$(tr '\0' ' ' < "/proc/$window/cmdline")
[[ "$arguments" == *"--api-host 127.0.0.1:$port "* ]] || fail "the window is not pointed at 127.0.0.1:$port: $arguments"
key=$(cat "$XDG_DATA_HOME/vessaro/app-key")
tr '\0' '\n' < "/proc/$window/environ" | grep -qx "VESSARO_APP_KEY=$key" || fail "the window lacks the key"
reply=$(curl -sS "http://127.0.0.1:$port/short_url/shorten.json?source=$key&url_long=http%3A%2F%2Fexample.test%2Fa")
[[ "$reply" == *"\"url_short\":\"http://127.0.0.1:$port/"* ]] ||
    fail "the short URLs do not start with the chosen address: $reply"

# Closing the window ends the run, and its server with it.
kill -TERM "$window"
wait_for gone "$run" || fail "the run did not end with its window"
wait_for gone "$own" || fail "the run's server outlived it"
curl -fsS "http://127.0.0.1:$leftover/healthz" > /dev/null || fail "the leftover server was touched"

# 2. A server that cannot bind (the leftover holds the port): said, with the
# server's own words from its log, and no window.
VESSARO_LISTEN="127.0.0.1:$leftover" bash "$root/scripts/run" > "$work/busy.out" 2> "$work/busy.err" &
run=$!
started+=("$run")
ended_or_opened() { gone "$run" || child vessaro > /dev/null; }
wait_for ended_or_opened || fail "the run neither ended nor opened a window"
if window=$(child vessaro); then
    started+=("$window")
    fail "a window was opened though the run's server could not start"
fi
status=0
wait "$run" || status=$?
[ "$status" -eq 1 ] || fail "a server that cannot start gave exit status $status, not 1"
grep -q "vessaro-server did not start" "$work/busy.err" || fail "the run did not say its server failed"
grep -q "cannot listen on 127.0.0.1 port $leftover" "$work/busy.err" || fail "the server's log line is not shown"

echo "PASS"
