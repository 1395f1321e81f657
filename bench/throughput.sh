#!/usr/bin/env bash
# End-to-end throughput of vesk-cli against the tools people use for the same job, and against
# the limits that bind it, all measured in one run.
#
# nginx on 127.0.0.1 (a private configuration in a temporary directory, a free port) serves
# blocks of tiles through a map-script location that maps the query's x and y to files: by
# default 64 x 64 and 128 x 128 blocks of 4 KiB tiles and a 64 x 64 block of 16 KiB tiles.
# For each block and connection count (8 and 32), each figure the median of RUNS rounds (a
# round measures everything below once, so that the shared machine's changing load falls on
# all of them alike):
# - vesk-cli (as it comes, with Skipexist=0, and into a z/x/y tree where vesk-cli can write
#   one), curl --parallel with URL globbing (as it comes, and with --parallel-immediate, which
#   opens its connections at once instead of waiting for the first to tell whether it can
#   multiplex) and aria2c -i fetch every tile into a fresh directory: tiles per second and CPU
#   time per tile; with VESK_BASELINE set, also that other vesk-cli (an older build) as it
#   comes, so that a change is measured before and after in the same rounds;
# - nginx's own ceiling: wrk with as many keep-alive connections, sending the same HTTP/1.0
#   requests over the same tiles (bench/http10.lua);
# - the file system's floors, fs_floor with 1, 8 and 32 threads writing as many files of the
#   same size: create-write-rename, open-exclusive-and-write, an unnamed file linked under its
#   name in one directory (as vesk-cli writes tiles) and the same spread over a z/x/y tree.
# The summary gives vesk-cli as a fraction of the limit that binds it (the lower of nginx's
# ceiling and the unnamed-file-and-link floor at as many threads as connections) and its CPU
# per tile against curl's. Last, vesk-cli's peak memory for a 64 x 64 and a 512 x 512 job
# against the loopback map server.
#
# Every run's output is checked: a tool that fails or leaves fewer complete tiles than the
# block, or any other file, stops the script with a message and exit status 1.
#
# Environment: VESK_BUILD_DIR (default build/default), RUNS (default 3), CONNECTIONS (default
# "8 32"), BLOCKS (default "4:64 4:128 16:64", tile KiB:side), WRK_SECONDS (default 2),
# WRK_THREADS (default 4), SKIP_MEMORY=1 to leave out the memory runs, VESK_BASELINE (a
# vesk-cli to compare with, default none).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$root/build/default}"
cli="$build/cli/vesk-cli"
mapserver="$build/tools/mapserver/vesk-mapserver"
runs="${RUNS:-3}"
connections="${CONNECTIONS:-8 32}"
blocks="${BLOCKS:-4:64 4:128 16:64}"
wrk_seconds="${WRK_SECONDS:-2}"
wrk_threads="${WRK_THREADS:-4}"

die() {
    echo "throughput: $*" >&2
    exit 1
}

positive() {
    [[ "$1" =~ ^[1-9][0-9]*$ ]]
}
positive "$runs" || die "RUNS must be a positive number, not '$runs'"
positive "$wrk_seconds" || die "WRK_SECONDS must be a positive number, not '$wrk_seconds'"
positive "$wrk_threads" || die "WRK_THREADS must be a positive number, not '$wrk_threads'"
for conns in $connections; do
    positive "$conns" || die "CONNECTIONS must be positive numbers, not '$conns'"
done
for block in $blocks; do
    [[ "$block" =~ ^[1-9][0-9]*:[1-9][0-9]*$ ]] || die "BLOCKS must be KiB:side pairs, not '$block'"
done
# The floors' thread counts: 1, 8 and 32, and every connection count, so that each job has
# a floor at its own count.
threads=$(printf '%s\n' 1 8 32 $connections | sort -nu | tr '\n' ' ')

nginx_bin=$(command -v nginx || true)
[ -n "$nginx_bin" ] || nginx_bin=/usr/sbin/nginx
[ -x "$nginx_bin" ] || die "nginx is not installed (tools/install-deps.sh installs it)"
for tool in curl aria2c wrk c++; do
    command -v "$tool" >/dev/null || die "$tool is not installed (tools/install-deps.sh)"
done
[ -x "$cli" ] || die "$cli is not built"
[ -x "$mapserver" ] || die "$mapserver is not built"
baseline="${VESK_BASELINE:-}"
[ -z "$baseline" ] || [ -x "$baseline" ] || die "VESK_BASELINE $baseline is not a program"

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

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "throughput: preparing tiles in $work (load average $load_start on $(nproc) cores)"
c++ -O2 -std=c++17 -pthread -o "$work/fs_floor" "$root/bench/fs_floor.cpp" ||
    die "fs_floor did not build"
mkdir -p "$work/www" "$work/body" "$work/proxy" "$work/fastcgi" "$work/uwsgi" "$work/scgi"
# One tile tree per size, as large as the largest block of that size.
declare -A largest
for block in $blocks; do
    size=${block%%:*} side=${block##*:}
    if [ "${largest[$size]:-0}" -lt "$side" ]; then
        largest[$size]=$side
    fi
done
for size in "${!largest[@]}"; do
    "$work/fs_floor" tiles "$work/www/t$size" "${largest[$size]}" $((size * 1024)) ||
        die "the ${size} KiB tiles were not written"
done
first_size=${blocks%%:*}

# A free port: try a few at random; nginx refuses a port in use.
port=""
for _ in $(seq 20); do
    candidate=$((20000 + RANDOM % 40000))
    sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$candidate|g" "$root/bench/nginx.conf.in" >"$work/nginx.conf"
    "$nginx_bin" -p "$work" -c "$work/nginx.conf" 2>>"$work/nginx-start.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
        if curl -sf -o /dev/null "http://127.0.0.1:$candidate/directory/mapscript.cgi?s=$first_size&x=0&y=0"; then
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

# wrk's figure is a ceiling for vesk-cli only if nginx keeps HTTP/1.0 connections open when
# asked to, as it does for vesk-cli's requests: two requests in one curl must share one.
curl -s -0 -H 'Connection: Keep-Alive' -v -o /dev/null -o /dev/null \
    "$base?s=$first_size&x=0&y=0" "$base?s=$first_size&x=1&y=0" >"$work/keepalive.log" 2>&1 ||
    die "the keep-alive probe failed"
grep -qi 're-using existing connection' "$work/keepalive.log" ||
    die "nginx closed an HTTP/1.0 keep-alive connection; wrk's figure would not be a ceiling"

# A z/x/y tree needs vesk-cli to make the column directories; a tiny job tells whether it can.
tree=0
mkdir -p "$work/probe/7"
if "$cli" --quiet --set "Url=$base?s=$first_size&x={x}&y={y}" --set Method=0 \
    --set "Path=$work/probe/7/" --set "Filemask={x}/{y}.png" --set X2=1 --set Y2=1 \
    --set Maxsockets=2 --set Retries=1 >"$work/probe.log" 2>&1 &&
    [ "$(find "$work/probe/7" -mindepth 2 -maxdepth 2 -type f -name '*.png' \
        -size "$((first_size * 1024))c" | wc -l)" -eq 4 ] &&
    [ "$(find "$work/probe" -type f | wc -l)" -eq 4 ]; then
    tree=1
else
    echo "throughput: vesk-cli cannot write a z/x/y tree yet (Filemask={x}/{y}.png):" \
        "$(head -c 300 "$work/probe.log" | tr '\n' ' ')"
fi
rm -rf "$work/probe"

echo "throughput: nginx on 127.0.0.1:$port, blocks (KiB:side) $blocks, medians of $runs"

median() {
    sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Dies unless DIR holds exactly the block's complete tiles: side x side files of size bytes,
# named x_y.png (flat) or 7/x/y.png (tree), and nothing else (no temporary file left behind).
check_tiles() {
    local what=$1 dir=$2 layout=$3 side=$4 bytes=$5
    local tiles=$((side * side)) complete all files=$((side * side))
    if [ "$layout" = tree ]; then
        complete=$(find "$dir" -mindepth 3 -maxdepth 3 -type f -path "$dir/7/*/*.png" -size "${bytes}c" | wc -l)
    elif [ "$layout" = mbtiles ]; then
        # One file, no journal left: every tile a row of the right size.
        complete=$(sqlite3 "$dir/t.mbtiles" "SELECT count(*) FROM tiles WHERE length(tile_data) = $bytes")
        files=1
    else
        complete=$(find "$dir" -mindepth 1 -maxdepth 1 -type f -name '*_*.png' -size "${bytes}c" | wc -l)
    fi
    all=$(find "$dir" -type f | wc -l)
    [ "$complete" -eq "$tiles" ] || die "$what left $complete of $tiles complete tiles in $dir"
    [ "$all" -eq "$files" ] || die "$what left $((all - files)) other files in $dir"
}

# The tools, each called with (directory, tile KiB, connections, side).
run_vesk() {
    "$cli" --quiet --set "Url=$base?s=$2&x={x}&y={y}" --set Method=0 --set "Path=$1/" \
        --set "Filemask={x}_{y}.png" --set X2=$(($4 - 1)) --set Y2=$(($4 - 1)) \
        --set "Maxsockets=$3" --set Retries=1
}
# The other build, as it comes.
run_vesk_base() {
    "$baseline" --quiet --set "Url=$base?s=$2&x={x}&y={y}" --set Method=0 --set "Path=$1/" \
        --set "Filemask={x}_{y}.png" --set X2=$(($4 - 1)) --set Y2=$(($4 - 1)) \
        --set "Maxsockets=$3" --set Retries=1
}
# The same without the check for an existing file before each tile, to show its cost.
run_vesk_noskip() {
    "$cli" --quiet --set "Url=$base?s=$2&x={x}&y={y}" --set Method=0 --set "Path=$1/" \
        --set "Filemask={x}_{y}.png" --set X2=$(($4 - 1)) --set Y2=$(($4 - 1)) \
        --set "Maxsockets=$3" --set Retries=1 --set Skipexist=0
}
# Zoom level 7 of a z/x/y tree: the column directories are vesk-cli's to make.
run_vesk_tree() {
    mkdir -p "$1/7"
    "$cli" --quiet --set "Url=$base?s=$2&x={x}&y={y}" --set Method=0 --set "Path=$1/7/" \
        --set "Filemask={x}/{y}.png" --set X2=$(($4 - 1)) --set Y2=$(($4 - 1)) \
        --set "Maxsockets=$3" --set Retries=1
}
# The same block into one MBTiles file (zoom 7 of XYZ: the typed ranges are its tile numbers).
run_vesk_mbtiles() {
    "$cli" --quiet --scheme xyz --zoom 7 --set "Url=$base?s=$2&x={x}&y={y}" --set Method=0 \
        --output "$1/t.mbtiles" --set X2=$(($4 - 1)) --set Y2=$(($4 - 1)) \
        --set "Maxsockets=$3" --set Retries=1
}
run_curl() {
    curl -s --fail --parallel --parallel-max "$3" \
        "$base?s=$2&x=[0-$(($4 - 1))]&y=[0-$(($4 - 1))]" -o "$1/#1_#2.png"
}
run_curl_imm() {
    curl -s --fail --parallel --parallel-immediate --parallel-max "$3" \
        "$base?s=$2&x=[0-$(($4 - 1))]&y=[0-$(($4 - 1))]" -o "$1/#1_#2.png"
}
# aria2c reads its list from a file written before the clock starts.
aria2_list() {
    local size=$1 side=$2 list="$work/aria2-$1-$2.list"
    if [ ! -f "$list" ]; then
        for ((y = 0; y < side; y++)); do
            for ((x = 0; x < side; x++)); do
                printf '%s?s=%d&x=%d&y=%d\n  out=%d_%d.png\n' "$base" "$size" "$x" "$y" "$x" "$y"
            done
        done >"$list"
    fi
    echo "$list"
}
run_aria2() {
    aria2c -q -i "$work/aria2-$2-$4.list" -j "$3" -d "$1" --max-connection-per-server=1 \
        --split=1 --file-allocation=none --auto-file-renaming=false --allow-overwrite=true \
        --enable-http-keep-alive=true --http-accept-gzip=false --summary-interval=0 \
        --auto-save-interval=0
}

# The figures come in RUNS rounds, each of which measures everything once, so that a change
# in the shared machine's load falls on every tool, the server and the floors alike.

# One run of a tool into a fresh directory; prints "tiles/s cpu-us-per-tile".
tool_once() {
    local tool=$1 size=$2 conns=$3 side=$4
    local layout=flat tiles=$((side * side)) dir="$work/out-$tool" timing
    [ "$tool" = vesk_tree ] && layout=tree
    [ "$tool" = vesk_mbtiles ] && layout=mbtiles
    mkdir -p "$dir"
    sync
    timing=$({ TIMEFORMAT='%R %U %S'; time "run_$tool" "$dir" "$size" "$conns" "$side" \
        >"$work/last.out" 2>&1; } 2>&1) ||
        { cat "$work/last.out" >&2; die "$tool failed ($size KiB, $side x $side, $conns connections)"; }
    check_tiles "$tool" "$dir" "$layout" "$side" $((size * 1024))
    rm -rf "$dir"
    awk -v t="$tiles" -v timing="$timing" 'BEGIN {
        split(timing, f, " "); printf "%.0f %.1f\n", t / f[1], (f[2] + f[3]) * 1000000 / t }'
}

# nginx's ceiling: one wrk run of WRK_SECONDS; prints requests/s.
ceiling_once() {
    local size=$1 conns=$2 side=$3 result requests micros errors status
    local t=$((wrk_threads < conns ? wrk_threads : conns))
    wrk -t "$t" -c "$conns" -d "${wrk_seconds}s" -s "$root/bench/http10.lua" \
        "http://127.0.0.1:$port/" -- "127.0.0.1:$port" "$side" "$size" >"$work/wrk.out" 2>&1 ||
        { cat "$work/wrk.out" >&2; die "wrk failed ($size KiB, $conns connections)"; }
    result=$(grep '^wrk-result ' "$work/wrk.out" || true)
    [ -n "$result" ] || { cat "$work/wrk.out" >&2; die "wrk printed no result"; }
    read -r _ requests micros errors status <<<"$result"
    [ "$errors" -eq 0 ] && [ "$status" -eq 0 ] && [ "$requests" -gt 0 ] ||
        { cat "$work/wrk.out" >&2; die "wrk saw $errors socket errors and $status error answers"; }
    awk -v r="$requests" -v m="$micros" 'BEGIN { printf "%.0f\n", r * 1000000 / m }'
}

# One floor run into a fresh directory; prints "files/s cpu-us-per-file".
floor_once() {
    local kind=$1 size=$2 side=$3 nthreads=$4 layout=flat dir="$work/floor" target result
    target=$dir
    if [ "$kind" = tree ]; then
        layout=tree target=$dir/7
    fi
    mkdir -p "$target"
    sync
    result=$("$work/fs_floor" "$kind" "$target" "$side" $((size * 1024)) "$nthreads") ||
        die "the $kind floor failed ($size KiB, $side x $side, $nthreads threads)"
    check_tiles "the $kind floor" "$dir" "$layout" "$side" $((size * 1024))
    rm -rf "$dir"
    echo "$result"
}

# Each value below is the list of one figure's results, a round each.
declare -A rates cpus
tools="vesk vesk_noskip vesk_tree vesk_mbtiles curl curl_imm aria2"
[ -z "$baseline" ] || tools="vesk vesk_base ${tools#vesk }"
kinds="rename excl unnamed tree"
for round in $(seq "$runs"); do
    echo "throughput: round $round of $runs"
    for block in $blocks; do
        size=${block%%:*} side=${block##*:}
        aria2_list "$size" "$side" >/dev/null
        for conns in $connections; do
            key=$size,$side,$conns
            for tool in $tools; do
                if [ "$tool" = vesk_tree ] && [ "$tree" = 0 ]; then
                    continue
                fi
                # A die inside $(...) ends only the subshell: pass its status on.
                result=$(tool_once "$tool" "$size" "$conns" "$side") || exit 1
                read -r r c <<<"$result"
                rates[$key,$tool]+=" $r" cpus[$key,$tool]+=" $c"
            done
            result=$(ceiling_once "$size" "$conns" "$side") || exit 1
            rates[$key,nginx]+=" $result"
        done
        for kind in $kinds; do
            for t in $threads; do
                result=$(floor_once "$kind" "$size" "$side" "$t") || exit 1
                read -r r c <<<"$result"
                rates[$size,$side,$kind,$t]+=" $r" cpus[$size,$side,$kind,$t]+=" $c"
            done
        done
    done
done

# The median of a list of results, n/a for none.
med() {
    if [ -z "${1// /}" ]; then
        echo n/a
    else
        printf '%s\n' $1 | median
    fi
}
declare -A rate cpu
for k in "${!rates[@]}"; do
    rate[$k]=$(med "${rates[$k]}")
    cpu[$k]=$(med "${cpus[$k]:-}")
done

echo "vesk: vesk-cli as it comes; vesk_noskip: with Skipexist=0; vesk_tree: into 7/{x}/{y}.png;"
echo "vesk_mbtiles: into one MBTiles file"
printf '\n%-6s %-7s %-5s %-11s %10s %12s  %s\n' size block conns tool tiles/s "cpu us/tile" \
    "vesk vs fastest peer"
for block in $blocks; do
    size=${block%%:*} side=${block##*:}
    for conns in $connections; do
        key=$size,$side,$conns
        for tool in $tools; do
            printf '%-6s %-7s %-5s %-11s %10s %12s\n' "${size}KiB" "${side}x$side" "$conns" "$tool" \
                "${rate[$key,$tool]:-n/a}" "${cpu[$key,$tool]:-n/a}"
        done
        best=curl
        for peer in curl_imm aria2; do
            if [ "${rate[$key,$peer]}" -gt "${rate[$key,$best]}" ]; then
                best=$peer
            fi
        done
        awk -v v="${rate[$key,vesk]}" -v p="${rate[$key,$best]}" -v b="$best" -v s="$size" \
            -v bl="${side}x$side" -v c="$conns" \
            'BEGIN { printf "%-6s %-7s %-5s %-11s %10s %12s  %.2f x %s\n", s "KiB", bl, c, "ratio", "", "", v / p, b }'
    done
done

echo
printf '%-6s %-7s %-5s %-11s %10s\n' size block conns server requests/s
for block in $blocks; do
    size=${block%%:*} side=${block##*:}
    for conns in $connections; do
        printf '%-6s %-7s %-5s %-11s %10s\n' "${size}KiB" "${side}x$side" "$conns" "nginx/wrk" \
            "${rate[$size,$side,$conns,nginx]}"
    done
done

echo
printf '%-6s %-7s %-7s %-8s %10s %12s\n' size block threads floor files/s "cpu us/file"
for block in $blocks; do
    size=${block%%:*} side=${block##*:}
    for kind in $kinds; do
        for t in $threads; do
            printf '%-6s %-7s %-7s %-8s %10s %12s\n' "${size}KiB" "${side}x$side" "$t" "$kind" \
                "${rate[$size,$side,$kind,$t]}" "${cpu[$size,$side,$kind,$t]}"
        done
    done
done
echo "rename: create, write, close, rename; excl: open O_CREAT|O_EXCL, write, close;"
echo "unnamed: O_TMPFILE, write, linkat in one directory (as vesk-cli); tree: unnamed into 7/x/y.png"

# The summary: every figure a ratio from the tables above.
echo
echo "== summary (medians of $runs; load average $load_start at the start," \
    "$(cut -d' ' -f1-3 /proc/loadavg) at the end, on $(nproc) cores)"
printf '%-6s %-7s %-5s %8s %7s %9s %9s %9s %9s %-7s %8s %9s %8s %9s\n' size block conns vesk/s \
    x_curl cpu_x_curl cpu_x_imm nginx/s unnamed/s binds of_bind of_unnamed tree/flat tree_of_bind
for block in $blocks; do
    size=${block%%:*} side=${block##*:}
    for conns in $connections; do
        key=$size,$side,$conns
        awk -v s="${size}KiB" -v b="${side}x$side" -v c="$conns" \
            -v v="${rate[$key,vesk]}" -v cu="${rate[$key,curl]}" \
            -v vc="${cpu[$key,vesk]}" -v cc="${cpu[$key,curl]}" -v ci="${cpu[$key,curl_imm]}" \
            -v ng="${rate[$key,nginx]}" -v un="${rate[$size,$side,unnamed,$conns]}" \
            -v tr="${rate[$key,vesk_tree]:-n/a}" -v tf="${rate[$size,$side,tree,$conns]}" '
            BEGIN {
                bind = ng < un ? ng : un; binds = ng < un ? "nginx" : "unnamed"
                tbind = ng < tf ? ng : tf
                treeflat = tr == "n/a" ? "n/a" : sprintf("%.2f", tr / v)
                treebind = tr == "n/a" ? "n/a" : sprintf("%.0f%%", 100 * tr / tbind)
                printf "%-6s %-7s %-5s %8d %7.2f %9.2f %9.2f %9d %9d %-7s %7.0f%% %9.0f%% %8s %9s\n",
                    s, b, c, v, v / cu, vc / cc, vc / ci, ng, un, binds, 100 * v / bind,
                    100 * v / un, treeflat, treebind
            }'
    done
done
echo "x_curl: tiles/s against curl's; cpu_x_curl, cpu_x_imm: CPU per tile against curl's, without"
echo "and with --parallel-immediate; binds: the lower"
echo "of nginx's ceiling and the unnamed-file floor at as many threads as connections; of_bind,"
echo "of_unnamed: vesk-cli's tiles/s as a fraction of it; tree/flat: vesk-cli into a z/x/y tree"
echo "against one directory; tree_of_bind: against the lower of nginx and the tree's floor."

if [ -n "$baseline" ]; then
    echo
    echo "== this vesk-cli against VESK_BASELINE ($baseline), medians of the same rounds"
    printf '%-6s %-7s %-5s %10s %10s %10s %10s\n' size block conns rate_x cpu_x base_us new_us
    for block in $blocks; do
        size=${block%%:*} side=${block##*:}
        for conns in $connections; do
            key=$size,$side,$conns
            awk -v s="${size}KiB" -v b="${side}x$side" -v c="$conns" \
                -v v="${rate[$key,vesk]}" -v o="${rate[$key,vesk_base]}" \
                -v vc="${cpu[$key,vesk]}" -v oc="${cpu[$key,vesk_base]}" '
                BEGIN { printf "%-6s %-7s %-5s %10.2f %10.2f %10.1f %10.1f\n", s, b, c, v / o,
                    vc / oc, oc, vc }'
        done
    done
    echo "rate_x: tiles/s against the baseline's; cpu_x: CPU per tile against the baseline's."
fi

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
        count=$(find "$dir" -maxdepth 1 -type f -name '*_*.png' | wc -l)
        all=$(find "$dir" -type f | wc -l)
        [ "$count" -eq $((side * side)) ] && [ "$all" -eq "$count" ] ||
            die "the $side x $side memory job left $count tiles and $((all - count)) other files"
        awk -v s="$side" -v p="$peak" -v c="$count" \
            'BEGIN { printf "peak memory, %d x %d job (%d tiles, 32 workers): %.1f MiB\n", s, s, c, p / 1024 }'
        rm -rf "$dir"
    done
fi
