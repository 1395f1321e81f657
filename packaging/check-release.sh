#!/usr/bin/env bash
# A packager's build: plain CMake, Release (-O3), no tests, warnings as errors. Checks that
# it looks for none of the libraries that only the tests, the loopback map server and the
# benchmarks link, that it builds only the programs, and that `cmake --install` delivers
# both programs and they run.
#
#   packaging/check-release.sh      (build tree: build/release-check, or VESK_RELEASE_DIR)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${VESK_RELEASE_DIR:-$root/build/release-check}
jobs=${JOBS:-$(nproc)}

fail() {
    echo "check-release: FAILED: $*" >&2
    exit 1
}
note() { echo "check-release: $*"; }

# A fresh tree each time: a cache left from an earlier configure would hide a new lookup.
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVESK_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX=/usr >"$build.configure.log" 2>&1 || {
    cat "$build.configure.log" >&2
    fail "configure"
}
rm -f "$build.configure.log"

# Each test-only library leaves its own cache entry once it has been looked for (OpenSSL is
# not among them: the MBTiles output names shared images by their SHA-256).
# (zlib is no longer among them: libpng, which the programs cut metatiles with, needs it.)
for entry in GTest_DIR HTTPLIB_FOUND benchmark_DIR Qt6Test_DIR; do
    if grep -q "^$entry:" "$build/CMakeCache.txt"; then
        fail "a build without tests looks for $entry"
    fi
done
note "configured without any test-only library"

cmake --build "$build" -j "$jobs" || fail "build (see the first error above)"

for target in vesk-mapserver gtest; do
    if find "$build" -name "$target" -type f | grep -q .; then
        fail "a build without tests made $target"
    fi
done
if find "$build" -name '*_test' -type f | grep -q .; then
    fail "a build without tests made test programs"
fi

stage="$build/stage"
DESTDIR="$stage" cmake --install "$build" >/dev/null || fail "cmake --install"
for program in vesk vesk-cli; do
    [ -x "$stage/usr/bin/$program" ] || fail "cmake --install did not deliver /usr/bin/$program"
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
out=$(timeout 10 "$stage/usr/bin/vesk-cli" --version </dev/null) || fail "vesk-cli --version"
case "$out" in
    *"$version"*) ;;
    *) fail "vesk-cli --version printed \"$out\", without $version" ;;
esac
note "vesk and vesk-cli installed; $out"
note "all checks passed"
