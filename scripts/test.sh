#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the whole suite (unit, end-to-end, terminal UI in tmux, Windows back ends under Wine);
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the quick part of the reliability campaign (fault tables, secrets, fuzzers).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Everything a test runs is built (and the Wine prefix made) before the first test: a test only
# runs programs, so its time limit measures the test, never a busy compiler.
echo "== 1/3 the test suite"
build=${NERIO_BUILD_DIR:-build}
scripts/setup.sh "$@"
# The Windows side in one folder, each source compiled once: the zip for Nerio's users (its
# libraries built once from Debian's sources, cached outside the clone), then on the same objects
# the Windows tests and nerio-updater-local.exe, and the Wine prefix they run in.
NERIO_WINDOWS_BUILD_DIR="$build/windows" scripts/build-windows.sh
NERIO_WINDOWS_BUILD_DIR="$build/windows" NERIO_NATIVE_BUILD_DIR="$build" scripts/test-windows.sh --build-only
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900)

echo "== 2/3 the test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
NERIO_BUILD_DIR=build-sanitize scripts/setup.sh -DNERIO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$jobs" --timeout 900 -E '^WindowsLayers')

echo "== 3/3 the reliability campaign (quick part)"
scripts/campaign.sh
