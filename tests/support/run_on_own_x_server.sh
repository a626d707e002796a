#!/usr/bin/env bash
# Runs one GUI test program on a virtual X server of its own, so that test
# programs run side by side (ctest --parallel) never share a pointer, a focus
# or a window stack. The server picks a free display itself (-displayfd), so
# two programs starting at once cannot race for one. Listing the tests needs
# no display.
#   run_on_own_x_server.sh PROGRAM [ARGUMENTS...]
set -euo pipefail

for arg in "$@"; do
    if [ "$arg" = --gtest_list_tests ]; then
        exec "$@"
    fi
done

work=$(mktemp -d)
server=
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# -noreset: the server would otherwise reset whenever its last client leaves.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -noreset -nolisten tcp 3>"$work/display" 2>"$work/server.log" &
server=$!
for _ in $(seq 1 200); do
    [ -s "$work/display" ] && break
    if ! kill -0 "$server" 2>/dev/null; then
        echo "run_on_own_x_server: Xvfb did not start:" >&2
        cat "$work/server.log" >&2
        exit 1
    fi
    sleep 0.05
done
if [ ! -s "$work/display" ]; then
    echo "run_on_own_x_server: Xvfb gave no display number" >&2
    exit 1
fi

mkdir -m 700 "$work/runtime"
status=0
DISPLAY=":$(head -n 1 "$work/display")" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" "$@" || status=$?
exit "$status"
