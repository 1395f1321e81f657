#!/usr/bin/env bash
# What storing identical tiles once saves on a map that a real WMS server draws: MapServer
# (its mapserv program, run directly, no web server needed) renders a sea with islands, lakes
# and a graticule, made with OGR, as 256-pixel PNG tiles at zooms 8 and 9; the same tiles go
# into an MBTiles file with the images layout and into one with a plain tiles table.
# Prints tiles, distinct tiles and both file sizes. Everything stays on this machine.
#
# Environment: VESK_BUILD_DIR (default build/default), ZOOMS (default "8 9").
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$root/build/default}"
bench="$build/bench/mbtiles_bench"
zooms="${ZOOMS:-8 9}"
for tool in mapserv ogr2ogr python3 sqlite3; do
    command -v "$tool" >/dev/null || { echo "mbtiles_saving: $tool is not installed (tools/install-deps.sh)" >&2; exit 1; }
done
[ -x "$bench" ] || { echo "mbtiles_saving: $bench is not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-saving.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The map: islands and lakes as irregular polygons (a fixed seed), a 5-degree graticule.
python3 - "$work" <<'PY'
import json, math, random, sys
work = sys.argv[1]
random.seed(7)
def blob(lon, lat, radius, points=48):
    ring = []
    for i in range(points):
        a = 2 * math.pi * i / points
        r = radius * (0.6 + 0.4 * random.random())
        ring.append([lon + r * math.cos(a) * 1.4, lat + r * math.sin(a)])
    ring.append(ring[0])
    return [ring]
islands = [blob(4, 51, 1.5), blob(9, 47, 2.5), blob(15, 52, 1.2), blob(17, 44, 1.8), blob(7, 42, 0.6)]
lakes = [blob(9.3, 47.2, 0.4), blob(16.8, 44.2, 0.3)]
def collection(polygons):
    return {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {}, "geometry": {"type": "Polygon", "coordinates": p}}
        for p in polygons]}
json.dump(collection(islands), open(work + "/land.geojson", "w"))
json.dump(collection(lakes), open(work + "/lakes.geojson", "w"))
PY
for layer in land lakes; do
    ogr2ogr -f "ESRI Shapefile" "$work/$layer.shp" "$work/$layer.geojson" -s_srs EPSG:4326 -t_srs EPSG:3857
done
cat > "$work/map.map" <<MAPFILE
MAP
  NAME "sea"
  EXTENT -20037508.34 -20037508.34 20037508.34 20037508.34
  SIZE 256 256
  IMAGECOLOR 170 210 240
  PROJECTION "init=epsg:3857" END
  WEB METADATA "wms_title" "sea" "wms_srs" "EPSG:3857" "wms_enable_request" "*" END END
  OUTPUTFORMAT NAME "png" DRIVER "AGG/PNG" MIMETYPE "image/png" IMAGEMODE RGB EXTENSION "png" END
  LAYER NAME "land" TYPE POLYGON STATUS ON DATA "$work/land.shp" PROJECTION "init=epsg:3857" END
    CLASS STYLE COLOR 205 225 170 OUTLINECOLOR 90 120 60 WIDTH 1 END END END
  LAYER NAME "lakes" TYPE POLYGON STATUS ON DATA "$work/lakes.shp" PROJECTION "init=epsg:3857" END
    CLASS STYLE COLOR 150 195 235 OUTLINECOLOR 60 100 160 WIDTH 1 END END END
  LAYER NAME "graticule" TYPE LINE STATUS ON PROJECTION "init=epsg:4326" END
    GRID MININTERVAL 5 MAXINTERVAL 5 LABELFORMAT "" END
    CLASS STYLE COLOR 120 120 120 WIDTH 0.5 END END END
END
MAPFILE
cat > "$work/mapserver.conf" <<CONF
CONFIG
  ENV
    MS_MAP_PATTERN "^$work/"
  END
END
CONF

# Every tile of the area 0,40,20,55 (degrees) at each zoom, drawn by mapserv, 8 at a time.
python3 - "$work" $zooms <<'PY' | MAPSERVER_CONFIG_FILE="$work/mapserver.conf" xargs -P 8 -n 3 sh -c \
    'mkdir -p "$(dirname "$2")" && mapserv -nh "QUERY_STRING=$1" > "$2" && test -s "$2"' sh
import math, sys
work, zooms = sys.argv[1], [int(z) for z in sys.argv[2:]]
half = 20037508.342789244
def tile(lon, lat, z):
    n = 2 ** z
    y = math.log(math.tan(math.pi / 4 + math.radians(lat) / 2))
    return int((lon + 180) / 360 * n), int((1 - y / math.pi) / 2 * n)
for z in zooms:
    x1, y1 = tile(0, 55, z)
    x2, y2 = tile(20, 40, z)
    size = 2 * half / 2 ** z
    for x in range(x1, x2 + 1):
        for y in range(y1, y2 + 1):
            bbox = "%r,%r,%r,%r" % (-half + x * size, half - (y + 1) * size,
                                    -half + (x + 1) * size, half - y * size)
            query = ("MAP=%s/map.map&SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=land,lakes,"
                     "graticule&STYLES=&SRS=EPSG:3857&BBOX=%s&WIDTH=256&HEIGHT=256&FORMAT=image/png"
                     % (work, bbox))
            print(query, "%s/tiles/%d/%d/%d.png" % (work, z, x, y), "x")
PY

distinct=$(find "$work/tiles" -name '*.png' -exec sha256sum {} + | awk '{print $1}' | sort -u | wc -l)
read -r tiles bytes once < <("$bench" --store-tree "$work/tiles" "$work/once.mbtiles")
read -r _ _ plain < <("$bench" --store-tree "$work/tiles" "$work/plain.mbtiles" plain)
python3 - "$tiles" "$distinct" "$bytes" "$once" "$plain" <<'PY'
import sys
tiles, distinct, body, once, plain = map(int, sys.argv[1:])
print("mbtiles_saving: %d tiles from MapServer, %d distinct (%.0f %% the same as another)"
      % (tiles, distinct, 100.0 * (tiles - distinct) / tiles))
print("mbtiles_saving: tile bytes %.2f MiB; images stored once %.2f MiB; plain tiles table %.2f MiB"
      % (body / 2**20, once / 2**20, plain / 2**20))
print("mbtiles_saving: once / plain = %.3f" % (once / plain))
PY
