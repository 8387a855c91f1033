#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh "$@"
cd "${NERIO_BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 600
