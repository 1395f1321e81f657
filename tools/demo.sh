#!/usr/bin/env bash
# `make demo`: starts the loopback map server on a free port, downloads a 16 x 16 block of
# tiles from it with vesk-cli and its live display, stops the server and says where the
# tiles are. Nothing leaves 127.0.0.1.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$root/build/default}"
server="$build/tools/mapserver/vesk-mapserver"
cli="$build/cli/vesk-cli"
tiles="${VESK_DEMO_DIR:-$HOME/vesk-demo}"

for program in "$server" "$cli"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is missing; run 'make build' first" >&2
        exit 1
    fi
done

log=$(mktemp "${TMPDIR:-/tmp}/vesk-demo-server.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Port 0: the system picks a free port, and the server prints the address it serves.
"$server" --port 0 >"$log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's|^vesk-mapserver: serving http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$log")
    [ -n "$port" ] && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
if [ -z "$port" ]; then
    cat "$log" >&2
    echo "demo: the map server did not start" >&2
    exit 1
fi
echo "demo: map server on http://127.0.0.1:$port"

mkdir -p "$tiles"

# Each tile is padded to 4 KiB and the server pauses in the middle of each, so that the
# live display has something to show. Skipexist=0: a second demo downloads every tile again.
status=0
"$cli" \
    --set "Url=http://127.0.0.1:$port/directory/mapscript.cgi?x={x}&y={y}&size=4096&fault=stallbody&after=2048&ms=150" \
    --set Method=0 \
    --set Skipexist=0 \
    --set "Path=$tiles/" \
    --set "Filemask={x}_{y}.png" \
    --set X1=0 --set X2=15 --set Y1=0 --set Y2=15 \
    --set Maxsockets=8 \
    --set Retries=2 --set Timeout_c=5000 --set Timeout_r=10000 --set Timeout_s=5000 ||
    status=$?

if [ "$status" -ne 0 ]; then
    echo "demo: vesk-cli exited with status $status" >&2
    exit "$status"
fi
count=$(find "$tiles" -maxdepth 1 -name '*.png' | wc -l)
echo "demo: $count tiles are in $tiles/ (for example $tiles/0_0.png)"
