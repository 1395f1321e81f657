#!/usr/bin/env bash
# Seeding an area from a WMS: vesk-cli with --metatile 1, 2, 4 and 8 against mapproxy-seed with
# the same metatile sizes, the same concurrency and the same WMS (MapServer behind lighttpd,
# tools/wms/wms-server.sh, on a free loopback port), into fresh z/x/y trees. Runs are
# interleaved (each round runs every program once, so that the shared machine's load falls on
# all alike); the table gives the median wall time of RUNS rounds, the GetMap requests each run
# made (from the server's request log), and the time as a ratio to
# mapproxy-seed's at the same size and concurrency. Without mapproxy-seed (Debian's mapproxy)
# only vesk-cli is measured. vesk-cli's CPU per tile (user + system over the tiles stored: the
# fetch, the cut, the encoding and the store together) is given per size. Then the tiles of
# --metatile 4 are compared pixel by pixel with mapproxy-seed's 4 x 4 tiles (paletting off).
# Last, vesk-cli's peak memory at --metatile 8 with 32 workers.
#
# Every run is checked: a program that fails or stores another number of tiles than the plan
# stops the script with exit status 1.
#
# Environment: VESK_BUILD_DIR (default build/default), RUNS (default 3), SIZES (default
# "1 2 4 8"), CONCURRENCY (default "8 16"), AREA (default -10,35,20,55), ZOOMS (default 7-8).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$root/build/default}"
cli="$build/cli/vesk-cli"
runs="${RUNS:-3}"
sizes="${SIZES:-1 2 4 8}"
concurrency="${CONCURRENCY:-8 16}"
area="${AREA:--10,35,20,55}"
zooms="${ZOOMS:-7-8}"
zoom1="${zooms%-*}"
zoom2="${zooms#*-}"

[ -x "$cli" ] || { echo "no $cli: build first" >&2; exit 1; }
seeder=$(command -v mapproxy-seed || true)

work=$(mktemp -d /tmp/vesk-metatile.XXXXXX)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill -- -"$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
setsid bash "$root/tools/wms/wms-server.sh" "$work/wms" "$port" > "$work/wms.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 300); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/wms?SERVICE=WMS&REQUEST=GetCapabilities"; then
        break
    fi
    sleep 0.1
done
curl -sf -o /dev/null "http://127.0.0.1:$port/wms?SERVICE=WMS&REQUEST=GetCapabilities" ||
    { echo "the WMS did not start; see $work/wms.out" >&2; exit 1; }
log="$work/wms/requests.log"
getmap="http://127.0.0.1:$port/wms?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=land,graticule,places&STYLES=&SRS=EPSG:3857&FORMAT=image/png&WIDTH={width}&HEIGHT={height}&BBOX={bbox}"

# The plan's tile count, from vesk-cli's own plan.
planned=$("$cli" --scheme xyz --area "$area" --zoom "$zooms" --set Path="$work/plan/" \
    --dry-run --set "Url=$getmap" --set Method=0 --set 'Filemask={z}/{x}/{y}.png' | wc -l)

requests() { if [ -f "$log" ]; then awk 'tolower($0) ~ /request=getmap/ {n++} END {print n + 0}' "$log"; else echo 0; fi; }
tiles_in() { find "$1" -type f -name '*.png' | wc -l; }

run_vesk() {  # size concurrency [dir] -> "seconds getmaps cpu-ms-per-tile"
    local out="${3:-$work/out}" before
    rm -rf "$out"
    before=$(requests)
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -o "$work/cpu.txt" -f '%U %S' "$cli" --scheme xyz --area "$area" --zoom "$zooms" --metatile "$1" --set "Url=$getmap" \
        --set Method=0 --set Path="$out/" --set 'Filemask={z}/{x}/{y}.png' --set Checktiles=1 \
        --set Maxsockets="$2" --set Skipexist=0 --quiet ||
        { echo "vesk-cli --metatile $1 failed" >&2; exit 1; }
    end=$(date +%s.%N)
    [ "$(tiles_in "$out")" -eq "$planned" ] ||
        { echo "vesk-cli --metatile $1 stored $(tiles_in "$out") of $planned tiles" >&2; exit 1; }
    local cpu
    cpu=$(awk -v n="$planned" '{printf "%.3f", ($1 + $2) * 1000 / n}' "$work/cpu.txt")
    echo "$(echo "$end - $start" | bc) $(($(requests) - before)) $cpu"
}

run_seed() {  # size concurrency -> "seconds getmaps"
    local out="$work/cache" before
    rm -rf "$out"
    cat > "$work/mapproxy.yaml" <<YAML
services:
  demo:
layers:
  - name: map
    title: map
    sources: [map_cache]
caches:
  map_cache:
    grids: [GLOBAL_WEBMERCATOR]
    sources: [map_wms]
    meta_size: [$1, $1]
    meta_buffer: 0
    format: image/png
    cache:
      type: file
      directory_layout: tms
      directory: $out
sources:
  map_wms:
    type: wms
    req:
      url: http://127.0.0.1:$port/wms
      layers: land,graticule,places
    supported_srs: ['EPSG:3857']
globals:
  image:
    paletted: false
YAML
    cat > "$work/seed.yaml" <<YAML
seeds:
  area:
    caches: [map_cache]
    coverages: [area]
    levels:
      from: $zoom1
      to: $zoom2
coverages:
  area:
    bbox: [${area//,/, }]
    srs: 'EPSG:4326'
YAML
    before=$(requests)
    local start end
    start=$(date +%s.%N)
    "$seeder" -f "$work/mapproxy.yaml" -s "$work/seed.yaml" -c "$2" --seed area -q \
        > "$work/seed.out" 2>&1 || { echo "mapproxy-seed failed; see $work/seed.out" >&2; exit 1; }
    end=$(date +%s.%N)
    # It stores every tile of a metatile, also those beyond the area.
    [ "$(tiles_in "$out")" -ge "$planned" ] ||
        { echo "mapproxy-seed stored $(tiles_in "$out") of $planned tiles" >&2; exit 1; }
    echo "$(echo "$end - $start" | bc) $(($(requests) - before))"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

declare -A times counts cpus
for round in $(seq 1 "$runs"); do
    for c in $concurrency; do
        for n in $sizes; do
            read -r t r u < <(run_vesk "$n" "$c")
            times["vesk $n $c"]+="$t "
            counts["vesk $n $c"]=$r
            cpus["vesk $n $c"]+="$u "
            if [ -n "$seeder" ]; then
                read -r t r < <(run_seed "$n" "$c")
                times["seed $n $c"]+="$t "
                counts["seed $n $c"]=$r
            fi
        done
    done
    echo "round $round of $runs done" >&2
done

echo "area $area, zooms $zooms: $planned tiles; median of $runs interleaved rounds"
printf '%-16s %5s %4s %9s %8s %14s %12s\n' program metatile conc seconds GetMaps 'vs seed' \
    'CPU ms/tile'
for c in $concurrency; do
    for n in $sizes; do
        for p in vesk seed; do
            key="$p $n $c"
            [ -n "${times[$key]:-}" ] || continue
            m=$(tr ' ' '\n' <<< "${times[$key]}" | grep . | median)
            ratio="-"
            if [ -n "${times[seed $n $c]:-}" ]; then
                s=$(tr ' ' '\n' <<< "${times[seed $n $c]}" | grep . | median)
                ratio=$(echo "scale=2; $m / $s" | bc)
            fi
            name=$([ "$p" = vesk ] && echo vesk-cli || echo mapproxy-seed)
            cpu="-"
            if [ -n "${cpus[$key]:-}" ]; then
                cpu=$(tr ' ' '\n' <<< "${cpus[$key]}" | grep . | median)
            fi
            printf '%-16s %5s %4s %9.2f %8s %14s %12s\n' "$name" "${n}x$n" "$c" "$m" \
                "${counts[$key]}" "$ratio" "$cpu"
        done
    done
done

# The pictures: vesk-cli's 4 x 4 tiles against mapproxy-seed's, pixel by pixel (RGBA through
# PIL, which Debian's mapproxy brings). MapProxy keeps every tile of its metatiles in XYZ rows
# ("tms" layout on a north-west grid); only the planned tiles are compared.
if [ -n "$seeder" ]; then
    run_vesk 4 8 "$work/compare" > /dev/null
    run_seed 4 8 > /dev/null
    /usr/bin/python3 - "$work/compare" "$work/cache" <<'PY'
import os, sys
from PIL import Image
mine, theirs = sys.argv[1], sys.argv[2]
same = total = tiles = 0
for root, _, files in os.walk(mine):
    for name in files:
        path = os.path.join(root, name)
        a = Image.open(path).convert("RGBA").tobytes()
        b = Image.open(os.path.join(theirs, os.path.relpath(path, mine))).convert("RGBA").tobytes()
        pixels = len(a) // 4
        same += sum(a[i:i + 4] == b[i:i + 4] for i in range(0, len(a), 4)) if a != b else pixels
        total += pixels
        tiles += 1
print("pixels of vesk-cli --metatile 4 equal to mapproxy-seed 4x4's: %d of %d (%.4f %%), %d tiles"
      % (same, total, 100.0 * same / total, tiles))
PY
fi

# Peak memory of a metatile job at its largest: 8 x 8 with 32 workers, on a larger area.
rm -rf "$work/out"
/usr/bin/time -o "$work/time.txt" -f '%M' "$cli" --scheme xyz --area "$area" --zoom 9 \
    --metatile 8 --set "Url=$getmap" --set Method=0 --set Path="$work/out/" \
    --set 'Filemask={z}/{x}/{y}.png' --set Maxsockets=32 --set Skipexist=0 --quiet ||
    { echo "vesk-cli --metatile 8 (memory run) failed" >&2; exit 1; }
echo "vesk-cli --metatile 8, 32 workers, zoom 9: peak RSS $(( $(cat "$work/time.txt") / 1024 )) MiB"
