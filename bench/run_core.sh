#!/usr/bin/env bash
# Core benchmarks, each measured against its anchor in the same run:
#   - hash_calculate on a 1 GiB file in the page cache vs. `openssl speed -evp sha256` (one core);
#   - a 1 GiB download from the local release service over loopback (both observers attached) vs.
#     `curl -o` fetching the same file from the same service: a single file (download_file), the
#     package route from the service's address followed by its digest check (as the front ends
#     run them), and `check --repair` of the file missing from an installation. The two that verify are
#     also set against `curl -o` followed by `openssl dgst -sha256`, which does the same work.
# Usage: bench/run_core.sh [size_in_MiB]   (default 1024)
set -euo pipefail
# Each figure with a target is checked; a miss is listed at the end and the run exits 1.
# shellcheck source=bench/targets.sh
source "$(dirname "$0")/targets.sh"
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
scripts/setup.sh >/dev/null
for tool in curl openssl; do command -v "$tool" >/dev/null || { apt-get install -y -q "$tool" >/dev/null; }; done
build=${NERIO_BUILD_DIR:-build}
work=$(mktemp -d /tmp/nerio-bench.XXXXXX)
trap 'kill "${service_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/release/mirror"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/release/mirror/big.bin"
cat "$work/release/mirror/big.bin" >/dev/null   # into the page cache

best() { sort -n | head -1; }   # the best of the runs: least disturbed by the machine

echo "== hash_calculate, ${size_mib} MiB from the page cache"
openssl_kbps=$(openssl speed -evp sha256 -bytes 16384 -seconds 3 2>/dev/null | awk '/^sha256/ {print $2}' | tr -d k)
anchor=$(awk -v k="$openssl_kbps" 'BEGIN {printf "%.1f", k * 1000 / 1048576}')
# A figure counts only for a right digest: each run's is compared with sha256sum's.
expected=$(sha256sum "$work/release/mirror/big.bin" | cut -d' ' -f1)
runs=()
for i in 1 2 3; do
    runs+=("$("$build/bench/core_bench" hash "$work/release/mirror/big.bin" 2>"$work/digest")")
    [ "$(cat "$work/digest")" = "$expected" ] || { echo "hash_calculate gave $(cat "$work/digest"), sha256sum $expected"; exit 1; }
done
secs=$(printf '%s\n' "${runs[@]}" | awk '{print $1}' | best)
rss=$(printf '%s\n' "${runs[@]}" | awk '{print $3}' | sort -n | tail -1)
ours=$(awk -v s="$secs" -v m="$size_mib" 'BEGIN {printf "%.1f", m / s}')
echo "openssl speed (16 KiB blocks, one core): $anchor MiB/s"
echo "hash_calculate:                          $ours MiB/s (best of 3), peak RSS $((rss / 1024)) MiB"
digest_ratio=$(awk -v a="$ours" -v b="$anchor" 'BEGIN {printf "%.2f", a / b}')
echo "ratio: $digest_ratio (target >= 0.90)"
check_target "hash_calculate to openssl speed" "$digest_ratio" ">=" 0.90

echo
echo "== download of ${size_mib} MiB over loopback HTTPS"
"$build/nerio-release-service" make-certs --dir "$("$build/nerio-release-service" ca-dir)"
# The build's own port file: the repair runs the local build of the program, which reads it.
port_file=$("$build/nerio-release-service" port-file)
rm -f "$port_file"
sha=$(sha256sum "$work/release/mirror/big.bin" | cut -d' ' -f1)
mkdir -p "$work/release/resources"
printf '{"big.bin": "%s"}' "$sha" >"$work/release/resources/hash.json"
"$build/nerio-release-service" serve --root "$work/release" --certs "$("$build/nerio-release-service" ca-dir)" \
    --port-file "$port_file" >/dev/null &
service_pid=$!
for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.05; done
url="https://127.0.0.1:$(cat "$port_file")/Nerio/big.bin"
# The repair's installation: the program and its version.json; big.bin, which hash.json lists, missing.
mkdir -p "$work/repair"
ln -s "$(realpath "$build/nerio-updater-local")" "$work/repair/nerio-updater"
printf '{"version": "4.0.0"}' >"$work/repair/version.json"
curl_runs=() checked_runs=() download_runs=() package_runs=() repair_runs=()
run_curl() { curl_runs+=("$(curl -s --cacert "$("$build/nerio-release-service" ca-dir)/ca.pem" -o "$work/curl.bin" -w '%{time_total}' "$url")"); }
# The anchor of the routes that verify what they fetch: curl -o, then OpenSSL's digest of its file
# (coreutils' sha256sum is several times slower here).
run_checked() {
    local started=$EPOCHREALTIME
    curl -s --cacert "$("$build/nerio-release-service" ca-dir)/ca.pem" -o "$work/curl.bin" "$url"
    [ "$(openssl dgst -sha256 -r "$work/curl.bin" | cut -d" " -f1)" = "$sha" ] || { echo "curl's file differs"; exit 1; }
    checked_runs+=("$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.6f", b - a}')")
}
run_download() { download_runs+=("$("$build/bench/core_bench" download "$url" "$work/ours.bin")"); }
run_package() { package_runs+=("$("$build/bench/core_bench" package "$url" "$work/install" "$sha")"); }
# `check --repair` as a user runs it: the manifest fetched, the installation checked, the file
# fetched and verified against its digest.
run_repair() {
    repair_runs+=("$(cd "$work/repair" && "$OLDPWD/$build/bench/core_bench" time ./nerio-updater check --repair </dev/null)")
}
# Seven rounds, each in another order (the machine's noise on two cores is large, and whichever
# runs right after another gigabyte was written pays for its writeback); each run starts with the
# disk idle.
orders=("curl checked download package repair" "download package repair curl checked"
        "package repair curl checked download" "repair curl checked download package"
        "checked download package repair curl" "curl download checked repair package"
        "package curl repair download checked")
for order in "${orders[@]}"; do
    for route in $order; do
        rm -rf "$work/curl.bin" "$work/ours.bin" "$work/repair/big.bin" "$work/install"
        mkdir -p "$work/install"
        sync
        "run_$route"
        [ "$route" != repair ] || [ -e "$work/repair/big.bin" ] || { echo "check --repair did not repair big.bin"; exit 1; }
        for out in ours.bin repair/big.bin install/temp/NerioUpdate.zip; do
            if [ -e "$work/$out" ] && ! cmp -s "$work/$out" "$work/release/mirror/big.bin"; then
                echo "$out differs from the source"
                exit 1
            fi
        done
    done
done
mibs() { awk -v s="$1" -v m="$size_mib" 'BEGIN {printf "%.1f", m / s}'; }
# The ratio of each round (the anchor's time over the route's, both of the same round), and their
# median: the host's noise moves whole rounds, which the best of each alone does not cancel.
median_ratio() {
    local -n anchor=$1 route=$2
    for i in "${!anchor[@]}"; do
        awk -v a="${anchor[$i]%% *}" -v b="${route[$i]%% *}" 'BEGIN {printf "%.4f\n", a / b}'
    done | sort -n | awk '{v[NR] = $1} END {printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
curl_secs=$(printf '%s\n' "${curl_runs[@]}" | best)
checked_secs=$(printf '%s\n' "${checked_runs[@]}" | best)
echo "curl -o:                 $(mibs "$curl_secs") MiB/s (best of ${#orders[@]})"
echo "curl -o && openssl dgst: $(mibs "$checked_secs") MiB/s (best of ${#orders[@]})"
for route in download_file package repair; do
    case $route in
        download_file) runs=("${download_runs[@]}") ;;
        package) runs=("${package_runs[@]}") ;;
        repair) runs=("${repair_runs[@]}") ;;  # check --repair
    esac
    secs=$(printf '%s\n' "${runs[@]}" | awk '{print $1}' | best)
    # core_bench prints "seconds bytes rss" for its own routes, "seconds rss" for a command it ran.
    rss=$(printf '%s\n' "${runs[@]}" | awk '{print $NF}' | sort -n | tail -1)
    printf '%-24s %s MiB/s (best of %s), peak RSS %s MiB (target < 32 MiB); to curl -o: median %s, best %s (target >= 0.95)' \
        "$route:" "$(mibs "$secs")" "${#orders[@]}" "$((rss / 1024))" "$(median_ratio curl_runs runs)" \
        "$(awk -v a="$curl_secs" -v b="$secs" 'BEGIN {printf "%.2f", a / b}')"
    # A route that verifies does the work of curl -o followed by its digest, in one pass.
    [ "$route" = download_file ] ||
        printf '; to curl -o && openssl dgst: median %s (target >= 1.10)' "$(median_ratio checked_runs runs)"
    echo
    check_target "$route peak RSS (MiB)" "$((rss / 1024))" "<" 32
    check_target "$route to curl -o (median)" "$(median_ratio curl_runs runs)" ">=" 0.95
    [ "$route" = download_file ] ||
        check_target "$route to curl -o && openssl dgst (median)" "$(median_ratio checked_runs runs)" ">=" 1.10
done
report_targets
