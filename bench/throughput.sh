#!/usr/bin/env bash
# End-to-end throughput of vesk-cli against the tools people use for the same job.
#
# nginx on 127.0.0.1 (a private configuration in a temporary directory, a free port) serves a
# 64 x 64 block of 4 KiB and of 16 KiB tiles through a map-script location that maps the
# query's x and y to files. vesk-cli, curl --parallel with URL globbing and aria2c -i each
# fetch every tile into a fresh directory, at 8 and 32 connections; the figure is the median
# of 3 runs in tiles per second, with the ratio to the fastest peer. The script also measures
# the file system's create-write-rename floor and vesk-cli's peak memory for a 64 x 64 and a
# 512 x 512 job against the loopback map server.
#
# Environment: VESK_BUILD_DIR (default build/default), RUNS (default 3), CONNECTIONS
# (default "8 32"), SKIP_MEMORY=1 to leave out the memory runs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$root/build/default}"
cli="$build/cli/vesk-cli"
mapserver="$build/tools/mapserver/vesk-mapserver"
runs="${RUNS:-3}"
connections="${CONNECTIONS:-8 32}"
n=64
tiles=$((n * n))

die() {
    echo "throughput: $*" >&2
    exit 1
}

nginx_bin=$(command -v nginx || true)
[ -n "$nginx_bin" ] || nginx_bin=/usr/sbin/nginx
[ -x "$nginx_bin" ] || die "nginx is not installed (tools/install-deps.sh installs it)"
for tool in curl aria2c c++; do
    command -v "$tool" >/dev/null || die "$tool is not installed (tools/install-deps.sh)"
done
[ -x "$cli" ] || die "$cli is not built"
[ -x "$mapserver" ] || die "$mapserver is not built"

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-throughput.XXXXXX")
# nginx's workers may run as another user: they must be able to read the tiles.
chmod 755 "$work"
nginx_pid=""
server_pid=""
cleanup() {
    for pid in "$nginx_pid" "$server_pid"; do
        if [ -n "$pid" ]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "throughput: preparing tiles in $work"
c++ -O2 -std=c++17 -o "$work/fs_floor" "$root/bench/fs_floor.cpp"
mkdir -p "$work/www"
"$work/fs_floor" tiles "$work/www/t4" "$n" 4096
"$work/fs_floor" tiles "$work/www/t16" "$n" 16384
mkdir -p "$work/www" "$work/body" "$work/proxy" "$work/fastcgi" "$work/uwsgi" "$work/scgi"

# A free port: try a few at random; nginx refuses a port in use.
port=""
for _ in $(seq 20); do
    candidate=$((20000 + RANDOM % 40000))
    sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$candidate|g" "$root/bench/nginx.conf.in" >"$work/nginx.conf"
    "$nginx_bin" -p "$work" -c "$work/nginx.conf" 2>>"$work/nginx-start.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
        if curl -sf -o /dev/null "http://127.0.0.1:$candidate/directory/mapscript.cgi?s=4&x=0&y=0"; then
            port=$candidate
            break
        fi
        kill -0 "$nginx_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$port" ] && break
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
done
if [ -z "$port" ]; then
    cat "$work/nginx-start.log" "$work/nginx-error.log" >&2 2>/dev/null || true
    die "nginx did not start"
fi
base="http://127.0.0.1:$port/directory/mapscript.cgi"
echo "throughput: nginx on 127.0.0.1:$port, $tiles tiles per run, medians of $runs"

median() {
    sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Runs one tool RUNS times into fresh directories; prints "tiles/s cpu-ms-per-1000-tiles".
# The command is given as a function name and is called with (directory, size, connections).
measure() {
    local fn=$1 size=$2 conns=$3
    local rates=() cpus=()
    for run in $(seq "$runs"); do
        local dir="$work/out-$fn-$size-$conns-$run"
        mkdir -p "$dir"
        sync
        local timing
        timing=$({ TIMEFORMAT='%R %U %S'; time "$fn" "$dir" "$size" "$conns" >"$work/last.out" 2>&1; } 2>&1) ||
            { cat "$work/last.out" >&2; die "$fn failed (size $size, $conns connections)"; }
        local count
        count=$(find "$dir" -maxdepth 1 -type f -name '*_*.png' -size "$((size * 1024))c" | wc -l)
        [ "$count" -eq "$tiles" ] || die "$fn left $count of $tiles complete tiles in $dir"
        read -r real user sys <<<"$timing"
        rates+=("$(awk -v t="$tiles" -v r="$real" 'BEGIN { printf "%.0f", t / r }')")
        cpus+=("$(awk -v t="$tiles" -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", (u + s) * 1000000 / t }')")
        rm -rf "$dir"
    done
    echo "$(printf '%s\n' "${rates[@]}" | median) $(printf '%s\n' "${cpus[@]}" | median)"
}

run_vesk() {
    "$cli" --quiet --set "Url=$base?s=$(($2))&x={x}&y={y}" --set Method=0 --set "Path=$1/" \
        --set "Filemask={x}_{y}.png" --set X2=$((n - 1)) --set Y2=$((n - 1)) \
        --set "Maxsockets=$3" --set Retries=1
}
# The same without the check for an existing file before each tile, to show its cost.
run_vesk_noskip() {
    "$cli" --quiet --set "Url=$base?s=$(($2))&x={x}&y={y}" --set Method=0 --set "Path=$1/" \
        --set "Filemask={x}_{y}.png" --set X2=$((n - 1)) --set Y2=$((n - 1)) \
        --set "Maxsockets=$3" --set Retries=1 --set Skipexist=0
}
run_curl() {
    curl -s --fail --parallel --parallel-max "$3" \
        "$base?s=$(($2))&x=[0-$((n - 1))]&y=[0-$((n - 1))]" -o "$1/#1_#2.png"
}
run_aria2() {
    local list="$1.list"
    for ((y = 0; y < n; y++)); do
        for ((x = 0; x < n; x++)); do
            printf '%s?s=%d&x=%d&y=%d\n  out=%d_%d.png\n' "$base" "$2" "$x" "$y" "$x" "$y"
        done
    done >"$list"
    aria2c -q -i "$list" -j "$3" -d "$1" --max-connection-per-server=1 --split=1 \
        --file-allocation=none --auto-file-renaming=false --allow-overwrite=true \
        --enable-http-keep-alive=true --http-accept-gzip=false --summary-interval=0 \
        --auto-save-interval=0
    rm -f "$list"
}

echo "vesk: vesk-cli as it comes; vesk_noskip: with Skipexist=0"
printf '\n%-6s %-5s %-11s %10s %14s  %s\n' size conns tool tiles/s "cpu us/tile" "vesk vs fastest peer"
declare -A rate
for size in 4 16; do
    for conns in $connections; do
        for tool in vesk vesk_noskip curl aria2; do
            read -r r c <<<"$(measure "run_$tool" "$size" "$conns")"
            rate[$size,$conns,$tool]=$r
            printf '%-6s %-5s %-11s %10s %14s\n' "${size}KiB" "$conns" "$tool" "$r" "$c"
        done
        best=curl
        if [ "${rate[$size,$conns,aria2]}" -gt "${rate[$size,$conns,curl]}" ]; then
            best=aria2
        fi
        awk -v v="${rate[$size,$conns,vesk]}" -v p="${rate[$size,$conns,$best]}" -v b="$best" \
            -v s="$size" -v c="$conns" \
            'BEGIN { printf "%-6s %-5s %-11s %10s %14s  %.2f x %s\n", s "KiB", c, "ratio", "", "", v / p, b }'
    done
done

echo
for size in 4 16; do
    floors=()
    for run in $(seq "$runs"); do
        dir="$work/floor-$size-$run"
        mkdir -p "$dir"
        sync
        floors+=("$("$work/fs_floor" floor "$dir" "$tiles" $((size * 1024)))")
        rm -rf "$dir"
    done
    floor=$(printf '%s\n' "${floors[@]}" | median)
    last=$(echo "$connections" | awk '{ print $NF }')
    awk -v f="$floor" -v v="${rate[$size,$last,vesk]}" -v s="$size" -v c="$last" \
        'BEGIN { printf "create-write-rename floor, %s KiB: %s files/s; vesk-cli at %s connections: %.0f %% of it\n", s, f, c, 100 * v / f }'
done

if [ "${SKIP_MEMORY:-0}" != 1 ]; then
    echo
    "$mapserver" --port 0 >"$work/mapserver.log" 2>&1 &
    server_pid=$!
    mport=""
    for _ in $(seq 100); do
        mport=$(sed -n 's|^vesk-mapserver: serving http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/mapserver.log")
        [ -n "$mport" ] && break
        sleep 0.1
    done
    [ -n "$mport" ] || die "the map server did not start"
    for side in 64 512; do
        dir="$work/memory-$side"
        mkdir -p "$dir"
        # The loopback server serves fewer kept connections at once than 32; the other
        # workers wait for their first answer, hence the long receive time-out.
        "$cli" --quiet --set "Url=http://127.0.0.1:$mport/directory/mapscript.cgi?x={x}&y={y}" \
            --set Method=0 --set "Path=$dir/" --set "Filemask={x}_{y}.png" \
            --set X2=$((side - 1)) --set Y2=$((side - 1)) --set Maxsockets=32 \
            --set Timeout_r=600000 &
        pid=$!
        peak=0
        while kill -0 "$pid" 2>/dev/null; do
            hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
            [ -n "$hwm" ] && peak=$hwm
            sleep 0.1
        done
        wait "$pid" || die "the $side x $side memory job failed"
        count=$(find "$dir" -maxdepth 1 -type f | wc -l)
        awk -v s="$side" -v p="$peak" -v c="$count" \
            'BEGIN { printf "peak memory, %d x %d job (%d tiles, 32 workers): %.1f MiB\n", s, s, c, p / 1024 }'
        rm -rf "$dir"
    done
fi
