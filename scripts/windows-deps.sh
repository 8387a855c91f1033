#!/usr/bin/env bash
# Builds the Windows program's libraries with MinGW-w64 from Debian's own source packages
# (scripts/debian-source.sh), into a cache outside the clone, and prints the folder of the
# installed libraries. A second call costs nothing.
#   libcurl 7.88.1 (bookworm): static, Schannel for TLS, HTTP and HTTPS only;
#   utf8proc 2.8.0 (bookworm): static (consumers define UTF8PROC_STATIC).
# NERIO_CACHE_DIR sets the cache (default /var/tmp/nerio-updater-cache).
set -euo pipefail
cd "$(dirname "$0")/.."
cache=${NERIO_CACHE_DIR:-/var/tmp/nerio-updater-cache}
toolchain=$(realpath cmake/mingw-w64-x86_64.cmake)
prefix="$cache/mingw/prefix"

# NAME UPSTREAM_VERSION SUITE ORIG_SHA256 CMAKE_ARGS...: configures, builds and installs one
# library unless the cache already has it.
build_library() {
    local name=$1 version=$2 suite=$3 sha=$4
    shift 4
    local stamp="$prefix/.built-$name-$version"
    [ -f "$stamp" ] && return
    local source
    source=$(scripts/debian-source.sh "$name" "$version" "$suite" "$sha")
    local build="$cache/mingw/build-$name-$version"
    rm -rf "$build"
    echo "building $name $version for Windows (once; cached in $cache)" >&2
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$build.log" 2>&1 &&
        cmake --build "$build" >>"$build.log" 2>&1 &&
        cmake --install "$build" >>"$build.log" 2>&1 ||
        { tail -30 "$build.log" >&2; exit 1; }
    rm -rf "$build"
    touch "$stamp"
}

mkdir -p "$prefix"
build_library curl 7.88.1 bookworm cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7 \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_USE_LIBPSL=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF
build_library utf8proc 2.8.0 bookworm a0a60a79fe6f6d54e7d411facbfcc867a6e198608f2cd992490e46f04b1bcecc \
    -DBUILD_SHARED_LIBS=OFF -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF
echo "$prefix"
