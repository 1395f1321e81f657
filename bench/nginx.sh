# Sourced by the benchmarks that serve tiles from a private nginx on 127.0.0.1.
#
# start_nginx WORK WRITE_CONF PROBE: for up to 20 random ports, runs `WRITE_CONF PORT` (which
# writes WORK/nginx.conf for that port), starts nginx on it and waits up to 5 s for
# http://127.0.0.1:PORT/PROBE to answer. Sets `port` and `nginx_pid`; returns 1 when no port
# worked (nginx's complaints are in WORK/nginx-start.log). stop_nginx ends it.
nginx_pid=""
port=""

start_nginx() {
    local work=$1 write_conf=$2 probe=$3 candidate nginx_bin
    nginx_bin=$(command -v nginx || true)
    [ -n "$nginx_bin" ] || nginx_bin=/usr/sbin/nginx
    [ -x "$nginx_bin" ] || { echo "nginx is not installed (tools/install-deps.sh installs it)" >&2; return 1; }
    mkdir -p "$work/body" "$work/proxy" "$work/fastcgi" "$work/uwsgi" "$work/scgi"
    for _ in $(seq 20); do
        candidate=$((20000 + RANDOM % 40000))
        "$write_conf" "$candidate" || return 1
        "$nginx_bin" -p "$work" -c "$work/nginx.conf" 2>>"$work/nginx-start.log" &
        nginx_pid=$!
        for _ in $(seq 50); do
            if curl -sf -o /dev/null "http://127.0.0.1:$candidate/$probe"; then
                port=$candidate
                return 0
            fi
            kill -0 "$nginx_pid" 2>/dev/null || break
            sleep 0.1
        done
        stop_nginx
    done
    return 1
}

stop_nginx() {
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    nginx_pid=""
}
