#!/usr/bin/env bash
# `make bench`: every micro benchmark, then the one-connection download comparison and the
# whole-job throughput against curl and aria2c. Everything talks to 127.0.0.1 only.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$root/build/default}"

for bench in engine_bench html_bench map_bench plan_bench rate_bench mbtiles_bench mosaic_bench; do
    if [ -x "$build/bench/$bench" ]; then
        echo "== $bench"
        "$build/bench/$bench"
    fi
done
echo "== identical tiles stored once (MapServer)"
VESK_BUILD_DIR="$build" bash "$root/bench/mbtiles_saving.sh"
echo "== download (one connection)"
sh "$root/bench/download.sh" "$build"
echo "== throughput (whole jobs)"
VESK_BUILD_DIR="$build" bash "$root/bench/throughput.sh"
