#!/usr/bin/env bash
# Cross-builds nerio-updater.exe (the production endpoints) with MinGW-w64 and packs it with a
# README for Nerio's users into dist/nerio-updater-<version>-windows-x64.zip (the project's
# version in CMakeLists.txt). The same sources give the same bytes: the exe holds no build time and
# no folder of this machine, and the zip's entries carry the time of the last commit (or
# SOURCE_DATE_EPOCH when set), in a fixed order, without extra time fields. Installs what is
# missing first; the libraries come from Debian's sources (scripts/windows-deps.sh, cached).
# Prints the zip's path. NERIO_WINDOWS_BUILD_DIR names the build folder (default build-windows).
set -euo pipefail
cd "$(dirname "$0")/.."
NERIO_SETUP_ONLY=1 scripts/setup.sh >/dev/null
deps=$(scripts/windows-deps.sh)
build=${NERIO_WINDOWS_BUILD_DIR:-build-windows}
cmake --preset windows -B "$build" -DNERIO_WINDOWS_DEPS="$deps" >/dev/null
cmake --build "$build" --target nerio-updater >&2
version=$(sed -n 's/^#define NERIO_VERSION "\(.*\)"$/\1/p' "$build/generated/nerio_version.h")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# -p keeps the header's time as linked (none): strip would write its own run's time.
x86_64-w64-mingw32-strip -p -o "$stage/nerio-updater.exe" "$build/windows/nerio-updater.exe"
# The README for Windows users: CRLF line ends.
sed 's/$/\r/' "$build/windows/README.txt" >"$stage/README.txt"
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 946684800)}
touch -d "@$epoch" "$stage/nerio-updater.exe" "$stage/README.txt"
mkdir -p dist
zip="dist/nerio-updater-$version-windows-x64.zip"
rm -f "$zip"
# Zip entries hold local times: UTC for everybody.
(cd "$stage" && TZ=UTC 7zz a -tzip -mx=9 -mtc=off -mta=off "$OLDPWD/$zip" nerio-updater.exe README.txt >/dev/null)
echo "$zip"
