#!/usr/bin/env bash
# `make demo`: starts a real WMS on 127.0.0.1 (MapServer behind lighttpd, with a small world
# map made by tools/wms/wms-server.sh), then with vesk-cli fetches Europe at zoom levels 2 to 5
# into a z/x/y folder tree, the same into an MBTiles file, makes a GeoTIFF of zoom 5 from it,
# stops the server and says where all three are. Nothing leaves 127.0.0.1.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$root/build/default}"
cli="$build/cli/vesk-cli"
mosaic="$build/output/vesk-mosaic"
out="${VESK_DEMO_DIR:-$HOME/vesk-demo}"

for program in "$cli" "$mosaic"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is missing; run 'make build' first" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill -- "-$server_pid" 2>/dev/null || kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port that is free right now; lighttpd takes it a moment later.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
setsid bash "$root/tools/wms/wms-server.sh" "$work/wms" "$port" >"$work/wms.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        break
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
        cat "$work/wms.log" >&2
        echo "demo: the WMS server did not start" >&2
        exit 1
    fi
    sleep 0.1
done
echo "demo: MapServer's WMS on http://127.0.0.1:$port/wms"

url="http://127.0.0.1:$port/wms?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=land,graticule,places&STYLES=&SRS=EPSG:3857&FORMAT=image/png&WIDTH=256&HEIGHT=256&BBOX={bbox}"
area="-12,35,32,62"
rm -rf "$out/tree" "$out/europe.mbtiles" "$out/europe.tif"
mkdir -p "$out"

echo "demo: the plan"
"$cli" --scheme xyz --area "$area" --zoom 2-5 --plan

echo "demo: Europe at zoom 2 to 5 into a z/x/y tree"
"$cli" --scheme xyz --area "$area" --zoom 2-5 --headers vesk \
    --set "Url=$url" --set Method=0 --set Checktiles=1 --set Maxsockets=8 \
    --set "Path=$out/tree/" --set "Filemask={z}/{x}/{y}.png"

echo "demo: the same into an MBTiles file, and a GeoTIFF of zoom 5"
VESK_MOSAIC="$mosaic" "$cli" --scheme xyz --area "$area" --zoom 2-5 --headers vesk \
    --set "Url=$url" --set Method=0 --set Checktiles=1 --set Maxsockets=8 \
    --output "$out/europe.mbtiles" --mosaic "$out/europe.tif"

count=$(find "$out/tree" -name '*.png' | wc -l)
echo "demo: $count tiles in $out/tree/ (for example $out/tree/5/15/10.png)"
echo "demo: the MBTiles file $out/europe.mbtiles (gdalinfo, QGIS and MapLibre open it)"
echo "demo: the picture $out/europe.tif (EPSG:3857, try: gdalinfo $out/europe.tif)"
