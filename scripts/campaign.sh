#!/usr/bin/env bash
# The reliability and security campaign: network faults, local faults, updates killed at random
# moments, secrets, hostile text, and the fuzzers.
# Prints, per area, how many cases were tried and how many held.
#   scripts/campaign.sh           the quick part (CI): every fault table, each fuzzer for 15 s
#   scripts/campaign.sh --full    the slow faults too (60-second stalls), each fuzzer for 120 s
set -uo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=15
if [ "${1:-}" = "--full" ]; then
    export NERIO_CAMPAIGN_FULL=1
    fuzz_seconds=120
fi
build=${NERIO_BUILD_DIR:-build}
fuzz_build=${NERIO_FUZZ_BUILD_DIR:-build-fuzz}
scripts/setup.sh >/dev/null || exit 1
ftxui=$(scripts/ftxui.sh) || exit 1
CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja -DNERIO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -Dftxui_DIR="$ftxui/lib/cmake/ftxui" >/dev/null || exit 1
cmake --build "$fuzz_build" --target fuzz_version fuzz_settings_file fuzz_codec fuzz_manifest fuzz_markdown >/dev/null || exit 1

tallies=$(mktemp)
trap 'rm -f "$tallies"' EXIT
for program in campaign_network campaign_local campaign_update_kill campaign_secrets campaign_text; do
    echo "== $program"
    "$build/tests/$program" --gtest_brief=1 | tee /dev/stderr | grep '^TALLY' >>"$tallies"
done 2>&1 | grep -v '^TALLY'

echo "== fuzzers, $fuzz_seconds s each"
corpus_root=$(mktemp -d /tmp/nerio-fuzz-run.XXXXXX)
trap 'rm -f "$tallies"; rm -rf "$corpus_root"' EXIT
for target in version settings_file codec manifest markdown; do
    mkdir -p "$corpus_root/$target" "$corpus_root/tmp"
    # The fuzzers' own folders go under the run's folder, removed with it whatever way they end.
    # Inputs that once found a fault start each run (tests/fuzz/seeds/<target>, read only).
    seeds=()
    [ -d "tests/fuzz/seeds/$target" ] && seeds=("tests/fuzz/seeds/$target")
    if TMPDIR="$corpus_root/tmp" "$fuzz_build/tests/fuzz/fuzz_$target" "$corpus_root/$target" "${seeds[@]}" \
        -max_total_time="$fuzz_seconds" -artifact_prefix="$corpus_root/" -rss_limit_mb=2048 -print_final_stats=1 >"$corpus_root/$target.log" 2>&1; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$corpus_root/$target.log" | grep -o '[0-9]*$')
        echo "fuzz_$target: ${runs:-?} runs, no crash, no sanitizer report"
        echo "TALLY Fuzz:$target 1 1 0" >>"$tallies"
    else
        echo "fuzz_$target FAILED:"
        tail -30 "$corpus_root/$target.log"
        echo "TALLY Fuzz:$target 1 0 0" >>"$tallies"
    fi
done
rm -rf "$corpus_root"

echo
echo "== tally (area: held / tried, and the cases skipped on this machine)"
# A skipped case (no root, no PID namespace) counts neither as tried nor as held, and is named:
# a run that skipped anything never reads as "all held".
awk '{tried[$2] += $3; held[$2] += $4; skipped[$2] += $5; T += $3; H += $4; S += $5}
     END {for (a in tried) printf "  %-28s %4d / %-4d%s\n", a, held[a], tried[a], skipped[a] ? sprintf("  (%d skipped)", skipped[a]) : "";
          printf "  %-28s %4d / %-4d%s\n", "all", H, T, S ? sprintf("  (%d skipped: not all cases ran)", S) : "";
          exit (H == T ? 0 : 1)}' "$tallies"
