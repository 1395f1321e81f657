# Sourced by the scale benchmarks after they set bench_name, runs, conns, cli and (optionally)
# base_cli: die prints "NAME: MESSAGE" and exits 1; check_common refuses counts that are not
# positive numbers and a missing /usr/bin/time or vesk-cli build.
die() {
    echo "$bench_name: $*" >&2
    exit 1
}

check_common() {
    [[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive number, not '$runs'"
    [[ "$conns" =~ ^[1-9][0-9]*$ ]] || die "CONNECTIONS must be a positive number, not '$conns'"
    [ -x /usr/bin/time ] || die "/usr/bin/time is not installed (Debian's time package)"
    [ -x "$cli" ] || die "$cli is not built"
    [ -z "${base_cli:-}" ] || [ -x "$base_cli" ] || die "$base_cli is not built"
}

# make_work NAME DEFAULT_TMP: a private folder `work` under TMPDIR (else DEFAULT_TMP), with
# bench/nginx.sh loaded; nginx is stopped and the folder removed however the script ends.
make_work() {
    work=$(mktemp -d "${TMPDIR:-$2}/vesk-$1.XXXXXX")
    chmod 755 "$work"
    # shellcheck source=bench/nginx.sh
    . "$root/bench/nginx.sh"
    trap cleanup EXIT
    trap 'exit 130' INT TERM
}

cleanup() {
    stop_nginx
    rm -rf "$work"
}

# The median of the numbers on standard input, one a line.
median() {
    sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Runs the command under /usr/bin/time, its output in $work/last.out; prints
# "wall-s cpu-s peak-KiB", or dies with that output when the command fails.
timed() {
    /usr/bin/time -f '%e %U %S %M' -o "$work/time.out" "$@" >"$work/last.out" 2>&1 ||
        { cat "$work/last.out" >&2; die "failed: $*"; }
    awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$work/time.out"
}
