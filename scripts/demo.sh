#!/usr/bin/env bash
# Installs what is missing, builds, and shows the program's help (the demo grows with the program).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
"${NERIO_BUILD_DIR:-build}/nerio-updater" --help || true
