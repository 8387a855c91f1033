#!/usr/bin/env bash
# Package downloads through several prefixes at once, each connection capped by the local release
# service at 2 MiB/s (a throttling accelerator), measured in the same run:
#   - the updater with one capped prefix, then with two (target: >= 1.8x one);
#   - Debian's aria2c -x2 fetching the same file from the same two sources (target: the updater
#     with two reaches at least what aria2c does);
#   - a first prefix crawling at 8 KiB/s before an uncapped one (target: at most twice the fast one
#     alone plus one stall bound).
# Each updater figure counts only when the package passes its digest check, aria2c's when its
# file matches. Times from the process start (the updater's release query included).
# Usage: bench/run_prefixes.sh [size_in_MiB]   (default 64)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-64}
scripts/setup.sh >/dev/null
for tool in curl aria2c; do
    command -v "$tool" >/dev/null || apt-get install -y -q "${tool/aria2c/aria2}" >/dev/null
done
# shellcheck source=bench/package_bench.sh
source bench/package_bench.sh prefixes
make_package $((size_mib * 1024 * 1024))
start_service
control POST faults '[{"path_prefix": "/proxy/", "rate_bytes_per_sec": 2097152}]' >/dev/null
release_path="NerioTeam/NerioSuite/releases/download/v4.1.0/NerioSuite_v4.1.0.zip"
now() { date +%s.%N; }
rate() { awk -v a="$1" -v b="$2" -v m="$size_mib" 'BEGIN {printf "%.3f", m / (b - a)}'; }

# The updater with the given prefixes (JSON list items): prints MiB/s from the start of the
# process to "✅ 下载完成！" (aria2c's figure is its whole run: start and download).
updater_rate() {
    use_prefixes "$1"
    rm -rf "$work/install/temp"
    local started downloaded="" line out=""
    started=$(now)
    while IFS= read -r line; do
        out+="$line"$'\n'
        [[ -z "$downloaded" && "$line" == *"✅ 下载完成！"* ]] && downloaded=$(now)
    done < <(cd "$work/install" && ./nerio-updater update </dev/null)
    grep -q "✅ 哈希校验通过" <<<"$out" || { echo "the package failed its check" >&2; tail -20 <<<"$out" >&2; exit 1; }
    rate "$started" "$downloaded"
}

echo "== $size_mib MiB, each connection capped at 2 MiB/s"
one=$(updater_rate "\"$origin/proxy/a/\"")
echo "updater, one prefix:   $one MiB/s"
two=$(updater_rate "\"$origin/proxy/a/\", \"$origin/proxy/b/\"")
two_to_one=$(awk -v a="$two" -v b="$one" 'BEGIN {printf "%.3f", a / b}')
echo "updater, two prefixes: $two MiB/s (${two_to_one}x one; target >= 1.80x)"
check_target "two prefixes to one" "$two_to_one" ">=" 1.80
# aria2c as Debian ships it (-x2), and with its smallest pieces (-k1M) for the closest match.
aria_rate() {
    rm -f "$work/aria.bin"
    local started ended
    started=$(now)
    aria2c -q "$@" --ca-certificate="$certs/ca.pem" --allow-overwrite=true --auto-file-renaming=false \
        -d "$work" -o aria.bin "$origin/proxy/a/$origin/$release_path" "$origin/proxy/b/$origin/$release_path"
    ended=$(now)
    [ "$(sha256sum "$work/aria.bin" | cut -d' ' -f1)" = "$sha" ] || { echo "aria2c's file differs" >&2; exit 1; }
    rate "$started" "$ended"
}
for options in "-x2" "-x2 -k1M"; do
    # shellcheck disable=SC2086
    aria=$(aria_rate $options)
    to_aria=$(awk -v a="$two" -v b="$aria" 'BEGIN {printf "%.3f", a / b}')
    printf 'aria2c %-9s same two: %s MiB/s (updater with two: %sx; target >= 1.00x)\n' "$options," "$aria" "$to_aria"
    check_target "two prefixes to aria2c $options" "$to_aria" ">=" 1.00
done

# Work goes to the fast: a first prefix that crawls (8 KiB/s) must not hold the package beyond
# twice the fast prefix's own time plus one stall bound (DOWNLOAD_TIMEOUT, 60 s).
echo "== a crawling first prefix (8 KiB/s) before a fast one (uncapped)"
control POST faults '[{"path_prefix": "/proxy/a/", "rate_bytes_per_sec": 8192}]' >/dev/null
fast=$(awk -v m="$size_mib" -v r="$(updater_rate "\"$origin/proxy/b/\"")" 'BEGIN {printf "%.2f", m / r}')
crawl=$(awk -v m="$size_mib" -v r="$(updater_rate "\"$origin/proxy/a/\", \"$origin/proxy/b/\"")" 'BEGIN {printf "%.2f", m / r}')
bound=$(awk -v f="$fast" 'BEGIN {printf "%.2f", 2 * f + 60}')
echo "the fast prefix alone: $fast s; behind the crawling one: $crawl s (target <= 2x alone + 60 s: $bound s)"
check_target "behind a crawling prefix (s)" "$crawl" "<=" "$bound"
report_targets
