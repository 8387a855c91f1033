#!/usr/bin/env bash
# Builds nerio-updater.exe and its zip twice, in two build folders, and checks that both give the
# same bytes (SHA-256 of the zip and of the program in it). Prints the digest; fails on a difference.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for run in a b; do
    zip=$(NERIO_WINDOWS_BUILD_DIR="build-reproducible-$run" scripts/build-windows.sh)
    cp "$zip" "$out/$run.zip"
    (cd "$out" && 7zz e -so "$run.zip" nerio-updater.exe >"$run.exe")
done
sha256sum "$out/a.zip" "$out/b.zip" "$out/a.exe" "$out/b.exe"
cmp "$out/a.zip" "$out/b.zip"
cmp "$out/a.exe" "$out/b.exe"
echo "reproducible: $(sha256sum "$out/a.zip" | cut -d' ' -f1)"
