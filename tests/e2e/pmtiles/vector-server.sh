#!/usr/bin/env bash
# Vector tiles for tests: data made with OGR (two layers: places, points with a name and a
# number; rivers, lines), cut into Mapbox vector tiles by GDAL's MVT driver, gzip ("gz/")
# and plain ("plain/"), served as static files by nginx on 127.0.0.1:PORT until stopped.
#   vector-server.sh DIR PORT
set -euo pipefail
dir=$1
port=$2
mkdir -p "$dir/logs" "$dir/www"
python3 - "$dir" <<'PY'
import json, sys
d = sys.argv[1]
places = [{"type": "Feature", "properties": {"name": "p%d_%d" % (i, j), "pop": i * 100 + j},
           "geometry": {"type": "Point", "coordinates": [5.5 + i * 0.7, 45.6 + j * 0.3]}}
          for i in range(8) for j in range(8)]
rivers = [{"type": "Feature", "properties": {"kind": "river", "navigable": i % 2 == 0},
           "geometry": {"type": "LineString",
                        "coordinates": [[5.8 + i, 45.7], [6.1 + i, 46.6], [6.6 + i, 47.7]]}}
          for i in range(5)]
for name, features in (("places", places), ("rivers", rivers)):
    with open("%s/%s.geojson" % (d, name), "w") as f:
        json.dump({"type": "FeatureCollection", "features": features}, f)
PY
ogr2ogr -f GPKG "$dir/data.gpkg" "$dir/places.geojson" -nln places
ogr2ogr -update -f GPKG "$dir/data.gpkg" "$dir/rivers.geojson" -nln rivers
for kind in gz plain; do
    compress=YES
    [ "$kind" = plain ] && compress=NO
    ogr2ogr -f MVT "$dir/www/$kind" "$dir/data.gpkg" -dsco FORMAT=DIRECTORY -dsco MINZOOM=0 \
        -dsco MAXZOOM=7 -dsco TILE_EXTENSION=pbf -dsco COMPRESS=$compress
done
# nginx's workers run as another user when the test runs as root.
chmod -R a+rX "$dir"
cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 64; }
http {
    access_log $dir/logs/access.log;
    client_body_temp_path $dir/logs;
    proxy_temp_path $dir/logs;
    fastcgi_temp_path $dir/logs;
    uwsgi_temp_path $dir/logs;
    scgi_temp_path $dir/logs;
    server {
        listen 127.0.0.1:$port;
        root $dir/www;
        default_type application/x-protobuf;
    }
}
CONF
exec nginx -p "$dir" -c "$dir/nginx.conf"
