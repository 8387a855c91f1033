#!/usr/bin/env bash
# The integrity check against its anchors, in one run:
#   - `nerio-updater check` on a synthetic installation (default 5,000 files, 2 GiB, in the page
#     cache) against `sha256sum -c` on the same files, and against the machine's limit: the number
#     of cores times the single-core SHA-256 throughput of `openssl speed -evp sha256`;
#   - the check's cost for manifests of 10,000 and 100,000 entries, which must grow linearly.
# Usage: bench/run_check.sh [files] [total_MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/targets.sh
source bench/targets.sh
files=${1:-5000}
total_mib=${2:-2048}
scripts/setup.sh >/dev/null
build=${NERIO_BUILD_DIR:-build}
work=$(mktemp -d /tmp/nerio-bench-check.XXXXXX)
trap 'kill "${service_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

echo "== preparing $files files, $total_mib MiB"
"$build/bench/core_bench" tree "$work/install" "$files" "$total_mib"
(cd "$work/install" && find . -type f -printf '%P\n' | sort | xargs -d '\n' sha256sum >"$work/sums")
mkdir -p "$work/release/resources"
awk 'BEGIN {printf "{"} {printf "%s\"%s\": \"%s\"", (NR > 1 ? ", " : ""), $2, $1} END {print "}"}' "$work/sums" \
    >"$work/release/resources/hash.json"
ln -s "$(realpath "$build/nerio-updater-local")" "$work/install/nerio-updater"
find "$work/install" -type f -exec cat {} + >/dev/null   # into the page cache

# The build's own service, on a port free now: the local build reads it from the port file.
port_file=$("$build/nerio-release-service" port-file)
rm -f "$port_file"
"$build/nerio-release-service" serve --root "$work/release" --certs "$("$build/nerio-release-service" ca-dir)" \
    --port-file "$port_file" >/dev/null &
service_pid=$!
for _ in $(seq 200); do [ -s "$port_file" ] && break; sleep 0.05; done
[ -s "$port_file" ] || { echo "the local release service did not start" >&2; exit 1; }
port=$(cat "$port_file")

cores=$(nproc)
single_kbps=$(openssl speed -evp sha256 -bytes 16384 -seconds 3 2>/dev/null | awk '/^sha256/ {print $2}' | tr -d k)
limit=$(awk -v k="$single_kbps" -v c="$cores" 'BEGIN {printf "%.1f", k * 1000 / 1048576 * c}')

# A figure counts only for a check that was right: every file passes, as sha256sum -c agrees.
(cd "$work/install" && sha256sum --quiet -c "$work/sums") || { echo "sha256sum -c failed on the tree"; exit 1; }
(cd "$work/install" && ./nerio-updater check) >"$work/check.out"
tr -d '\n' <"$work/check.out" | grep -q "✅ 校验通过 *│ *$files *│" ||
    { echo "the check did not pass all $files files:"; tail -20 "$work/check.out"; exit 1; }
# Every "❌" but the summary's own row (with its count of 0) is a failure.
if grep "❌" "$work/check.out" | grep -vq "❌ 校验失败/缺失 *│ *0 *│"; then
    echo "the check reported failures"; tail -20 "$work/check.out"; exit 1
fi

best() { sort -n | head -1; }
ours_runs=() sums_runs=()
for i in 1 2 3; do
    ours_runs+=("$(cd "$work/install" && "$OLDPWD/$build/bench/core_bench" time ./nerio-updater check)")
    sums_runs+=("$(cd "$work/install" && "$OLDPWD/$build/bench/core_bench" time sha256sum --quiet -c "$work/sums")")
done
ours=$(printf '%s\n' "${ours_runs[@]}" | awk '{print $1}' | best)
rss=$(printf '%s\n' "${ours_runs[@]}" | awk '{print $2}' | sort -n | tail -1)
sums=$(printf '%s\n' "${sums_runs[@]}" | awk '{print $1}' | best)
mibs() { awk -v s="$1" -v m="$total_mib" 'BEGIN {printf "%.1f", m / s}'; }
echo "machine limit ($cores cores x openssl speed): $limit MiB/s"
echo "sha256sum -c:                       $(mibs "$sums") MiB/s ($sums s)"
echo "nerio-updater check:                $(mibs "$ours") MiB/s ($ours s), peak RSS $((rss / 1024)) MiB (target < 64 MiB)"
awk -v o="$(mibs "$ours")" -v l="$limit" 'BEGIN {printf "share of the machine limit: %.2f (target >= 0.85)\n", o / l}'
awk -v o="$ours" -v s="$sums" 'BEGIN {printf "speed-up over sha256sum -c: %.2fx\n", s / o}'

echo
echo "== manifest size: 10,000 vs 100,000 entries (files missing: the cost of the manifest itself)"
mkdir -p "$work/empty"
ln -s "$(realpath "$build/nerio-updater-local")" "$work/empty/nerio-updater"
for n in 10000 100000; do
    awk -v n="$n" 'BEGIN {printf "{"; for (i = 0; i < n; i++) printf "%s\"dir%d/missing%d.dll\": \"%064d\"", (i ? ", " : ""), i % 100, i, i; print "}"}' \
        >"$work/release/resources/hash.json"
    # A time counts only for a check that read the whole manifest and checked every entry: past
    # step 1 (the manifest fetched and parsed), with all n files found missing.
    (cd "$work/empty" && ./nerio-updater check </dev/null) >"$work/manifest.out" 2>&1 || true
    if ! grep -q "步骤2/3: 校验 $n 个文件完整性" "$work/manifest.out" ||
        ! tr -d '\n' <"$work/manifest.out" | grep -q "❌ 校验失败/缺失 *│ *$n *│"; then
        echo "the check of the $n-entry manifest did not check all $n entries:"; tail -20 "$work/manifest.out"; exit 1
    fi
    t=$(cd "$work/empty" && "$OLDPWD/$build/bench/core_bench" time ./nerio-updater check </dev/null | awk '{print $1}')
    echo "$n entries: $t s"
    eval "t_$n=$t"
done
awk -v a="$t_10000" -v b="$t_100000" 'BEGIN {printf "cost ratio for 10x the entries: %.1f (linear: about 10; target <= 12)\n", b / a}'
check_target "peak RSS (MiB)" "$((rss / 1024))" "<" 64
check_target "share of the machine limit" "$(awk -v o="$(mibs "$ours")" -v l="$limit" 'BEGIN {printf "%.3f", o / l}')" ">=" 0.85
check_target "cost ratio for 10x the entries" "$(awk -v a="$t_10000" -v b="$t_100000" 'BEGIN {printf "%.2f", b / a}')" "<=" 12
report_targets
