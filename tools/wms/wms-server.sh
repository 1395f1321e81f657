#!/usr/bin/env bash
# A real WMS on 127.0.0.1 for tests and the demo: MapServer's CGI program behind lighttpd,
# serving a small world map (land, sea, a graticule, place names) made here with GDAL/OGR.
#   wms-server.sh DIR PORT   prepares DIR and runs lighttpd in the foreground on PORT;
#                            GetMap is at http://127.0.0.1:PORT/wms?SERVICE=WMS&...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="$1"
port="$2"
mkdir -p "$dir/www" "$dir/data"
dir="$(cd "$dir" && pwd)"

if [ ! -f "$dir/data/world.shp" ]; then
    ogr2ogr -f "ESRI Shapefile" "$dir/data/world.shp" "$here/world.geojson"
    ogr2ogr -f "ESRI Shapefile" "$dir/data/places.shp" "$here/places.geojson"
    python3 "$here/graticule.py" > "$dir/data/graticule.geojson"
    ogr2ogr -f "ESRI Shapefile" "$dir/data/graticule.shp" "$dir/data/graticule.geojson"
fi
font=""
for f in /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf; do
    [ -f "$f" ] && font="$f"
done
echo "sans $font" > "$dir/fonts.txt"
sed -e "s|@DATA@|$dir/data|g" -e "s|@FONTS@|$dir/fonts.txt|g" -e "s|@PORT@|$port|g" \
    "$here/world.map" > "$dir/world.map"
cat > "$dir/mapserver.conf" <<CONF
CONFIG
  ENV
    MS_MAPFILE "$dir/world.map"
    MS_MAP_NO_PATH "1"
  END
END
CONF
# Every request's query goes into requests.log before MapServer answers it, so that a client
# that has its answer can count it (lighttpd's access log is written late).
rm -f "$dir/www/wms"
cat > "$dir/www/wms" <<CGI
#!/bin/sh
printf '%s\\n' "\$QUERY_STRING" >> "$dir/requests.log"
exec "$(command -v mapserv || echo /usr/lib/cgi-bin/mapserv)"
CGI
chmod +x "$dir/www/wms"
cat > "$dir/lighttpd.conf" <<CONF
server.document-root = "$dir/www"
server.bind = "127.0.0.1"
server.port = $port
server.modules = ( "mod_setenv", "mod_cgi" )
server.errorlog = "$dir/error.log"
cgi.assign = ( "/wms" => "" )
setenv.add-environment = ( "MAPSERVER_CONFIG_FILE" => "$dir/mapserver.conf" )
CONF
exec lighttpd -D -f "$dir/lighttpd.conf"
