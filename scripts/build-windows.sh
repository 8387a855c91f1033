#!/usr/bin/env bash
# Cross-builds nerio-updater.exe (the production endpoints) with MinGW-w64 and packs it with a
# README for Nerio's users into dist/nerio-updater-4.0.0-windows-x64.zip. Installs what is
# missing first; the libraries come from Debian's sources (scripts/windows-deps.sh, cached).
# Prints the zip's path. NERIO_WINDOWS_BUILD_DIR names the build folder (default build-windows).
set -euo pipefail
cd "$(dirname "$0")/.."
NERIO_SETUP_ONLY=1 scripts/setup.sh >/dev/null
deps=$(scripts/windows-deps.sh)
build=${NERIO_WINDOWS_BUILD_DIR:-build-windows}
cmake --preset windows -B "$build" -DNERIO_WINDOWS_DEPS="$deps" >/dev/null
cmake --build "$build" --target nerio-updater >&2
version=$(sed -n 's/^project(NerioUpdater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
x86_64-w64-mingw32-strip -o "$stage/nerio-updater.exe" "$build/windows/nerio-updater.exe"
# The README for Windows users: CRLF line ends.
sed 's/$/\r/' windows/README.txt >"$stage/README.txt"
mkdir -p dist
zip="dist/nerio-updater-$version-windows-x64.zip"
rm -f "$zip"
(cd "$stage" && 7zz a -tzip -mx=9 "$OLDPWD/$zip" nerio-updater.exe README.txt >/dev/null)
echo "$zip"
