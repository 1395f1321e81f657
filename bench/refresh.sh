#!/usr/bin/env bash
# Refreshing and the HTTP versions, against a private nginx on 127.0.0.1 (a temporary
# directory, free ports, a test certificate made by openssl):
# 1. A 128 x 128 job of 4 KiB tiles re-run with --older-than 0 after 1 % of the server's tiles
#    changed, against a full re-fetch (Skipexist=0) of the same job: requests and bytes as
#    nginx logs them ($bytes_sent: head and body) and time (farm-bench, paired runs), over
#    HTTP/1.0 and over HTTP/2. Every changed tile must be replaced and every other kept.
# 2. A server that answers every request after 50 ms (nginx's echo module), 2 connections:
#    tiles per second and CPU per tile at HTTP/1.0, 1.1 and 2 with 32 streams (all over TLS,
#    where libcurl 7.88 can multiplex), and the CPU per tile of the plain 128 x 128 fetch.
# Every figure is a ratio of runs made in one call, paired where farm-bench pairs them: the
# machine is shared. Environment: VESK_BUILD_DIR (default build/default), RUNS (default 3),
# PARTS (default "refresh versions": either or both).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$root/build/default}"
cli="$build/cli/vesk-cli"
runs="${RUNS:-3}"
parts="${PARTS:-refresh versions}"
side=128
echo_module=/usr/lib/nginx/modules/ngx_http_echo_module.so

die() {
    echo "refresh: $*" >&2
    exit 1
}
[ -x "$cli" ] || die "$cli is not built"
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || die "nginx is not installed"
[ -r "$echo_module" ] || die "nginx's echo module is not installed (libnginx-mod-http-echo)"
command -v farm-bench >/dev/null || die "farm-bench is not installed"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-refresh.XXXXXX")
chmod 755 "$work"
nginx_pid=""
cleanup() {
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "refresh: preparing ${side} x ${side} tiles in $work (load $(cut -d' ' -f1-3 /proc/loadavg))"
mkdir -p "$work/www/t" "$work/body" "$work/proxy" "$work/fastcgi" "$work/uwsgi" "$work/scgi"
head -c 4096 /dev/urandom >"$work/tile"
for ((x = 0; x < side; ++x)); do
    mkdir -p "$work/www/t/$x"
    for ((y = 0; y < side; ++y)); do
        cp "$work/tile" "$work/www/t/$x/$y.png"
    done
done
# Server files ten minutes old, so that a change is a new time.
find "$work/www/t" -type f -exec touch -d '-10 min' {} +
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null ||
    die "openssl could not make a certificate"
export SSL_CERT_FILE="$work/cert.pem"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
plain=$(free_port)
tls=$(free_port)
cat >"$work/nginx.conf" <<CONF
load_module $echo_module;
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 1024; }
http {
    log_format bytes '\$status \$bytes_sent \$server_protocol \$connection';
    access_log $work/access.log bytes;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    keepalive_requests 1000000;
    http2_max_concurrent_streams 256;
    http2_max_requests 1000000;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    server {
        listen 127.0.0.1:$plain;
        listen 127.0.0.1:$tls ssl http2;
        root $work/www;
        location ~ ^/slow/(?<tail>.*)\$ { echo_sleep 0.05; echo_exec /t/\$tail; }
    }
}
CONF
"$nginx_bin" -p "$work" -c "$work/nginx.conf" 2>"$work/start.log" &
nginx_pid=$!
for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$plain/t/0/0.png" && break
    sleep 0.1
done
curl -sf -o /dev/null "http://127.0.0.1:$plain/t/0/0.png" || die "nginx did not start"

job() { # URL DIR SOCKETS [options...]
    local url=$1 dir=$2 sockets=$3
    shift 3
    echo "$cli" --set "Url=$url" --set Method=0 --set "Path=$dir/" --set "Filemask={x}/{y}.png" \
        --set X2=$((side - 1)) --set Y2=$((side - 1)) --set "Maxsockets=$sockets" --quiet "$@"
}
# What nginx logged since the last call: requests and bytes sent.
seen=0
logged() {
    local lines
    lines=$(wc -l <"$work/access.log")
    tail -n +$((seen + 1)) "$work/access.log" | awk -v l="$label" \
        '{n++; b+=$2} END {printf "%s %d %d\n", l, n, b}'
    seen=$lines
}
# 1 % of the tiles, every 100th, get new bytes and a new time.
cat >"$work/flip.sh" <<FLIP
#!/bin/bash
head -c 4096 /dev/urandom >"$work/other"
i=0
for ((x = 0; x < $side; ++x)); do
    for ((y = 0; y < $side; ++y)); do
        if ((i % 100 == 0)); then cp "$work/other" "$work/www/t/\$x/\$y.png"; fi
        i=\$((i + 1))
    done
done
FLIP
flip() { bash "$work/flip.sh"; }
: >"$work/access.log"

versions=""
[[ " $parts " == *" refresh "* ]] && versions="1.0 2"
for version in $versions; do
    if [ "$version" = 1.0 ]; then
        base="http://127.0.0.1:$plain/t"
        extra=(--http 1.0)
    else
        base="https://127.0.0.1:$tls/t"
        extra=(--http 2 --streams 32)
    fi
    dir="$work/store-$version"
    # The first fetch keeps the validators.
    $(job "$base/{x}/{y}.png" "$dir" 8 "${extra[@]}" --older-than 0)
    seen=$(wc -l <"$work/access.log")
    flip
    label="refresh-$version"
    $(job "$base/{x}/{y}.png" "$dir" 8 "${extra[@]}" --older-than 0)
    logged >>"$work/counts"
    tail -n 1 "$work/counts"
    cmp -s "$work/other" "$dir/0/0.png" || die "a changed tile was not replaced ($version)"
    cmp -s "$work/tile" "$dir/0/1.png" || die "a kept tile changed ($version)"
    label="full-$version"
    $(job "$base/{x}/{y}.png" "$dir" 8 "${extra[@]}" --set Skipexist=0)
    logged >>"$work/counts"
    tail -n 1 "$work/counts"
    # Time, paired: a re-run after 1 % changed (the flip is part of A) against a full fetch.
    echo "refresh: time of the re-run against a full re-fetch, HTTP/$version"
    farm-bench -n "$runs" --timeout 600 \
        --vs "$(job "$base/{x}/{y}.png" "$dir" 8 "${extra[@]}" --set Skipexist=0)" \
        -- sh -c "bash $work/flip.sh && exec $(job "$base/{x}/{y}.png" "$dir" 8 "${extra[@]}" --older-than 0)"
done
[ -z "$versions" ] || awk '{r[$1]=$2; b[$1]=$3} END {
    for (v in r) if (v ~ /^refresh-/) { f="full-" substr(v, 9);
        printf "refresh: %s: requests %.3f, bytes %.4f of a full re-fetch\n", v, r[v]/r[f], b[v]/b[f] } }' "$work/counts"

[[ " $parts " == *" versions "* ]] || exit 0
echo "refresh: 50 ms server, 2 connections, over TLS"
slow="https://127.0.0.1:$tls/slow"
small=$(job "$slow/{x}/{y}.png" "$work/slow-10" 2 --set Skipexist=0 --set X2=7 --set Y2=49)
h11=$(job "$slow/{x}/{y}.png" "$work/slow-11" 2 --set Skipexist=0 --set X2=7 --set Y2=49 --http 1.1)
h2=$(job "$slow/{x}/{y}.png" "$work/slow-2" 2 --set Skipexist=0 --set X2=31 --set Y2=99 --http 2 --streams 32)
echo "refresh: HTTP/1.1 (400 tiles) against HTTP/1.0 (400 tiles)"
farm-bench -n "$runs" --timeout 900 --vs "$small" -- $h11
echo "refresh: HTTP/2 x 32 streams (3200 tiles) against HTTP/1.0 (400 tiles)"
farm-bench -n "$runs" --timeout 900 --vs "$small" -- $h2
echo "refresh: the plain 128 x 128 fetch, 2 connections, HTTP/1.0 over TLS (CPU per tile)"
farm-bench -n "$runs" --timeout 600 -- $(job "https://127.0.0.1:$tls/t/{x}/{y}.png" "$work/plain" 2 --set Skipexist=0)
