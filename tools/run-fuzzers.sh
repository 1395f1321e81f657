#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset) and runs every one of them for a bounded
# time, as many at once as there are processors. Fails when any target finds a crash, a leak,
# a time-out or a memory blow-up; prints the executions of every target.
#
#   tools/run-fuzzers.sh [SECONDS] [TARGET...]
#
# SECONDS defaults to 30 per target. BUILD_DIR overrides the build directory (default: the
# preset's build/fuzz); JOBS overrides the number of targets run at once. The seed corpora in
# tests/fuzz/corpus/<target>/ are read, never written: new inputs go to a scratch directory,
# and a crashing input is kept as build dir's fuzz-findings/<target>/crash-* for a regression test.
set -euo pipefail

seconds=${1:-30}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/fuzz}
jobs=${JOBS:-$(nproc)}

if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
    echo "usage: $0 [SECONDS] [TARGET...]" >&2
    exit 2
fi

cmake --preset fuzz -B "$build" >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
    for source in "$root"/tests/fuzz/*_fuzz.cpp; do
        targets+=("$(basename "$source" .cpp)")
    done
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

findings=$build/fuzz-findings
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

run_one() {
    local target=$1
    local binary=$build/tests/fuzz/$target
    local corpus=$scratch/$target
    local out=$findings/$target
    if [[ ! -x $binary ]]; then
        echo "$target: not built (see the configure output)" >"$scratch/$target.log"
        return 1
    fi
    mkdir -p "$corpus" "$out"
    local seeds=()
    [[ -d $root/tests/fuzz/corpus/$target ]] && seeds=("$root/tests/fuzz/corpus/$target")
    # Expansion must stay linear in the template's length: a hostile job file's mask can be
    # hundreds of kilobytes, far beyond the default input length, and without -len_control=0
    # the inputs grow to only a few hundred bytes within a run.
    local extra=()
    [[ $target == expand_fuzz ]] && extra=(-max_len=1048576 -len_control=0)
    # A target's dictionary: the words its inputs are made of.
    [[ -f $root/tests/fuzz/$target.dict ]] && extra+=(-dict="$root/tests/fuzz/$target.dict")
    # One process per target; -max_total_time bounds it, -timeout catches a hang on one input,
    # and -malloc_limit_mb makes a single huge allocation a finding.
    (cd "$scratch" && "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -malloc_limit_mb=256 -print_final_stats=1 -artifact_prefix="$out/" "${extra[@]}" \
        "$corpus" "${seeds[@]}") >"$scratch/$target.log" 2>&1
}

export -f run_one
export build scratch findings root seconds
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1

printf '%-18s %12s %10s %s\n' target executions exec/s result
for target in "${targets[@]}"; do
    log=$scratch/$target.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|ALARM: working on the last Unit|out-of-memory|malloc\(.*\) exceeds' "$log"; then
        result="FAILED: $(ls "$findings/$target" 2>/dev/null | head -3 | tr '\n' ' ')"
        status=1
        echo "---- $target" >&2
        tail -40 "$log" >&2
    elif [[ -z $runs ]]; then
        result="FAILED: did not run"
        status=1
        tail -20 "$log" >&2
    else
        result=ok
    fi
    printf '%-18s %12s %10s %s\n' "$target" "${runs:-0}" "${rate:-0}" "$result"
done
exit $status
