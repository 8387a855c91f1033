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
# Each library is pinned to one Debian revision: the original archive's SHA-256 and the Debian
# archive's (its patches) beside the version, checked by scripts/debian-source.sh. The libraries
# are built with their source and build folders mapped to fixed names (-ffile-prefix-map), so
# nothing of the machine's paths ends up in the program. The installed libraries live in a folder
# named by a digest of what makes them: the pins and options (libraries, below), the build steps
# (build_library, copy_headers), the toolchain file and the compilers' versions. Comments and the
# rest of this script are not part of it, so editing those rebuilds nothing; a change to any of
# these builds a new folder beside the old one (a build that uses the old one meanwhile is not
# disturbed). One run at a time builds a folder: another waits on its lock, then uses it.
# NERIO_CACHE_DIR sets the cache (default /var/tmp/nerio-updater-cache).
set -euo pipefail
cd "$(dirname "$0")/.."
cache=${NERIO_CACHE_DIR:-/var/tmp/nerio-updater-cache}
toolchain=$(realpath cmake/mingw-w64-x86_64.cmake)

# NAME DEBIAN_VERSION SUITE ORIG_SHA256 DEBIAN_SHA256 CMAKE_ARGS...: configures, builds and
# installs one library unless the cache already has it.
build_library() {
    local name=$1 version=$2 suite=$3 sha=$4 debian_sha=$5
    shift 5
    local stamp="$prefix/.built-$name-$version"
    [ -f "$stamp" ] && return
    local source
    source=$(scripts/debian-source.sh "$name" "$version" "$suite" "$sha" "$debian_sha")
    local build="$cache/mingw/$key/build-$name"
    rm -rf "$build"
    echo "building $name $version for Windows (once; cached in $cache)" >&2
    local map="-ffile-prefix-map=$source=/src/$name -ffile-prefix-map=$build=/build/$name"
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_FLAGS="$map" -DCMAKE_CXX_FLAGS="$map" \
        -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$build.log" 2>&1 &&
        cmake --build "$build" >>"$build.log" 2>&1 &&
        cmake --install "$build" >>"$build.log" 2>&1 ||
        { tail -30 "$build.log" >&2; exit 1; }
    rm -rf "$build"
    echo "$name $version $sha $debian_sha" >>"$prefix/SOURCES"
    touch "$stamp"
}

# NAME DEBIAN_VERSION SUITE ORIG_SHA256 DEBIAN_SHA256 FOLDER...: copies the header folders of a
# header-only library.
copy_headers() {
    local name=$1 version=$2 suite=$3 sha=$4 debian_sha=$5
    shift 5
    local stamp="$prefix/.built-$name-$version"
    [ -f "$stamp" ] && return
    local source
    source=$(scripts/debian-source.sh "$name" "$version" "$suite" "$sha" "$debian_sha")
    mkdir -p "$prefix/include"
    for folder in "$@"; do cp -r "$source/$folder" "$prefix/include/"; done
    echo "$name $version $sha $debian_sha" >>"$prefix/SOURCES"
    touch "$stamp"
}

# The libraries: name, Debian version, suite, the SHA-256 of the original and of the Debian
# archive, then the build options (or, for a header-only library, its header folders).
libraries() {
    build_library curl 7.88.1-10+deb12u15 bookworm cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7 \
        961b78bc48492c5693e4decb352ddd176f343260a8956f48b2887874048ef23b \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON \
        -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_USE_LIBPSL=OFF -DBUILD_TESTING=OFF \
        -DENABLE_MANUAL=OFF
    build_library utf8proc 2.8.0-1 bookworm a0a60a79fe6f6d54e7d411facbfcc867a6e198608f2cd992490e46f04b1bcecc \
        eae4af835e46ccd258d3eebb501b3610330a434ec6194a0d11c0569fe4c8480b \
        -DBUILD_SHARED_LIBS=OFF -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF
    build_library cmark-gfm 0.29.0.gfm.6-6 bookworm b17d86164c0822b5db3818780b44cb130ff30e9c6ec6a64f199b6d142684dba0 \
        10abc66a62a3529d8fa97b4554c1b1c0136352f548c00491923f2c9a80690b88 \
        -DCMARK_TESTS=OFF -DCMARK_SHARED=OFF -DCMARK_STATIC=ON
    build_library ftxui 5.0.0-2 trixie a2991cb222c944aee14397965d9f6b050245da849d8c5da7c72d112de2786b5b \
        abf624f427c5ef09f14b8683d6a9b518b4f34fb534de25614d5722dbb4967a3c \
        -DFTXUI_BUILD_EXAMPLES=OFF -DFTXUI_BUILD_DOCS=OFF -DFTXUI_BUILD_TESTS=OFF -DFTXUI_BUILD_TESTS_FUZZER=OFF \
        -DFTXUI_ENABLE_INSTALL=ON
    copy_headers nlohmann-json3 3.11.2-2 bookworm d69f9deb6a75e2580465c6c4c5111b89c4dc2fa94e3a85fcd2ffcd9a143d9273 \
        8c038cbbb09e719d856320006a6d16425c732a73574d03fe089e477c73022ab3 include/nlohmann
    copy_headers cli11 2.1.2+ds-1 bookworm 8143d20b688e98ccce8e24562d3b68e5f47c12e896c42c7ca8553dbde5bed55d \
        5fe18c0752d45508e6fa7e213dd3d826e71ce7600a5ce96c4c4cca7cf7d7fec7 include/CLI
    copy_headers fmtlib 9.1.0+ds1-2 bookworm 84ce1c2d0be3a9863935137969dcec6970125caac032f82474640bfc81463583 \
        aead535c0b3d7a02a89f6e004ac62d1e15bdbf8d34c36cd37038dcc7d37bc9e3 include/fmt
    copy_headers spdlog 1:1.10.0+ds-0.4 bookworm 620ca6842b5c21014470bd42eb4716024674214fb973b5ffa3aaea33310ad327 \
        7f0858d7441992fe53c3c8a6849e7b8efb28ab55b973c1a5a9016f7810e0e675 include/spdlog
}

# The cache key: what decides the libraries' bytes (the functions above as bash prints them, which
# leaves their comments out) and the toolchain.
key=$({
    declare -f libraries build_library copy_headers
    cat "$toolchain"
    x86_64-w64-mingw32-gcc-posix --version | sed -n 1p
    x86_64-w64-mingw32-g++-posix --version | sed -n 1p
} | sha256sum | cut -c1-16)
prefix="$cache/mingw/$key/prefix"
mkdir -p "$prefix"
# Two runs on one machine never build the same folder at once: the second waits, then finds it
# built.
exec {lock}>"$cache/mingw/$key/lock"
if ! flock -n "$lock"; then
    echo "waiting for another run that builds the Windows libraries in $cache/mingw/$key" >&2
    flock "$lock"
fi
libraries
echo "$prefix"
