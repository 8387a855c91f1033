#!/usr/bin/env bash
# Builds FTXUI 5.0.0 (the terminal UI's toolkit) for this machine from Debian's own source
# package (scripts/debian-source.sh; Debian 12 has no build of it), into a cache outside the
# clone, and prints the folder it is installed in. A second call costs nothing.
# NERIO_CACHE_DIR sets the cache (default /var/tmp/nerio-updater-cache).
set -euo pipefail
cd "$(dirname "$0")/.."
cache=${NERIO_CACHE_DIR:-/var/tmp/nerio-updater-cache}
version=5.0.0
prefix="$cache/native/ftxui-$version"
stamp="$prefix/.built"
mkdir -p "$cache/native"
# Two runs on one machine never build it at once: the second waits, then finds it built.
exec {lock}>"$cache/native/ftxui-$version.lock"
if [ ! -f "$stamp" ] && ! flock -n "$lock"; then
    echo "waiting for another run that builds FTXUI $version" >&2
    flock "$lock"
fi
if [ ! -f "$stamp" ]; then
    source=$(scripts/debian-source.sh ftxui "$version" trixie a2991cb222c944aee14397965d9f6b050245da849d8c5da7c72d112de2786b5b)
    build="$cache/native/build-ftxui-$version"
    rm -rf "$build" "$prefix"
    echo "building FTXUI $version (once; cached in $cache)" >&2
    # Position-independent, so that every build of ours (sanitized ones included) can link it.
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DFTXUI_BUILD_EXAMPLES=OFF -DFTXUI_BUILD_DOCS=OFF \
        -DFTXUI_BUILD_TESTS=OFF -DFTXUI_BUILD_TESTS_FUZZER=OFF -DFTXUI_ENABLE_INSTALL=ON >"$build.log" 2>&1 &&
        cmake --build "$build" >>"$build.log" 2>&1 &&
        cmake --install "$build" >>"$build.log" 2>&1 ||
        { tail -30 "$build.log" >&2; exit 1; }
    rm -rf "$build" "$build.log"
    touch "$stamp"
fi
echo "$prefix"
