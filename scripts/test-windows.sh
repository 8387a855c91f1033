#!/usr/bin/env bash
# Builds the Windows back ends with MinGW-w64 and runs their tests under Wine.
# The packages (g++-mingw-w64-x86-64-posix, wine64) come from scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${NERIO_WINDOWS_BUILD_DIR:-build-windows}
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target windows_layer_tests sleeper fake7z
export WINEPREFIX="$(realpath "$build")/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
command -v wine64 >/dev/null && wine=$(command -v wine64)
cd "$build/windows"
# A fresh prefix is made on first use; wineserver goes when the tests are done.
"$wine" ./windows_layer_tests.exe "$@"
status=$?
/usr/lib/wine/wineserver64 -k 2>/dev/null || true
exit $status
