#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the whole suite (unit, end-to-end, terminal UI in tmux, Windows back ends under Wine);
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the quick part of the reliability campaign (fault tables, secrets, fuzzers).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== 1/3 the test suite"
scripts/setup.sh "$@"
# The Windows program's libraries, built once from Debian's sources (cached outside the clone),
# and the program's zip for Nerio's users.
scripts/windows-deps.sh >/dev/null
scripts/build-windows.sh
(cd "${NERIO_BUILD_DIR:-build}" && ctest --output-on-failure -j "$jobs" --timeout 900)

echo "== 2/3 the test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
NERIO_BUILD_DIR=build-sanitize scripts/setup.sh -DNERIO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$jobs" --timeout 900 -E '^WindowsLayers')

echo "== 3/3 the reliability campaign (quick part)"
scripts/campaign.sh
