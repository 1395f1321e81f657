#!/usr/bin/env bash
# Skip-existing re-runs of finished jobs as they grow, against `find DIR -type f | wc -l` over
# the same job's tree.
#
# For each side (SIDES, default "512 1024": 262,144 and 1,048,576 tiles of zoom 9 and 10, the
# whole world), vesk-cli fetches the job once from nginx on 127.0.0.1 (about 1 KiB a tile, a
# JPEG signature and the tile's x and y, never read from a disk) into a {x}/{y}.jpg tree and
# into an MBTiles file, both in TMPDIR (default /dev/shm: deleting a 1M-file tree on a disk
# takes minutes). nginx is then stopped, so a re-run that fetches any tile fails. Each of RUNS
# rounds (default 5) then runs, one after another: find over the tree, and the re-run of the
# tree and of the MBTiles file with checked tiles (Checktiles=1, the default) and without, with
# CONNECTIONS workers (default 32). With BASE_BUILD_DIR, an older build's vesk-cli re-runs the
# same outputs in the same rounds. The summary gives medians: each re-run's time and its ratio
# to find's, its peak RSS, and the older build's time against this one's.
#
# Environment: VESK_BUILD_DIR (default build/default), BASE_BUILD_DIR (none), SIDES, RUNS,
# CONNECTIONS, TMPDIR.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$root/build/default}"
cli="$build/cli/vesk-cli"
base_cli="${BASE_BUILD_DIR:+$BASE_BUILD_DIR/cli/vesk-cli}"
sides="${SIDES:-512 1024}"
runs="${RUNS:-5}"
conns="${CONNECTIONS:-32}"

bench_name=rerun_scale
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
check_common
for side in $sides; do
    [[ "$side" =~ ^(1|2|4|8|16|32|64|128|256|512|1024)$ ]] ||
        die "SIDES must be powers of two from 1 to 1024 (a whole zoom level), not '$side'"
done
for tool in curl sqlite3; do
    command -v "$tool" >/dev/null || die "$tool is not installed (tools/install-deps.sh)"
done

make_work rerun /dev/shm

write_conf() {
    write_tile_conf "$work" "$1"
}

# The job of a side with a vesk-cli: zoom log2(side), the whole world (a block is at most 512
# tiles a side).
job() {
    local program=$1 side=$2 output=$3 zoom=0
    shift 3
    while [ $((1 << zoom)) -lt "$side" ]; do
        zoom=$((zoom + 1))
    done
    echo "$program" --quiet --scheme xyz --zoom "$zoom" --area -180,-85.0511,180,85.0511 \
        --set "Url=$url" --set Method=0 $output --set "Maxsockets=$conns" --set Retries=1 "$@"
}

echo "rerun_scale: load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores at the start"
for side in $sides; do
    tiles=$((side * side))
    start_nginx "$work" write_conf 't?x=0&y=0' ||
        { cat "$work/nginx-start.log" >&2; die "nginx did not start"; }
    url="http://127.0.0.1:$port/t?x={x}&y={y}"
    tree="--set Path=$work/tree/ --set Filemask={x}/{y}.jpg"
    file="--output $work/t.mbtiles"
    # shellcheck disable=SC2046
    timed $(job "$cli" "$side" "$tree") >/dev/null
    # shellcheck disable=SC2046
    timed $(job "$cli" "$side" "$file") >/dev/null
    stop_nginx
    [ "$(find "$work/tree" -type f | wc -l)" -eq "$tiles" ] || die "the tree is not whole"
    [ "$(sqlite3 "$work/t.mbtiles" 'SELECT count(*) FROM tiles')" -eq "$tiles" ] ||
        die "the MBTiles file is not whole"
    [ ! -e "$work/t.mbtiles-wal" ] || die "a -wal stayed beside the MBTiles file"
    : >"$work/r-$side"
    for ((round = 1; round <= runs; round++)); do
        begin=$(date +%s.%N)
        find "$work/tree" -type f | wc -l >/dev/null
        echo "find $(awk -v s="$begin" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }') 0" \
            >>"$work/r-$side"
        for output in tree file; do
            for checked in 1 0; do
                # shellcheck disable=SC2046
                echo "$output-$checked $(timed $(job "$cli" "$side" "${!output}" --set Checktiles=$checked))" \
                    >>"$work/r-$side"
                [ -n "$base_cli" ] || continue
                # shellcheck disable=SC2046
                echo "base-$output-$checked $(timed $(job "$base_cli" "$side" "${!output}" --set Checktiles=$checked))" \
                    >>"$work/r-$side"
            done
        done
    done
    get() { grep "^$1 " "$work/r-$side" | cut -d' ' -f"$2" | median; }
    find_s=$(get find 2)
    echo "tiles $tiles ($side x $side), $conns workers, medians of $runs rounds; find $find_s s"
    printf '  %-18s %8s %8s %9s%s\n' re-run seconds "÷ find" "peak MiB" "${base_cli:+ base_s base/new base_MiB}"
    for output in tree file; do
        for checked in 1 0; do
            name="$output"
            [ "$output" = file ] && name=MBTiles
            [ "$checked" = 1 ] && name="$name, checked" || name="$name, unchecked"
            base=""
            if [ -n "$base_cli" ]; then
                base=$(awk -v s="$(get "$output-$checked" 2)" -v b="$(get "base-$output-$checked" 2)" \
                    -v m="$(get "base-$output-$checked" 4)" \
                    'BEGIN { printf " %6.2f %8.2f %8.1f", b, (s > 0 ? b / s : 0), m / 1024 }')
            fi
            awk -v n="$name" -v s="$(get "$output-$checked" 2)" -v f="$find_s" \
                -v m="$(get "$output-$checked" 4)" -v b="$base" \
                'BEGIN { printf "  %-18s %8.2f %8.2f %9.1f%s\n", n, s, (f > 0 ? s / f : 0), m / 1024, b }'
        done
    done
    rm -rf "$work/tree" "$work/t.mbtiles"
done
echo "rerun_scale: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
