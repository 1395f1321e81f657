#!/usr/bin/env bash
# A z/x/y tree as the job grows: vesk-cli fetching 1 KiB tiles over 32 connections from nginx
# on 127.0.0.1 into a fresh {x}/{y}.png tree of the whole world at zoom 9 (262,144 tiles, 512
# columns, one block) and at zoom 10 (1,048,576 tiles, 1,024 columns, four blocks), then the
# skip-existing re-run of the finished tree, against `find DIR -type f | wc -l` over the same
# tree, and the file-system floor of the same tree (fs_floor tree, as many threads as
# connections). With BASE_BUILD_DIR, a second vesk-cli (an older build) runs the same jobs in
# the same rounds, and the summary gives the first against it.
#
# Each round measures every figure once, so that the shared machine's changing load falls on
# all of them alike; the summary gives medians of RUNS rounds, as ratios:
# - the tree's rate at the larger block against its rate at the smaller one;
# - vesk-cli's rate against the tree floor's at the same thread count;
# - the re-run's time against find's over the same tree;
# - the peak RSS of the fetch and of the re-run, with the files' counts checked after each.
# The load average at the start and at the end is printed: other builds on the machine move
# the absolute figures, less the ratios.
#
# Environment: VESK_BUILD_DIR (default build/default), BASE_BUILD_DIR (none), RUNS (default 3),
# ZOOMS (default "9 10"), CONNECTIONS (default 32).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$root/build/default}"
cli="$build/cli/vesk-cli"
base_cli="${BASE_BUILD_DIR:+$BASE_BUILD_DIR/cli/vesk-cli}"
runs="${RUNS:-3}"
zooms="${ZOOMS:-9 10}"
conns="${CONNECTIONS:-32}"

bench_name=tree_scale
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
check_common
for zoom in $zooms; do
    [[ "$zoom" =~ ^[0-9]$|^1[0-2]$ ]] || die "ZOOMS must be zoom levels from 0 to 12, not '$zoom'"
done
command -v c++ >/dev/null || die "c++ is not installed"
clis="new${base_cli:+ base}"

make_work tree-scale /tmp

echo "tree_scale: load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores at the start"
c++ -O2 -std=c++17 -pthread -o "$work/fs_floor" "$root/bench/fs_floor.cpp" ||
    die "fs_floor did not build"
mkdir -p "$work/www"
# A PNG's signature first: vesk-cli refuses an answer that is no picture.
{ printf '\211PNG\r\n\032\n'; head -c 1016 /dev/urandom; } >"$work/www/tile.png"

# nginx answers every x and y with the same 1 KiB tile: the server's own files stay few.
write_conf() {
    sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$1|g" \
        -e 's|try_files /t$arg_s/$arg_x/$arg_y.png =404;|try_files /tile.png =404;|' \
        "$root/bench/nginx.conf.in" >"$work/nginx.conf"
    grep -q 'try_files /tile.png' "$work/nginx.conf" || die "bench/nginx.conf.in has changed"
}
start_nginx "$work" write_conf 'directory/mapscript.cgi?x=0&y=0' || die "nginx did not start"
base="http://127.0.0.1:$port/directory/mapscript.cgi"

# Dies unless DIR holds exactly side x side files of 1024 bytes in DIR/x/y.png.
check_tree() {
    local what=$1 dir=$2 side=$3 complete all
    complete=$(find "$dir" -mindepth 2 -maxdepth 2 -type f -name '*.png' -size 1024c | wc -l)
    all=$(find "$dir" -type f | wc -l)
    [ "$complete" -eq $((side * side)) ] ||
        die "$what left $complete of $((side * side)) complete tiles in $dir"
    [ "$all" -eq "$complete" ] || die "$what left $((all - complete)) other files in $dir"
}

# The command of a job: (which vesk-cli, directory, zoom).
job() {
    local program=$cli
    [ "$1" = base ] && program=$base_cli
    echo "$program" --quiet --scheme xyz --zoom "$3" --area -180,-85.0511,180,85.0511 \
        --set "Url=$base?x={x}&y={y}" --set Method=0 --set "Path=$2/" \
        --set "Filemask={x}/{y}.png" --set "Maxsockets=$conns" --set Retries=1
}

declare -A figures
for round in $(seq "$runs"); do
    echo "tree_scale: round $round of $runs"
    for zoom in $zooms; do
        side=$((1 << zoom))
        for which in $clis; do
            key=$which,$zoom dir="$work/tree"
            mkdir -p "$dir"
            sync
            read -r wall cpu peak < <(timed $(job "$which" "$dir" "$zoom"))
            check_tree "the fetch" "$dir" "$side"
            figures[$key,rate]+=" $(awk -v t=$((side * side)) -v w="$wall" 'BEGIN { printf "%.0f", t / w }')"
            figures[$key,cpu]+=" $(awk -v t=$((side * side)) -v c="$cpu" 'BEGIN { printf "%.1f", c * 1e6 / t }')"
            figures[$key,rss]+=" $peak"
            sync
            read -r wall _ peak < <(timed $(job "$which" "$dir" "$zoom"))
            check_tree "the re-run" "$dir" "$side"
            figures[$key,rerun]+=" $wall" figures[$key,rerun_rss]+=" $peak"
            read -r wall _ _ < <(timed sh -c "find '$dir' -type f | wc -l")
            figures[$key,find]+=" $wall"
            echo "tree_scale: $which zoom $zoom: ${figures[$key,rate]##* } tiles/s," \
                "${figures[$key,cpu]##* } us a tile, ${figures[$key,rss]##* } KiB;" \
                "re-run ${figures[$key,rerun]##* } s, ${figures[$key,rerun_rss]##* } KiB; find $wall s"
            rm -rf "$dir"
        done
        mkdir -p "$work/floor"
        sync
        result=$("$work/fs_floor" tree "$work/floor" "$side" 1024 "$conns") ||
            die "the tree floor failed"
        check_tree "the floor" "$work/floor" "$side"
        rm -rf "$work/floor"
        figures[$zoom,floor]+=" ${result%% *}"
    done
done
echo "tree_scale: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"

med() {
    printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
echo "new: $cli${base_cli:+; base: $base_cli}; medians of $runs rounds, $conns connections"
printf '%-5s %-5s %9s %9s %9s %9s %9s %9s %9s %9s %10s %9s\n' build zoom tiles tiles/s cpu_us \
    floor/s of_floor peak_MiB rerun_s find_s rerun/find rerun_MiB
declare -A rate
for which in $clis; do
    for zoom in $zooms; do
        key=$which,$zoom side=$((1 << zoom))
        rate[$key]=$(med "${figures[$key,rate]}")
        awk -v w="$which" -v z="$zoom" -v t=$((side * side)) -v r="${rate[$key]}" \
            -v c="$(med "${figures[$key,cpu]}")" -v f="$(med "${figures[$zoom,floor]}")" \
            -v p="$(med "${figures[$key,rss]}")" -v rr="$(med "${figures[$key,rerun]}")" \
            -v fd="$(med "${figures[$key,find]}")" -v rp="$(med "${figures[$key,rerun_rss]}")" 'BEGIN {
                printf "%-5s %-5d %9d %9d %9.1f %9d %8.0f%% %9.1f %9.2f %9.2f %9.2f %10.1f\n", w, z,
                    t, r, c, f, 100 * r / f, p / 1024, rr, fd, (fd > 0 ? rr / fd : 0), rp / 1024 }'
    done
    set -- $zooms
    first=$1
    shift $(($# - 1))
    awk -v w="$which" -v a="${rate[$which,$first]}" -v b="${rate[$which,$1]}" -v f="$first" -v l="$1" \
        'BEGIN { printf "%s: rate at zoom %d against zoom %d: %.2f\n", w, l, f, b / a }'
done
if [ -n "$base_cli" ]; then
    for zoom in $zooms; do
        awk -v z="$zoom" -v n="${rate[new,$zoom]}" -v b="${rate[base,$zoom]}" \
            'BEGIN { printf "zoom %d: new rate against base: %.2f\n", z, n / b }'
    done
fi
