#!/usr/bin/env bash
# Installs what is missing (Debian 12 packages), then configures and builds into build/.
# Usage: scripts/setup.sh [extra cmake arguments...]   (NERIO_SETUP_ONLY=1: install only)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    cmake g++ ninja-build pkg-config ca-certificates tzdata openssl
    libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
    libcmark-gfm-dev libcmark-gfm-extensions-dev libutf8proc-dev
    googletest libgtest-dev libgmock-dev libcpp-httplib-dev 7zip tmux procps
    g++-mingw-w64-x86-64-posix wine64 clang libclang-rt-14-dev dpkg-dev
)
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
cmake -S . -B "$build_dir" -G Ninja -Dftxui_DIR="$ftxui/lib/cmake/ftxui" "$@" >/dev/null
cmake --build "$build_dir"
