#!/usr/bin/env bash
# Takes the pictures in this folder: the dialogs, and a job against a real WMS server
# (MapServer behind lighttpd, on 127.0.0.1) that serves a synthetic world made with GDAL.
#
#   docs/screenshots/make-screenshots.sh [BUILD_DIR]      (build/default by default)
#
# Needs xvfb-run, lighttpd, cgi-mapserver, gdal-bin and python3 (all in tools/install-deps.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
shots="$root/docs/screenshots"
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-shots.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# A world of continents from a sum of waves, coloured like a map, in EPSG:3857.
python3 - "$work/terrain.ppm" <<'PY'
import math, sys
W = H = 1024
out = bytearray(b"P6\n%d %d\n255\n" % (W, H))
stops = [(-1.0, (20, 50, 120)), (-0.05, (70, 130, 200)), (0.0, (225, 215, 160)),
         (0.08, (90, 160, 70)), (0.35, (40, 110, 50)), (0.6, (140, 110, 80)),
         (0.8, (190, 180, 170)), (1.0, (250, 250, 250))]
def ramp(h):
    for (a, ca), (b, cb) in zip(stops, stops[1:]):
        if h <= b:
            t = max(0.0, min(1.0, (h - a) / (b - a)))
            return bytes(int(ca[i] + (cb[i] - ca[i]) * t) for i in range(3))
    return bytes(stops[-1][1])
for j in range(H):
    y = j / H * 2 * math.pi
    for i in range(W):
        x = i / W * 2 * math.pi
        h = (0.45 * math.sin(x + 0.3) * math.cos(y * 1.3 - 0.7)
             + 0.25 * math.sin(x * 2.7 + y * 1.9 + 1.1)
             + 0.15 * math.cos(x * 5.3 - y * 4.1 + 0.4)
             + 0.08 * math.sin(x * 11.0 + y * 9.0)
             + 0.04 * math.cos(x * 23.0 - y * 19.0))
        out += ramp(h)
open(sys.argv[1], "wb").write(out)
PY
gdal_translate -q -of GTiff -a_srs EPSG:3857 \
    -a_ullr -20037508.34 20037508.34 20037508.34 -20037508.34 "$work/terrain.ppm" "$work/terrain.tif"

cat >"$work/world.map" <<EOF
MAP
  NAME "world"
  EXTENT -20037508.34 -20037508.34 20037508.34 20037508.34
  SIZE 256 256
  UNITS METERS
  PROJECTION "init=epsg:3857" END
  IMAGETYPE png
  LAYER
    NAME "terrain"
    TYPE RASTER
    STATUS ON
    DATA "$work/terrain.tif"
    PROJECTION "init=epsg:3857" END
  END
  LAYER
    NAME "grid"
    TYPE LINE
    STATUS ON
    PROJECTION "init=epsg:4326" END
    CLASS STYLE COLOR 60 60 60 WIDTH 0.6 END END
    GRID LABELFORMAT "" MININTERVAL 10 MAXINTERVAL 10 END
  END
END
EOF
# MapServer 8 opens only the map files its configuration allows.
cat >"$work/mapserver.conf" <<EOF
CONFIG
  ENV
    MS_MAP_PATTERN "^$work/"
  END
END
EOF
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$work"
server.port = $port
server.bind = "127.0.0.1"
server.modules = ("mod_cgi", "mod_alias", "mod_setenv")
alias.url = ("/cgi-bin/" => "/usr/lib/cgi-bin/")
cgi.assign = ("mapserv" => "")
setenv.add-environment = ("MAPSERVER_CONFIG_FILE" => "$work/mapserver.conf")
server.errorlog = "$work/lighttpd.log"
EOF
lighttpd -D -f "$work/lighttpd.conf" &
server_pid=$!
url="http://127.0.0.1:$port/cgi-bin/mapserv?map=$work/world.map&mode=tile&tilemode=gmap&tile={x}+{y}+5&layers=terrain+grid"
for _ in $(seq 50); do
    curl -sf -o /dev/null "${url//\{x\}+\{y\}/0+0}" && break
    sleep 0.1
done

# Zoom 5 of the world, 32 x 20 tiles.
VESK_SHAPE="$build/shape/vesk-shape" QT_QPA_PLATFORM=xcb xvfb-run -a -s '-screen 0 1280x900x24' \
    "$build/bench/gui/gui_shots" "$shots" --url "$url" \
    --x1 0 --x2 31 --y1 6 --y2 25 --sockets 8 --after 6000 \
    --map-url "${url//+5/+\{z\}}"
