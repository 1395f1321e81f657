#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a throwaway tree with `dpkg -x` (the machine's
# own package database stays untouched) and checks what a user gets: the files, the
# dependencies, `vesk-cli --version`, and one small job from the installed vesk-cli against
# the loopback map server of the build tree. Exits non-zero on the first failure.
#
#   packaging/check-install.sh             build with `make package`, then check
#   packaging/check-install.sh FILE.deb    check a package built before (VESK_BUILD_DIR names
#                                          its build tree; build/default by default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${VESK_BUILD_DIR:-build/default}

fail() {
    echo "check-install: FAILED: $*" >&2
    exit 1
}
note() { echo "check-install: $*"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-check-install.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- The package -----------------------------------------------------------------------------
if [ $# -ge 1 ]; then
    deb=$1
else
    rm -f build/package/vesk_*.deb
    timeout 3600 make package >"$work/package.log" 2>&1 || {
        tail -n 40 "$work/package.log" >&2
        fail "make package"
    }
    deb=$(find build/package -maxdepth 1 -name "vesk_*.deb" 2>/dev/null | head -n 1)
fi
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
    fail "no package found (build/package/vesk_*.deb)"
fi
note "package $deb"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
[ "$(dpkg-deb -f "$deb" Package)" = vesk ] || fail "package name is not vesk"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "the package has no Depends line"
note "Depends: $depends"

# The GUI is packaged whenever the build made it.
gui=no
[ -x "$build/app/vesk" ] && gui=yes

tree="$work/root"
mkdir -p "$tree"
dpkg -x "$deb" "$tree"

required=(
    usr/bin/vesk-cli
    usr/share/applications/vesk.desktop
    usr/share/mime/packages/vesk.xml
    usr/share/icons/hicolor/scalable/apps/vesk.svg
    usr/share/man/man1/vesk-cli.1.gz
    usr/share/man/man1/vesk.1.gz
    usr/share/metainfo/io.github.vesk.Vesk.metainfo.xml
    usr/share/doc/vesk/README.md
)
[ "$gui" = yes ] && required+=(usr/bin/vesk)
for f in "${required[@]}"; do
    [ -s "$tree/$f" ] || fail "the package lacks /$f"
done
[ -x "$tree/usr/bin/vesk-cli" ] || fail "/usr/bin/vesk-cli is not executable"

# The bitmap icons (a build without rsvg-convert leaves them out; tools/install-deps.sh
# installs it, so here they must be there): PNGs of their size.
png=$(printf '\211PNG\r\n\032\n' | od -An -tx1)
for size in 48 256; do
    icon="$tree/usr/share/icons/hicolor/${size}x${size}/apps/vesk.png"
    [ -s "$icon" ] || fail "the package lacks the ${size}x${size} icon (was rsvg-convert there at configure time?)"
    [ "$(head -c 8 "$icon" | od -An -tx1)" = "$png" ] || fail "$icon is not a PNG"
    # IHDR: width and height as 32-bit big-endian numbers at offsets 16 and 20.
    dims=$(od -An -tu1 -j16 -N8 "$icon" | awk '{ print $1*16777216 + $2*65536 + $3*256 + $4 "x" $5*16777216 + $6*65536 + $7*256 + $8 }')
    [ "$dims" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $dims"
done
note "icons: scalable, 48x48 and 256x256"

# --- Dependencies: every library a program links comes from a package in Depends ------------
programs=("$tree/usr/bin/vesk-cli")
[ "$gui" = yes ] && programs+=("$tree/usr/bin/vesk")
# vesk-cli's settings store (--stored), a module it loads only then, where the build has Qt.
stored=$(find "$tree/usr/lib" -name vesk-stored.so 2>/dev/null | head -n 1)
[ "$gui" = yes ] && [ -z "$stored" ] && fail "the package lacks vesk-cli's settings store module"
[ -n "$stored" ] && programs+=("$stored")
# The package that ships a library; with merged /usr it may be registered under /lib or
# /usr/lib, and by its link name or the file the link points to.
package_of() {
    local real candidate
    real=$(readlink -f "$1")
    for candidate in "$1" "/usr$1" "${1#/usr}" "$real" "${real#/usr}"; do
        if dpkg -S "$candidate" >/dev/null 2>&1; then
            dpkg -S "$candidate" 2>/dev/null | grep -v '^diversion' | head -n 1 | cut -d: -f1
            return 0
        fi
    done
}
dep_names=" $(echo "$depends" | tr ',|' '\n' | sed 's/(.*//; s/[[:space:]]//g' | tr '\n' ' ') "
for program in "${programs[@]}"; do
    libs=$(ldd "$program") || fail "ldd $program"
    if echo "$libs" | grep -q 'not found'; then
        echo "$libs" >&2
        fail "$(basename "$program") needs a library that is not installed"
    fi
    for needed in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        path=$(echo "$libs" | awk -v lib="$needed" '$1 == lib && $3 ~ /^\// { print $3; exit }')
        [ -n "$path" ] || continue
        owner=$(package_of "$path")
        [ -n "$owner" ] || fail "no Debian package owns $path, which $(basename "$program") links"
        case "$dep_names" in
            *" $owner "*) ;;
            *) fail "$(basename "$program") links $needed from $owner, which Depends lacks" ;;
        esac
    done
done
note "every linked library is covered by Depends"

# --- The installed vesk-cli ------------------------------------------------------------------
cli="$tree/usr/bin/vesk-cli"
# A home of its own, so that nothing reads or writes the user's settings store.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" NO_COLOR=1
mkdir -p "$HOME"
out=$(timeout 10 "$cli" --version </dev/null) || fail "vesk-cli --version"
case "$out" in
    *"$version"*) note "vesk-cli --version: $out" ;;
    *) fail "vesk-cli --version printed \"$out\", without $version" ;;
esac

# --stored reads the store through the installed module.
if [ -n "$stored" ]; then
    mkdir -p "$XDG_CONFIG_HOME/Zarvo's Software"
    printf '[General]\nUrl=http://stored.example/t?x={x}\nMethod=0\nX2=1\nY2=0\nPath=/tmp/s/\nFilemask={x}.png\n' \
        >"$XDG_CONFIG_HOME/Zarvo's Software/Map vesker.ini"
    out=$(timeout 10 "$cli" --stored --dry-run </dev/null 2>&1) || fail "vesk-cli --stored: $out"
    [ "$out" = "$(printf 'GET\thttp://stored.example/t?x=0\t/tmp/s/0.png\nGET\thttp://stored.example/t?x=1\t/tmp/s/1.png')" ] ||
        fail "vesk-cli --stored --dry-run printed \"$out\""
    rm -rf "$XDG_CONFIG_HOME/Zarvo's Software"
    note "vesk-cli --stored reads the store through ${stored#"$tree"}"
fi

# The map server from the build tree, on a port the system picks; it prints its address.
mapserver="$build/tools/mapserver/vesk-mapserver"
[ -x "$mapserver" ] || fail "$mapserver is not built"
"$mapserver" --port 0 >"$work/mapserver.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's|^vesk-mapserver: serving http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/mapserver.log")
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$port" ]; then
    cat "$work/mapserver.log" >&2 || true
    fail "the map server did not start"
fi
note "map server on 127.0.0.1:$port"

# Four columns by three rows, stored as x_y.png.
tiles="$work/tiles"
mkdir -p "$tiles"
set +e
timeout 60 "$cli" --quiet \
    --set "Url=http://127.0.0.1:$port/directory/mapscript.cgi?x={x}&y={y}" \
    --set Method=0 --set "Path=$tiles/" --set "Filemask={x}_{y}.png" \
    --set X1=10 --set X2=13 --set Y1=20 --set Y2=22 --set Maxsockets=4 \
    --set Retries=1 --set Timeout_c=5000 --set Timeout_r=5000 --set Timeout_s=5000 \
    </dev/null >"$work/job.out" 2>"$work/job.err"
status=$?
set -e
if [ "$status" -ne 0 ]; then
    cat "$work/job.out" "$work/job.err" >&2
    fail "the demo job exited with $status"
fi
png=$(printf '\211PNG\r\n\032\n' | od -An -tx1)
for x in 10 11 12 13; do
    for y in 20 21 22; do
        f="$tiles/${x}_${y}.png"
        [ -s "$f" ] || fail "tile $f did not arrive"
        [ "$(head -c 8 "$f" | od -An -tx1)" = "$png" ] || fail "tile $f is not a PNG"
        if command -v curl >/dev/null; then
            curl -sf --max-time 5 "http://127.0.0.1:$port/directory/mapscript.cgi?x=$x&y=$y" |
                cmp -s - "$f" || fail "tile $f differs from what the server sends"
        fi
    done
done
count=$(find "$tiles" -type f | wc -l)
[ "$count" -eq 12 ] || fail "expected 12 files in the tile directory, found $count"
note "demo job: 12 tiles arrived"

# The installed desktop program answers --version without a display, as every program does.
if [ "$gui" = yes ]; then
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=none timeout 10 "$tree/usr/bin/vesk" --version </dev/null) ||
        fail "vesk --version"
    case "$out" in
        *"$version"*) note "vesk --version: $out" ;;
        *) fail "vesk --version printed \"$out\", without $version" ;;
    esac
fi

# The installed desktop program starts and keeps running (offscreen, so no display is
# needed); `timeout` ending it after three seconds is the expected outcome.
if [ "$gui" = yes ]; then
    set +e
    QT_QPA_PLATFORM=offscreen timeout 3 "$tree/usr/bin/vesk" </dev/null >"$work/gui.log" 2>&1
    status=$?
    set -e
    if [ "$status" -ne 124 ]; then
        cat "$work/gui.log" >&2
        fail "the installed vesk ended by itself with status $status"
    fi
    note "the installed vesk starts"
fi

# --- Desktop files ---------------------------------------------------------------------------
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$tree/usr/share/applications/vesk.desktop" ||
        fail "desktop-file-validate vesk.desktop"
    note "vesk.desktop validates"
else
    note "desktop-file-validate not installed: desktop entry not validated"
fi
grep -qx 'MimeType=application/x-vesk-job;' "$tree/usr/share/applications/vesk.desktop" ||
    fail "vesk.desktop does not open application/x-vesk-job"
if command -v update-mime-database >/dev/null; then
    mime="$work/mime"
    cp -r "$tree/usr/share/mime" "$mime"
    update-mime-database "$mime" >"$work/mime.log" 2>&1 || {
        cat "$work/mime.log" >&2
        fail "update-mime-database rejects vesk.xml"
    }
    grep -q '^[0-9]*:application/x-vesk-job:\*\.vsk$' "$mime/globs2" ||
        fail "the MIME database does not map *.vsk to application/x-vesk-job"
    note "*.vsk is application/x-vesk-job"
fi
if command -v groff >/dev/null; then
    for page in vesk-cli vesk; do
        warnings=$(gzip -dc "$tree/usr/share/man/man1/$page.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
        [ -z "$warnings" ] || fail "the manual page $page.1 has warnings: $warnings"
        gzip -dc "$tree/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH .*\"Vesk $version\"" ||
            fail "the manual page $page.1 does not name version $version"
    done
    note "the manual pages format without warnings"
fi

# What software centres read: the AppStream metadata, valid and tied to the desktop entry and
# the programs.
command -v appstreamcli >/dev/null || fail "appstreamcli is not installed (Debian's appstream)"
metainfo="$tree/usr/share/metainfo/io.github.vesk.Vesk.metainfo.xml"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 || {
    cat "$work/appstream.log" >&2
    fail "appstreamcli validate rejects the metadata"
}
grep -q '<launchable type="desktop-id">vesk.desktop</launchable>' "$metainfo" ||
    fail "the metadata does not launch vesk.desktop"
grep -q "<release version=\"$version\"" "$metainfo" ||
    fail "the metadata has no release $version"
main=$(sed -n 's/^Categories=//p' "$tree/usr/share/applications/vesk.desktop" | tr ';' '\n' |
    grep -cxE 'AudioVideo|Audio|Video|Development|Education|Game|Graphics|Network|Office|Science|Settings|System|Utility' || true)
[ "$main" -eq 1 ] || fail "vesk.desktop has $main main categories, not one"
note "the AppStream metadata validates"

note "all checks passed"
