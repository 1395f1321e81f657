#!/usr/bin/env bash
# The tiles a shape saves against its bounding box, for three real-looking shapes (bench/shapes:
# mainland France, the Rhine from Basel to Rotterdam with 5 km on each side, the GR20 route in
# Corsica with 2 km), and the plan's time and peak memory for a country with a detailed border
# (the France outline cut into about 200,000 jittered points) at zoom levels 0 to 16.
#
#   bench/shape_plan.sh [BUILD_DIR]      (default build/default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/default}
cli=$build/cli/vesk-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

total() { # the plan's total line: shape tiles, bounding-box tiles
    sed -n 's/^total: \([0-9,]*\) tiles.*(bounding box \([0-9,]*\) tiles.*/\1 \2/p' | tr -d ,
}
saved() { # name, zooms, options...
    local name=$1 zooms=$2
    shift 2
    read -r shape box < <("$cli" --scheme xyz --zoom "$zooms" --plan "$@" | total)
    awk -v n="$name" -v z="$zooms" -v s="$shape" -v b="$box" \
        'BEGIN { printf "%-34s zoom %-5s %12d of %12d tiles (%.1f %% of the box, %.1f x fewer)\n", n, z, s, b, 100 * s / b, b / s }'
}
saved "France (48 points)" 0-16 --polygon "$here/shapes/france.geojson"
saved "Rhine, 5 km each side" 8-16 --polygon "$here/shapes/rhine.geojson" --buffer 5
saved "GR20 route, 2 km each side" 8-16 --polygon "$here/shapes/gr20.gpx" --buffer 2

# A detailed border: every edge of the outline cut into pieces of about 10 m, the points moved
# across it by a smooth wiggle (waves of 50 km, 10 km, 2 km and 400 m, each a twentieth of its
# length high) so that the ring stays valid, as a real border is.
/usr/bin/python3 - "$here/shapes/france.geojson" "$work/detailed.geojson" <<'PY'
import json, math, sys
f = json.load(open(sys.argv[1]))
ring = f["features"][0]["geometry"]["coordinates"][0]
waves = [(0.5, 0.3), (0.1, 1.7), (0.02, 2.9), (0.004, 0.6)]  # length in degrees, phase
out = []
along = 0.0
for (x1, y1), (x2, y2) in zip(ring, ring[1:]):
    steps = 4300
    dx, dy = x2 - x1, y2 - y1
    length = math.hypot(dx, dy)
    nx, ny = -dy / length, dx / length
    for i in range(steps):
        t = i / steps
        s = along + length * t
        # Fades out at the outline's corners, so that neighbouring edges do not cross.
        fade = min(1.0, 8 * t, 8 * (1 - t))
        j = fade * sum(l / 20 * math.sin(2 * math.pi * s / l + p) for l, p in waves)
        out.append([x1 + dx * t + nx * j, y1 + dy * t + ny * j])
    along += length
out.append(out[0])
f["features"][0]["geometry"]["coordinates"] = [out]
json.dump(f, open(sys.argv[2], "w"))
PY
points=$(/usr/bin/python3 -c "import json,sys; print(len(json.load(open(sys.argv[1]))['features'][0]['geometry']['coordinates'][0]))" "$work/detailed.geojson")
/usr/bin/time -f "%e s %M KiB" -o "$work/time" "$cli" --scheme xyz --zoom 0-16 \
    --polygon "$work/detailed.geojson" --plan > "$work/plan"
read -r shape box < <(total < "$work/plan")
read -r seconds _ kib _ < "$work/time"
echo "France, $points points, zoom 0-16: plan $seconds s, peak $((kib / 1024)) MiB;" \
     "$shape of $box tiles"
