# Sourced by the benchmarks that serve tiles from a private nginx on 127.0.0.1.
#
# start_nginx WORK WRITE_CONF PROBE: for up to 20 random ports, runs `WRITE_CONF PORT` (which
# writes WORK/nginx.conf for that port), starts nginx on it and waits up to 5 s for
# http://127.0.0.1:PORT/PROBE to answer. Sets `port` and `nginx_pid`; returns 1 when no port
# worked (nginx's complaints are in WORK/nginx-start.log). stop_nginx ends it.
#
# write_tile_conf WORK PORT: a WRITE_CONF whose nginx answers /t?x=X&y=Y with a body of its own
# of about 1 KiB for every tile (a JPEG signature, X/Y and padding), written by nginx's
# `return` (so with a Content-Length, on kept-alive connections) and never read from a disk.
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

write_tile_conf() {
    local work=$1 candidate=$2 padding
    padding=$(head -c 1000 /dev/zero | tr '\0' 'x')
    cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    tcp_nodelay on;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    server {
        listen 127.0.0.1:$candidate;
        location /t {
            default_type image/jpeg;
            return 200 "$(printf '\xff\xd8\xff\xe0')\$arg_x/\$arg_y/$padding";
        }
    }
}
CONF
}
