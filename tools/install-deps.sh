#!/usr/bin/env bash
# Installs what Vesk needs to build, test, run its demo and its benchmarks on Debian 12.
# This is the only place that names the packages. Only missing packages are installed, so a
# second run returns at once.
set -euo pipefail

packages=(
    g++ cmake ninja-build make pkg-config git
    qt6-base-dev
    libcurl4-openssl-dev
    libgtest-dev libgmock-dev
    libcpp-httplib-dev libssl-dev
    libbenchmark-dev
    clang libclang-rt-14-dev
    nginx curl aria2
    xvfb xauth imagemagick
    dpkg-dev file desktop-file-utils shared-mime-info
    libsqlite3-dev sqlite3 python3
    libgdal-dev gdal-bin proj-bin
    cgi-mapserver mapserver-bin lighttpd
    wrk librsvg2-bin appstream
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
