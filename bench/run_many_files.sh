#!/usr/bin/env bash
# Many small files, as an update by difference that changed them fetches them: N files of 2 KiB
# from the local release service with the mirror 20 ms away (every request answered 20 ms late,
# the first request of a new connection 20 ms later still; connections kept alive), in one run:
#   curl    curl --parallel --parallel-max 4 over the same files (Debian's curl)
#   batch   download_files: one multi loop, 4 at once, pooled connections
#   single  download_verified_file per file on 4 threads: a new connection per request (the way
#           the difference fetched before the batch, without its HEAD per file)
# Target: batch <= 1.25x curl. Every file is checked against its digest after each run.
# Usage: bench/run_many_files.sh [N...]   (default: 300 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/targets.sh
source bench/targets.sh
build=${NERIO_BUILD_DIR:-build}
cmake --build "$build" --target nerio-release-service batch_fetch >/dev/null
certs=$("$build/nerio-release-service" ca-dir)
work=$(mktemp -d /tmp/nerio-bench-many.XXXXXX)
trap 'kill "${service_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/release/mirror"
"$build/nerio-release-service" serve --root "$work/release" --certs "$certs" --port-file "$work/port" \
    --request-delay-ms 20 --connection-delay-ms 20 >/dev/null &
service_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "the local release service did not start" >&2; exit 1; }
origin="https://127.0.0.1:$(cat "$work/port")"

check() {  # DIR: every file of the list holds its digest
    (cd "$1" && awk '{print $2 "  " $3}' "$work/list" | sha256sum --quiet -c -) || { echo "FAILED: wrong files in $1" >&2; exit 1; }
}
for n in ${@:-300 2000}; do
    rm -rf "$work/release/mirror/many" && mkdir -p "$work/release/mirror/many"
    : >"$work/list"
    : >"$work/curl.cfg"
    for i in $(seq "$n"); do
        f="$work/release/mirror/many/f$i.dat"
        head -c 2048 /dev/urandom >"$f"
        echo "$origin/Nerio/many/f$i.dat $(sha256sum "$f" | cut -d' ' -f1) f$i.dat" >>"$work/list"
        printf 'url = "%s"\noutput = "%s"\n' "$origin/Nerio/many/f$i.dat" "$work/out-curl/f$i.dat" >>"$work/curl.cfg"
    done
    rm -rf "$work/out-curl" "$work/out-batch" "$work/out-single" && mkdir -p "$work/out-curl"
    start=$(date +%s.%N)
    curl -s -S --fail --no-progress-meter --cacert "$certs/ca.pem" --parallel --parallel-max 4 -K "$work/curl.cfg"
    t_curl=$(echo "$(date +%s.%N) - $start" | bc)
    check "$work/out-curl"
    t_batch=$("$build/bench/batch_fetch" batch "$work/list" "$work/out-batch" 4)
    check "$work/out-batch"
    t_single=$("$build/bench/batch_fetch" single "$work/list" "$work/out-single" 4 2>/dev/null)
    check "$work/out-single"
    awk -v n="$n" -v c="$t_curl" -v b="$t_batch" -v s="$t_single" 'BEGIN {
        printf "%d files of 2 KiB, mirror 20 ms away: curl --parallel-max 4 %.2f s; batch %.2f s (%.2fx curl, target <= 1.25x); one connection per file %.2f s (%.2fx curl)\n", n, c, b, b / c, s, s / c
    }'
    check_target "$n files: batch to curl --parallel" "$(awk -v b="$t_batch" -v c="$t_curl" 'BEGIN {printf "%.3f", b / c}')" "<=" 1.25
done
report_targets
