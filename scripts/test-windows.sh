#!/usr/bin/env bash
# The Windows tests under Wine: the back ends' and libraries' tests, the unit tests, the DLL
# imports, then the program end to end (tests/windows/test_windows_program.cpp, driven from Linux
# against the local release service).
#   scripts/test-windows.sh [gtest options]               builds, prepares, runs
#   scripts/test-windows.sh --build-only                  builds the Windows test programs with
#       MinGW-w64 and makes the Wine prefix (scripts/test.sh, before the first test)
#   scripts/test-windows.sh --no-build [gtest options]    runs only, and fails when a program is
#       out of date or the prefix is missing (the CTest test WindowsLayers.UnderWine)
# NERIO_WINDOWS_BUILD_DIR: the Windows build folder (default build-windows, which
# scripts/build-windows.sh builds the zip's nerio-updater.exe in: one folder, each source compiled
# once); NERIO_NATIVE_BUILD_DIR: the native build whose local release service and CA the tests use
# (default build). The packages (g++-mingw-w64-x86-64-posix, wine64) come from scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=all
case "${1:-}" in
--build-only) mode=build; shift ;;
--no-build) mode=run; shift ;;
esac
build=${NERIO_WINDOWS_BUILD_DIR:-build-windows}
native=$(realpath "${NERIO_NATIVE_BUILD_DIR:-build}")
ca=$("$native/nerio-release-service" ca-dir)
[ -f "$ca/ca.pem" ] || "$native/nerio-release-service" make-certs --dir "$ca"
export WINEPREFIX="$(realpath -m "$build")/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
command -v wine64 >/dev/null && wine=$(command -v wine64)
wineserver=/usr/lib/wine/wineserver64
command -v wineserver64 >/dev/null && wineserver=$(command -v wineserver64)

if [ "$mode" != run ]; then
    deps=$(scripts/windows-deps.sh)
    cmake --preset windows -B "$build" -DNERIO_WINDOWS_DEPS="$deps" -DNERIO_WINDOWS_TEST_CA="Z:$ca/ca.pem" \
        -DNERIO_WINDOWS_TEST_PORT_FILE="Z:$("$native/nerio-release-service" port-file)" >/dev/null
    cmake --build "$build" --target nerio_windows_tests
    # A fresh prefix is made and started completely before the first test: while Wine is still
    # making it, it restarts the processes it runs, and a test that counts processes would see
    # them end.
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        echo "making the Wine prefix $WINEPREFIX"
        "$wine" wineboot -i >/dev/null 2>&1 || true
    fi
    "$wineserver" -w
    [ "$mode" = build ] && exit 0
else
    # A test runs programs, it never builds them: one missing or out of date fails here.
    stale=$( (ninja -C "$build" -n nerio_windows_tests 2>&1 || echo "no Windows build in $build") | grep -v '^ninja: ' || true)
    if [ -n "$stale" ]; then
        echo "the Windows test programs in $build are missing or out of date (scripts/test-windows.sh --build-only builds them):" >&2
        echo "$stale" | head -5 >&2
        exit 1
    fi
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        echo "no Wine prefix in $WINEPREFIX (scripts/test-windows.sh --build-only makes it)" >&2
        exit 1
    fi
    "$wineserver" -w
fi

# The program needs only DLLs that ship with Windows.
allowed='^(ADVAPI32|bcrypt|CRYPT32|KERNEL32|msvcrt|USER32|WS2_32|SHELL32|ole32|Secur32|Normaliz|ntdll)\.dll$'
for exe in "$build/windows/nerio-updater.exe" "$build/windows/nerio-updater-local.exe"; do
    imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
    if echo "$imports" | grep -viE "$allowed"; then
        echo "$exe imports DLLs that are not Windows' own (above)" >&2
        exit 1
    fi
done

# The local release service for the HTTP tests, twice: under the local CA's certificate, and
# under one of another CA. Both on free ports, named as the Windows side must: localhost.
files=$(mktemp -d /tmp/nerio-windows-http.XXXXXX)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$files"' EXIT
mkdir -p "$files/mirror"
head -c 1048576 /dev/urandom >"$files/mirror/big.bin"
export NERIO_TEST_BIG_SHA256=$(sha256sum "$files/mirror/big.bin" | cut -d' ' -f1)
for cert in server untrusted; do
    "$native/nerio-release-service" serve --root "$files" --certs "$ca" --port 0 --cert-name "$cert" \
        --port-file "$files/$cert.port" >/dev/null &
    pids+=($!)
done
for cert in server untrusted; do
    for _ in $(seq 200); do [ -s "$files/$cert.port" ] && break; sleep 0.05; done
done
export NERIO_TEST_ORIGIN="https://localhost:$(cat "$files/server.port")"
export NERIO_TEST_UNTRUSTED_ORIGIN="https://localhost:$(cat "$files/untrusted.port")"
cd "$build/windows"
set +e
"$wine" ./windows_layer_tests.exe "$@"
status=$?
"$wine" ./windows_library_tests.exe "$@"
library_status=$?
((status == 0)) && status=$library_status
"$wine" ./windows_unit_tests.exe "$@"
unit_status=$?
((status == 0)) && status=$unit_status
NERIO_WINDOWS_PROGRAM="$PWD/nerio-updater-local.exe" NERIO_WINDOWS_FAKE7Z="$PWD/fake7z.exe" \
    NERIO_WINDOWS_SLEEPER="$PWD/sleeper.exe" NERIO_WINDOWS_HOLDER="$PWD/holder.exe" NERIO_WINE="$wine" \
    "$native/tests/test_windows_program" "$@"
program_status=$?
((status == 0)) && status=$program_status
"$wineserver" -k 2>/dev/null
"$wineserver" -w 2>/dev/null
exit $status
