#!/bin/sh
# One CDownload fetching 2,000 tiles of 4 KiB from the loopback map server over one
# connection, against the curl tool fetching the same URLs in one process; and the peak
# memory while one 100 MiB body is stored. Prints the figures and the ratio.
# Usage: bench/download.sh [build-dir]   (default: build/release)
set -eu
build=${1:-build/release}
bench="$build/bench/download_bench"
[ -x "$bench" ] || { echo "download.sh: $bench is not built" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
vesk, curl, big = runs["BM_VeskTiles"], runs["BM_CurlTiles"], runs["BM_VeskLargeBody"]
print(f"vesk  2000 tiles: {vesk['tiles_per_s']:8.0f} tiles/s, {vesk['connections']:.0f} connection(s)")
print(f"curl  2000 tiles: {curl['tiles_per_s']:8.0f} tiles/s, {curl['connections']:.0f} connection(s)")
print(f"ratio vesk/curl : {vesk['tiles_per_s'] / curl['tiles_per_s']:.2f}")
print(f"100 MiB body    : peak memory grew by {big['peak_growth_MiB']:.2f} MiB "
      f"({big['peak_growth_MiB'] / big['body_MiB'] * 100:.2f} % of the body)")
PY
