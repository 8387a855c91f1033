#!/usr/bin/env bash
# Builds nerio-updater.exe and the Windows tests with MinGW-w64 and runs them under Wine: the
# back ends' and libraries' tests, then the program end to end (tests/windows/test_windows_program.cpp,
# driven from Linux against the local release service).
# The packages (g++-mingw-w64-x86-64-posix, wine64) come from scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${NERIO_WINDOWS_BUILD_DIR:-build-windows}
native=$(realpath "${NERIO_NATIVE_BUILD_DIR:-build}")
deps=$(scripts/windows-deps.sh)
ca=$("$native/nerio-release-service" ca-dir)
[ -f "$ca/ca.pem" ] || "$native/nerio-release-service" make-certs --dir "$ca"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DNERIO_WINDOWS_DEPS="$deps" -DNERIO_WINDOWS_TEST_CA="Z:$ca/ca.pem" \
    -DNERIO_WINDOWS_TEST_PORT_FILE="Z:$("$native/nerio-release-service" port-file)" >/dev/null
cmake --build "$build" --target windows_layer_tests windows_library_tests windows_unit_tests sleeper fake7z updater_stand_in nerio-updater \
    nerio-updater-local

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
"$wine" ./windows_library_tests.exe "$@"
library_status=$?
((status == 0)) && status=$library_status
"$wine" ./windows_unit_tests.exe "$@"
unit_status=$?
((status == 0)) && status=$unit_status
NERIO_WINDOWS_PROGRAM="$PWD/nerio-updater-local.exe" NERIO_WINDOWS_FAKE7Z="$PWD/fake7z.exe" \
    NERIO_WINDOWS_SLEEPER="$PWD/sleeper.exe" NERIO_WINE="$wine" \
    "$native/tests/test_windows_program" "$@"
program_status=$?
((status == 0)) && status=$program_status
"$wineserver" -k 2>/dev/null
"$wineserver" -w 2>/dev/null
exit $status
