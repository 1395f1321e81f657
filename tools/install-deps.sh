#!/usr/bin/env bash
# Installs what Vesk needs on Debian 12. This is the only place that names the packages.
# Only missing packages are installed, so a second run returns at once.
#
#   tools/install-deps.sh [GROUP]         install GROUP (default: all)
#   tools/install-deps.sh --list [GROUP]  print GROUP's packages, one a line
#
# Groups, each holding the one before:
#   program  what a plain `cmake -DBUILD_TESTING=OFF` build of vesk and vesk-cli needs
#   build    the default preset: the tests, the loopback map server and the benchmarks too,
#            and the WMS (MapServer behind lighttpd) that the demo fetches from
#            (`make build`, `make demo`)
#   all      what the tests and benchmarks run: sanitizer and fuzzer runtimes, real servers,
#            GIS tools, the package checks (`make test`, `make bench`)
set -euo pipefail

program=(
    g++ cmake ninja-build make pkg-config
    qt6-base-dev
    libcurl4-openssl-dev
    libsqlite3-dev libgdal-dev libssl-dev
    libpng-dev libjpeg62-turbo-dev libwebp-dev libexpat1-dev zlib1g-dev
    librsvg2-bin
)
build=(
    libgtest-dev libgmock-dev
    libcpp-httplib-dev
    libbenchmark-dev
    cgi-mapserver lighttpd gdal-bin python3 python3-shapely fonts-dejavu-core
)
all=(
    git
    clang libclang-rt-14-dev
    nginx libnginx-mod-http-echo curl aria2
    xvfb xauth
    dpkg-dev file desktop-file-utils shared-mime-info appstream
    sqlite3
    proj-bin
    wrk
    # mapproxy-util imports six, which Debian's mapproxy does not pull in by itself.
    mapproxy python3-six
    # The shard recipes as users run them: a single-node Slurm with munge, GNU parallel, and
    # the Kubernetes models that check the README's manifest.
    slurm-wlm munge parallel python3-kubernetes
    # The PMTiles tests read archives with the format's reference decoder, the pmtiles
    # package, which this script installs with npm into build/npm (see npm_packages).
    nodejs npm
)
# npm packages of the group all, installed into build/npm of the source tree, so that the
# tests read them there and never fetch anything themselves.
npm_packages=(pmtiles@4.5.0)

usage() {
    echo "usage: $0 [--list] [program|build|all]" >&2
    exit 2
}

list=no
if [ "${1:-}" = --list ]; then
    list=yes
    shift
fi
[ $# -le 1 ] || usage
case "${1:-all}" in
    program) packages=("${program[@]}") ;;
    build) packages=("${program[@]}" "${build[@]}") ;;
    all) packages=("${program[@]}" "${build[@]}" "${all[@]}") ;;
    *) usage ;;
esac

if [ "$list" = yes ]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        # Some builds of nodejs (NodeSource's) bring npm themselves and conflict with Debian's.
        if [ "$p" = npm ] && command -v npm >/dev/null; then
            continue
        fi
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    echo "install-deps: installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "${1:-all}" = all ]; then
    npm_dir="$(cd "$(dirname "$0")/.." && pwd)/build/npm"
    for p in "${npm_packages[@]}"; do
        if ! [ -f "$npm_dir/node_modules/${p%@*}/package.json" ]; then
            echo "install-deps: installing $p with npm into $npm_dir"
            mkdir -p "$npm_dir"
            npm install --prefix "$npm_dir" --no-audit --no-fund --loglevel=error "$p" >/dev/null
        fi
    done
fi
