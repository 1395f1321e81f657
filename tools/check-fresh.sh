#!/usr/bin/env bash
# Runs the README's two commands, `make demo` and then `make test`, in a brand-new Debian 12
# root that holds nothing but apt, make, git and CA certificates: a newcomer's fresh
# machine. A step that the project's own files forget to install fails here, even on a
# machine that happens to have everything. What runs is the committed HEAD (a clone), not
# the work tree.
#
#   tools/check-fresh.sh [TARGET...]     as root (targets default to: demo test)
#
# The root comes from mmdebstrap (installed when missing), with the Debian 12 entries and
# the archive settings of this machine's own apt configuration, so it reaches the archive
# the way this machine does. Inside it runs by chroot, with /proc, /sys, /dev and /dev/pts
# bound and a tmpfs on /tmp; afterwards every process left in it is ended, every mount is
# undone and the root is removed, whatever happened.
#
# Environment:
#   FRESH_DIR=/var/tmp     where the root and the logs go (a few GiB)
#   FRESH_TMP_SIZE=8g      size of the root's /tmp
#   FRESH_QUIET=1          log the steps' output to files only (the summaries still print)
#   FRESH_KEEP=1           keep the root afterwards for a look (its mounts are undone)
#   FRESH_LOG_LINES=40     lines of a failing step's log to show
#   JOBS                   passed to make inside (default: all processors)
set -euo pipefail

note() { echo "check-fresh: $*"; }
die() {
    echo "check-fresh: $*" >&2
    exit 2
}

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(demo test)
for t in "${targets[@]}"; do
    [[ $t =~ ^[A-Za-z0-9_.-]+$ ]] || die "not a make target: $t"
done

[ "$(id -u)" -eq 0 ] || die "needs root (it makes a root file system, mounts and chroots)"
project=$(git -C "$(dirname "$0")" rev-parse --show-toplevel 2>/dev/null) || die "it must run from a git checkout of the project"
head=$(git -C "$project" rev-parse HEAD)
if [ -n "$(git -C "$project" status --porcelain --untracked-files=no)" ]; then
    note "the work tree has uncommitted changes; they are not part of the check"
fi

if ! command -v mmdebstrap >/dev/null; then
    note "installing mmdebstrap"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
fi

# --- The archive, as this machine's apt reaches it ----------------------------------------
# Every "deb" entry of a Debian 12 suite (bookworm, bookworm-updates, -security, ...), from
# sources.list, *.list and deb822 *.sources, as one-line entries for mmdebstrap. Disabled
# files (other suffixes) and Enabled: no paragraphs are left out.
debian_entries() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '
            { sub(/#.*/, "") }
            $1 != "deb" { next }
            {
                opts = ""; i = 2
                if ($2 ~ /^\[/) {
                    while (i <= NF) { opts = opts (opts == "" ? "" : " ") $i; if ($i ~ /\]$/) { i++; break } i++ }
                }
                uri = $i; suite = $(i + 1); comps = ""
                for (j = i + 2; j <= NF; j++) comps = comps " " $j
                if (suite ~ /^bookworm(-[a-z]+)?\/?$/ && comps != "")
                    print "deb " (opts == "" ? "" : opts " ") uri " " suite comps
            }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '
            function flush(   n, t, u, s, ti, ui, si, types, uris, suites, opt) {
                if (enabled != "no" && f["types"] != "" && f["uris"] != "" && f["suites"] != "" && f["components"] != "") {
                    opt = (f["signed-by"] ~ /^\// ? "[signed-by=" f["signed-by"] "] " : "")
                    n = split(f["types"], types, " ")
                    for (t = 1; t <= n; t++) {
                        if (types[t] != "deb") continue
                        ui = split(f["uris"], uris, " ")
                        for (u = 1; u <= ui; u++) {
                            si = split(f["suites"], suites, " ")
                            for (s = 1; s <= si; s++)
                                if (suites[s] ~ /^bookworm(-[a-z]+)?$/)
                                    print "deb " opt uris[u] " " suites[s] " " f["components"]
                        }
                    }
                }
                delete f; enabled = ""; key = ""
            }
            /^#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ { if (key != "") { sub(/^[ \t]+/, ""); f[key] = f[key] " " $0 } next }
            {
                key = tolower(substr($0, 1, index($0, ":") - 1))
                value = substr($0, index($0, ":") + 1); gsub(/^[ \t]+|[ \t]+$/, "", value)
                if (key == "enabled") enabled = tolower(value); else f[key] = value
            }
            END { flush() }' "$f"
    done
}
mapfile -t mirrors < <(debian_entries | awk '!seen[$0]++')
[ ${#mirrors[@]} -gt 0 ] || die "no Debian 12 (bookworm) entry in this machine's apt sources"

# The settings that decide how this machine fetches from that archive (a frozen mirror whose
# Release files are past their Valid-Until, a proxy); they go into the root's apt too.
mapfile -t aptopts < <(apt-config dump |
    grep -E '^Acquire::(Check-Valid-Until|Check-Date|Retries|ForceIPv4|ForceIPv6|https?::Proxy(::[^ ]+)?) ' || true)

# --- The root ------------------------------------------------------------------------------
base=${FRESH_DIR:-/var/tmp}
mkdir -p "$base"
root=$(mktemp -d "$base/vesk-fresh.XXXXXX")
# mktemp's 0700 would lock apt's download user and the servers' users out of "/".
chmod 755 "$root"
logs="$root.logs"
mkdir -p "$logs"
mounted=()
keep_logs=0
child=""

# Runs a long step in the background and waits for it, so that an INT or TERM is acted on
# at once (bash runs a trap only after a foreground command has ended).
run_child() {
    "$@" &
    child=$!
    local status=0
    wait "$child" || status=$?
    child=""
    return "$status"
}

# Processes whose root is the fresh root: whatever a step left running (a server, a stray
# child of an interrupted step). Only those are ended.
root_pids() {
    local p
    for p in /proc/[0-9]*; do
        if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ]; then
            echo "${p#/proc/}"
        fi
    done
    return 0
}
still_mounted() {
    awk -v r="$root" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo
}
cleanup() {
    local status=$? pids i
    trap - EXIT INT TERM
    set +e
    # mmdebstrap undoes its own mounts when it is told to stop.
    if [ -n "$child" ]; then
        kill -TERM "$child" 2>/dev/null
        for _ in $(seq 300); do
            kill -0 "$child" 2>/dev/null || break
            sleep 0.1
        done
    fi
    pids=$(root_pids)
    if [ -n "$pids" ]; then
        kill -TERM $pids 2>/dev/null
        for _ in $(seq 50); do
            pids=$(root_pids)
            [ -z "$pids" ] && break
            sleep 0.1
        done
        [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    fi
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" 2>/dev/null
    done
    # Whatever else is mounted in the root (an mmdebstrap that did not stop), deepest first.
    still_mounted | sort -r | while IFS= read -r m; do umount -l "$m" 2>/dev/null; done
    if [ -n "$(still_mounted)" ]; then
        echo "check-fresh: still mounted, so $root is left in place:" >&2
        still_mounted >&2
        [ "$status" -ne 0 ] || status=1
    elif [ "${FRESH_KEEP:-0}" = 1 ]; then
        note "root kept in $root"
    else
        rm -rf --one-file-system "$root"
    fi
    [ "$keep_logs" = 1 ] || rm -rf "$logs"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

note "$(git -C "$project" log -1 --format='%h %s' "$head")"
note "making a Debian 12 root in $root"
start=$(date +%s)
opts=(--variant=apt --include=make,git,ca-certificates)
for o in "${aptopts[@]}"; do
    opts+=("--aptopt=$o")
done
if ! run_child mmdebstrap "${opts[@]}" bookworm "$root" "${mirrors[@]}" >"$logs/mmdebstrap.log" 2>&1; then
    keep_logs=1
    tail -n "${FRESH_LOG_LINES:-40}" "$logs/mmdebstrap.log" | sed 's/^/  | /' >&2
    echo "check-fresh: mmdebstrap FAILED (log: $logs/mmdebstrap.log)" >&2
    exit 1
fi
root_seconds=$(($(date +%s) - start))
note "root made in $root_seconds s"

# What any machine has and a bare root lacks: name service and a localhost entry.
rm -f "$root/etc/resolv.conf"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
if [ ! -s "$root/etc/hosts" ]; then
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
fi
# As in every chroot: the services that packages start on installation (nginx, lighttpd)
# would run outside systemd on this machine's ports and outlive the check. The tests start
# the servers they need themselves.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

for m in proc sys dev dev/pts; do
    if [ "$m" = sys ]; then
        # With what is mounted below it (the cgroup file systems, which slurmd needs), as any
        # machine has them; a slave copy, so that no unmount in the root reaches this machine.
        mount --rbind /sys "$root/sys"
        mount --make-rslave "$root/sys"
    else
        mount --bind "/$m" "$root/$m"
    fi
    mounted+=("$root/$m")
done
if mountpoint -q /dev/shm; then
    mkdir -p "$root/dev/shm"
    mount --bind /dev/shm "$root/dev/shm"
    mounted+=("$root/dev/shm")
fi
mount -t tmpfs -o "size=${FRESH_TMP_SIZE:-8g},mode=1777" tmpfs "$root/tmp"
mounted+=("$root/tmp")

git clone -q --no-checkout "$project" "$root/src"
git -C "$root/src" checkout -q --detach "$head"

env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb)
for v in JOBS http_proxy https_proxy no_proxy; do
    if [ -n "${!v:-}" ]; then
        env+=("$v=${!v}")
    fi
done
# A site's own certificate authorities (an intercepting proxy's, say) are how this machine
# reaches the npm registry; they go into the root as the proxy settings do, and node, which
# keeps its own list, is pointed at the system's.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    chroot "$root" /usr/sbin/update-ca-certificates >"$logs/ca-certificates.log" 2>&1 ||
        die "update-ca-certificates failed in the root (log: $logs/ca-certificates.log)"
    env+=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
fi

# --- The steps -----------------------------------------------------------------------------
summaries=()
for t in "${targets[@]}"; do
    log="$logs/$t.log"
    note "make $t"
    start=$(date +%s)
    step=(chroot "$root" /usr/bin/env -i "${env[@]}" /bin/bash -c "cd /src && make $t")
    status=0
    if [ "${FRESH_QUIET:-0}" = 1 ]; then
        run_child "${step[@]}" </dev/null >"$log" 2>&1 || status=$?
    else
        # The output goes to the console as it comes, and to the log for the summary.
        run_child bash -o pipefail -c '"$@" 2>&1 | tee "$0"' "$log" "${step[@]}" </dev/null || status=$?
    fi
    seconds=$(($(date +%s) - start))
    if [ "$status" -ne 0 ]; then
        keep_logs=1
        {
            echo "check-fresh: make $t FAILED (status $status) after $seconds s; its first errors:"
            grep -n -m 12 -E 'error:|Error [0-9]+|FAILED|\*\*\*Failed|^E: |CMake Error|command not found|No such file or directory|No rule to make target|The following tests FAILED' "$log" |
                sed 's/^/  ! /' || true
            echo "check-fresh: the end of its log ($log):"
            tail -n "${FRESH_LOG_LINES:-40}" "$log" | sed 's/^/  | /'
        } >&2
        exit 1
    fi
    summaries+=("check-fresh: make $t passed in $seconds s")
    # The test runner's closing lines and where the demo put its tiles, so that they also
    # end this script's output.
    while IFS= read -r line; do
        summaries+=("$line")
    done < <(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+|^Total Test time|^demo: [0-9]+ tiles are in' "$log" | tail -n 2)
done

note "root made in $root_seconds s"
printf '%s\n' "${summaries[@]}"
