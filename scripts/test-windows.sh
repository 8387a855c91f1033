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
wineserver=/usr/lib/wine/wineserver64
command -v wineserver64 >/dev/null && wineserver=$(command -v wineserver64)
# A fresh prefix is made and started completely before the first test: while Wine is still
# making it, it restarts the processes it runs, and a test that counts processes would see them
# end.
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    echo "making the Wine prefix $WINEPREFIX"
    "$wine" wineboot -i >/dev/null 2>&1 || true
fi
"$wineserver" -w
cd "$build/windows"
set +e
"$wine" ./windows_layer_tests.exe "$@"
status=$?
"$wineserver" -k 2>/dev/null
"$wineserver" -w 2>/dev/null
exit $status
