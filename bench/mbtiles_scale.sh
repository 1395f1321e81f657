#!/usr/bin/env bash
# MBTiles against a z/x/y tree as the job grows, with vesk-cli against nginx on 127.0.0.1.
#
# nginx (a private configuration in a temporary directory, a free port) answers every tile
# of zoom 10 with a body of its own of about 1 KiB: a JPEG signature, the tile's x and y, and
# padding, written by nginx's `return` (so with a Content-Length, on kept-alive connections)
# and never read from a disk. For each side (SIDES, default "128 512 1024": 16,384, 262,144
# and 1,048,576 tiles) and each round (RUNS, default 3), in turn:
# - vesk-cli fetches the block with CONNECTIONS (default 32) into a fresh 10/x/y tree and
#   into a fresh MBTiles file: tiles per second, CPU per tile and peak RSS of each;
# - a skip-existing re-run of each finished output (nothing left to fetch), its time and peak
#   RSS, and `find DIR -type f | wc -l` over the tree, the floor of any walk of it.
# Every output is checked (all tiles there, the MBTiles file whole, with no -wal beside it).
# The summary gives medians and the ratios MBTiles / tree (rate) and re-run / find.
#
# Environment: VESK_BUILD_DIR (default build/default), SIDES, RUNS, CONNECTIONS, TMPDIR
# (where the outputs go: about 5 GiB for the 1024 side; TMPDIR=/dev/shm keeps the tree's
# deletion and the disk's syncs out of the figures).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$root/build/default}"
cli="$build/cli/vesk-cli"
sides="${SIDES:-128 512 1024}"
runs="${RUNS:-3}"
conns="${CONNECTIONS:-32}"

bench_name=mbtiles_scale
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
check_common
for side in $sides; do
    [[ "$side" =~ ^[1-9][0-9]*$ ]] && { [ "$side" -le 512 ] || [ "$side" -eq 1024 ]; } ||
        die "SIDES must be numbers from 1 to 512, or 1024 (all of zoom 10), not '$side'"
done
for tool in curl sqlite3; do
    command -v "$tool" >/dev/null || die "$tool is not installed (tools/install-deps.sh)"
done

make_work mbscale /tmp

write_conf() {
    write_tile_conf "$work" "$1"
}
start_nginx "$work" write_conf 't?x=0&y=0' || { cat "$work/nginx-start.log" >&2; die "nginx did not start"; }
url="http://127.0.0.1:$port/t?x={x}&y={y}"
echo "mbtiles_scale: nginx on 127.0.0.1:$port, $conns connections, sides $sides," \
    "medians of $runs (load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores)"

# A block is at most 512 tiles a side: the whole of zoom 10 is the world as an area (4 blocks).
block() {
    if [ "$1" -eq 1024 ]; then
        echo --area -180,-85.05,180,85.05
    else
        echo --set X2=$(($1 - 1)) --set Y2=$(($1 - 1))
    fi
}
run_tree() {
    # shellcheck disable=SC2046
    timed "$cli" --quiet --scheme xyz --zoom 10 --set "Url=$url" --set Method=0 \
        --set "Path=$1/" --set "Filemask={z}/{x}/{y}.jpg" $(block "$2") \
        --set "Maxsockets=$conns" --set Retries=1
}
run_mbtiles() {
    # shellcheck disable=SC2046
    timed "$cli" --quiet --scheme xyz --zoom 10 --set "Url=$url" --set Method=0 \
        --output "$1/t.mbtiles" $(block "$2") --set "Maxsockets=$conns" --set Retries=1
}

check() {
    local layout=$1 dir=$2 tiles=$3 n
    if [ "$layout" = tree ]; then
        n=$(find "$dir/10" -type f -name '*.jpg' | wc -l)
    else
        [ ! -e "$dir/t.mbtiles-wal" ] || die "a -wal stayed beside $dir/t.mbtiles"
        n=$(sqlite3 "$dir/t.mbtiles" "SELECT count(*) FROM tiles")
        [ "$(sqlite3 "$dir/t.mbtiles" 'PRAGMA quick_check')" = ok ] || die "$dir/t.mbtiles is damaged"
    fi
    [ "$n" -eq "$tiles" ] || die "$layout holds $n of $tiles tiles"
}

for side in $sides; do
    tiles=$((side * side))
    : >"$work/r-$side"
    for ((round = 1; round <= runs; round++)); do
        for layout in tree mbtiles; do
            dir="$work/out-$layout"
            rm -rf "$dir"
            mkdir -p "$dir"
            sync
            read -r wall cpu rss < <("run_$layout" "$dir" "$side")
            check "$layout" "$dir" "$tiles"
            read -r rwall _ rrss < <("run_$layout" "$dir" "$side")
            check "$layout" "$dir" "$tiles"
            echo "$layout rate $(awk -v t=$tiles -v w="$wall" 'BEGIN { printf "%.0f", t / w }')" >>"$work/r-$side"
            echo "$layout cpu $(awk -v t=$tiles -v c="$cpu" 'BEGIN { printf "%.1f", c * 1e6 / t }')" >>"$work/r-$side"
            echo "$layout rss $((rss / 1024))" >>"$work/r-$side"
            echo "$layout rerun $rwall" >>"$work/r-$side"
            echo "$layout rerss $((rrss / 1024))" >>"$work/r-$side"
            if [ "$layout" = tree ]; then
                start=$(date +%s.%N)
                find "$dir" -type f | wc -l >/dev/null
                echo "tree find $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }')" >>"$work/r-$side"
            fi
            rm -rf "$dir"
        done
    done
    get() { grep "^$1 $2 " "$work/r-$side" | cut -d' ' -f3 | median; }
    tr_rate=$(get tree rate) mb_rate=$(get mbtiles rate) find_s=$(get tree find)
    echo "tiles $tiles:"
    printf '  %-8s %8s tiles/s  %6s us CPU/tile  %4s MiB peak  re-run %6s s (%4s MiB)\n' \
        tree "$tr_rate" "$(get tree cpu)" "$(get tree rss)" "$(get tree rerun)" "$(get tree rerss)" \
        mbtiles "$mb_rate" "$(get mbtiles cpu)" "$(get mbtiles rss)" "$(get mbtiles rerun)" "$(get mbtiles rerss)"
    awk -v m="$mb_rate" -v t="$tr_rate" -v mc="$(get mbtiles cpu)" -v tc="$(get tree cpu)" \
        -v f="$find_s" -v tr="$(get tree rerun)" -v mr="$(get mbtiles rerun)" \
        'BEGIN { printf "  MBTiles / tree: rate %.2f, CPU per tile %.2f; find %.3f s; re-run / find: tree %.1f, MBTiles %.1f\n", m / t, mc / tc, f, tr / f, mr / f }'
done
