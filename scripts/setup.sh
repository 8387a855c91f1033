#!/usr/bin/env bash
# Installs what is missing (Debian 12 packages), then configures and builds into build/.
# Usage: scripts/setup.sh [--demo] [extra cmake arguments...]   (NERIO_SETUP_ONLY=1: install only)
#   --demo   only what the demo runs: the program against the local release service, the service
#            and 7-Zip (no tests, no Windows toolchain, no Wine, no clang)
#   default  everything the tests need, and every target built
set -euo pipefail
cd "$(dirname "$0")/.."

demo=
if [ "${1:-}" = "--demo" ]; then
    demo=1
    shift
fi

# The program, the local release service and 7-Zip; dpkg-dev fetches FTXUI's Debian source.
demo_packages=(
    cmake g++ ninja-build pkg-config ca-certificates tzdata openssl dpkg-dev
    libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
    libcmark-gfm-dev libcmark-gfm-extensions-dev libutf8proc-dev libcpp-httplib-dev 7zip
)
# The tests besides: GoogleTest, tmux for the full-screen UI, the Windows side under Wine, and
# clang for the fuzzers.
test_packages=(
    "${demo_packages[@]}"
    googletest libgtest-dev libgmock-dev tmux procps
    g++-mingw-w64-x86-64-posix wine64 clang libclang-rt-14-dev
)
if [ -n "$demo" ]; then packages=("${demo_packages[@]}"); else packages=("${test_packages[@]}"); fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# NERIO_SETUP_ONLY=1: the packages only, no build here.
[ -n "${NERIO_SETUP_ONLY:-}" ] && exit 0
# FTXUI: Debian 12 has no build of it; made once from Debian's source package, cached.
ftxui=$(scripts/ftxui.sh)
build_dir=${NERIO_BUILD_DIR:-build}
if [ -n "$demo" ]; then
    # A build folder the tests configured keeps its tests; a fresh one gets none.
    tests=OFF
    grep -q '^NERIO_BUILD_TESTS:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null && tests=ON
    cmake -S . -B "$build_dir" -G Ninja -Dftxui_DIR="$ftxui/lib/cmake/ftxui" -DNERIO_BUILD_TESTS=$tests "$@" >/dev/null
    cmake --build "$build_dir" --target nerio-updater-local nerio-release-service
else
    cmake -S . -B "$build_dir" -G Ninja -Dftxui_DIR="$ftxui/lib/cmake/ftxui" -DNERIO_BUILD_TESTS=ON "$@" >/dev/null
    cmake --build "$build_dir"
fi
