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
