#!/usr/bin/env bash
# Builds the Windows program's libraries with MinGW-w64 from Debian's own source packages
# (scripts/debian-source.sh), into a cache outside the clone, and prints the folder of the
# installed libraries. A second call costs nothing.
#   libcurl 7.88.1 (bookworm): static, Schannel for TLS, HTTP and HTTPS only;
#   utf8proc 2.8.0 (bookworm): static (consumers define UTF8PROC_STATIC);
#   cmark-gfm 0.29.0.gfm.6 (bookworm): static, with its extensions (consumers define
#     CMARK_GFM_STATIC_DEFINE and CMARK_GFM_EXTENSIONS_STATIC_DEFINE);
#   FTXUI 5.0.0 (trixie): static;
#   nlohmann-json 3.11.2, CLI11 2.1.2, fmt 9.1.0, spdlog 1.10.0 (bookworm): their headers only
#     (consumers define FMT_HEADER_ONLY and SPDLOG_FMT_EXTERNAL).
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
build_library cmark-gfm 0.29.0.gfm.6 bookworm b17d86164c0822b5db3818780b44cb130ff30e9c6ec6a64f199b6d142684dba0 \
    -DCMARK_TESTS=OFF -DCMARK_SHARED=OFF -DCMARK_STATIC=ON
build_library ftxui 5.0.0 trixie a2991cb222c944aee14397965d9f6b050245da849d8c5da7c72d112de2786b5b \
    -DFTXUI_BUILD_EXAMPLES=OFF -DFTXUI_BUILD_DOCS=OFF -DFTXUI_BUILD_TESTS=OFF -DFTXUI_BUILD_TESTS_FUZZER=OFF \
    -DFTXUI_ENABLE_INSTALL=ON

# NAME VERSION SUITE ORIG_SHA256 FOLDER...: copies the header folders of a header-only library.
copy_headers() {
    local name=$1 version=$2 suite=$3 sha=$4
    shift 4
    local stamp="$prefix/.built-$name-$version"
    [ -f "$stamp" ] && return
    local source
    source=$(scripts/debian-source.sh "$name" "$version" "$suite" "$sha")
    for folder in "$@"; do cp -r "$source/$folder" "$prefix/include/"; done
    touch "$stamp"
}
copy_headers nlohmann-json3 3.11.2 bookworm d69f9deb6a75e2580465c6c4c5111b89c4dc2fa94e3a85fcd2ffcd9a143d9273 \
    include/nlohmann
copy_headers cli11 2.1.2+ds bookworm 8143d20b688e98ccce8e24562d3b68e5f47c12e896c42c7ca8553dbde5bed55d include/CLI
copy_headers fmtlib 9.1.0+ds1 bookworm 84ce1c2d0be3a9863935137969dcec6970125caac032f82474640bfc81463583 include/fmt
copy_headers spdlog 1.10.0+ds bookworm 620ca6842b5c21014470bd42eb4716024674214fb973b5ffa3aaea33310ad327 include/spdlog
echo "$prefix"
