#!/usr/bin/env bash
# Resumed package downloads, measured by the bytes the local release service sends:
#   - a first prefix cut at half, a second that works: the run fetches at most size + 2 MiB;
#   - a run killed at half, then a second run: the second fetches at most half + 2 MiB.
# Each figure counts only when the package that arrived passes its digest check.
# Usage: bench/run_resume.sh [size_in_MiB]   (default 256)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-256}
scripts/setup.sh >/dev/null
command -v curl >/dev/null || apt-get install -y -q curl >/dev/null
# shellcheck source=bench/package_bench.sh
source bench/package_bench.sh resume

size=$((size_mib * 1024 * 1024))
half=$((size / 2))
make_package "$size"
use_prefixes "\"$origin/proxy/a/\", \"$origin/proxy/b/\""
start_service
sent() { control GET bytes | sed 's/[^0-9]//g'; }
run_update() { (cd "$work/install" && ./nerio-updater update </dev/null); }
mib() { awk -v b="$1" 'BEGIN {printf "%.1f MiB", b / 1048576}'; }
# One update from a fresh byte count: prints the body bytes the service sent for it, or ends the
# benchmark when the package that arrived fails its digest check.
fetch_counted() {
    control DELETE bytes >/dev/null
    local out
    out=$(run_update)
    grep -q "✅ 哈希校验通过" <<<"$out" || { echo "the package failed its check" >&2; tail -20 <<<"$out" >&2; exit 1; }
    sent
}

echo "== cut at half on the first prefix, $size_mib MiB"
control POST faults "[{\"path_prefix\": \"/proxy/a/\", \"cut_after_bytes\": $half}]" >/dev/null
fetched=$(fetch_counted)
echo "fetched: $(mib "$fetched") for a package of $(mib "$size") (target <= size + 2 MiB: $(mib $((size + 2097152))))"
check_target "bytes fetched after a cut at half" "$fetched" "<=" $((size + 2097152))

echo
echo "== killed at half, then run again"
rm -rf "$work/install/temp"
# One prefix: with two, the second would join the stalled first and the kill would find pieces.
use_prefixes "\"$origin/proxy/a/\""
control POST faults "[{\"path_prefix\": \"/proxy/\", \"stall_after_bytes\": $half, \"stall_ms\": 600000, \"times\": 1}]" >/dev/null
(cd "$work/install" && exec ./nerio-updater update </dev/null >/dev/null) &
updater_pid=$!
partial="$work/install/temp/NerioUpdate.zip.partial"
for _ in $(seq 1200); do
    [ -f "$partial" ] && [ "$(stat -c %s "$partial")" -ge $((half - 65536)) ] && break
    sleep 0.05
done
kill -9 "$updater_pid"
wait "$updater_pid" 2>/dev/null || true
held=$(stat -c %s "$partial")
control DELETE faults >/dev/null
fetched=$(fetch_counted)
echo "held after the kill: $(mib "$held"); the second run fetched $(mib "$fetched") (target <= half + 2 MiB: $(mib $((half + 2097152))))"
check_target "bytes fetched by the run after a kill" "$fetched" "<=" $((half + 2097152))

use_prefixes "\"$origin/proxy/a/\", \"$origin/proxy/b/\""

echo
echo "== a first prefix that accepts and never answers, a second that works (1 MiB package)"
make_package 1048576
timed_update() {
    rm -rf "$work/install/temp"
    local started ended out
    started=$(date +%s.%N)
    out=$(run_update)
    ended=$(date +%s.%N)
    grep -q "✅ 哈希校验通过" <<<"$out" || { echo "the package failed its check" >&2; exit 1; }
    awk -v a="$started" -v b="$ended" 'BEGIN {printf "%.2f", b - a}'
}
control DELETE faults >/dev/null
plain=$(timed_update)
control POST faults '[{"path_prefix": "/proxy/a/", "hang": true}]' >/dev/null
silent=$(timed_update)
control DELETE faults >/dev/null
echo "whole run: $plain s with two working prefixes, $silent s behind a silent first one"
silent_cost=$(awk -v p="$plain" -v s="$silent" 'BEGIN {printf "%.2f", s - p}')
echo "the silent prefix cost $silent_cost s (target: first byte from the second <= 2.5 s after the start)"
check_target "the silent prefix's cost (s)" "$silent_cost" "<=" 2.5
report_targets
