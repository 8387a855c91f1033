#!/usr/bin/env bash
# The terminal UI's responsiveness against the local release service, measured on a
# pseudo-terminal of 100x32 by bench/tui_latency.cpp (to the millisecond: a tmux capture takes
# about 20 ms, too coarse for these figures), and the cost of one frame without a terminal (with
# the CPU of a page key in an integrity result of 6,000 failing files; goal <= 20 ms):
#   - start-up to the first frame (the home screen's welcome line);           goal <= 100 ms
#   - key to screen ("l" hides or shows the log panel), 20 presses;           goal <= 20 ms
#   - a bare Esc (the integrity screen back to home), 10 presses;             goal <= 60 ms
#   - CPU used while idle, over 5 s;                                          goal <= 1 %
#   - key to screen while the update's pre-check digests a 1 GiB package;    goal <= 50 ms
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
build=$(realpath "${NERIO_BUILD_DIR:-build}")
work=$(mktemp -d /tmp/nerio-bench-tui.XXXXXX)
trap 'kill "${service_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/release/releases/v4.1.0" "$work/release/resources" "$work/install/temp"
head -c 1024 /dev/urandom >"$work/release/releases/v4.1.0/NerioSuite_v4.1.0.zip"
printf '{"channels": {"stable": {"version_name": "v4.1.0", "sha256": "%s", "release_note": "# 4.1.0\\n\\n- a"}}}' \
    "$(sha256sum "$work/release/releases/v4.1.0/NerioSuite_v4.1.0.zip" | cut -d' ' -f1)" >"$work/release/mirrorchyan.json"
ln -s "$build/nerio-updater-local" "$work/install/nerio-updater"
# The build's own service, on a port free now: the local build reads it from the port file.
port_file=$("$build/nerio-release-service" port-file)
rm -f "$port_file"
"$build/nerio-release-service" serve --root "$work/release" --certs "$("$build/nerio-release-service" ca-dir)" \
    --port-file "$port_file" >/dev/null &
service_pid=$!
for _ in $(seq 200); do [ -s "$port_file" ] && break; sleep 0.05; done
[ -s "$port_file" ] || { echo "the local release service did not start" >&2; exit 1; }
port=$(cat "$port_file")
printf '{"version": "4.0.0", "Proxys": ["https://127.0.0.1:%s/proxy/p/"]}' "$port" >"$work/install/version.json"

echo "== one frame without a terminal (home with notes and 2000 log lines)"
"$build/bench/tui_frame_bench" | tee "$work/frame.out"

echo
echo "== start-up, keys, Esc and idle CPU (5 runs)"
for i in 1 2 3 4 5; do
    echo "-- run $i"
    "$build/bench/tui_latency" "$work/install/nerio-updater" "$work/install" | tee -a "$work/runs.out"
done

echo
echo "== keys while a 1 GiB package is digested"
head -c $((1024 * 1024 * 1024)) /dev/zero >"$work/install/temp/NerioUpdate.zip"
cat "$work/install/temp/NerioUpdate.zip" >/dev/null
"$build/bench/tui_latency" "$work/install/nerio-updater" "$work/install" --busy | tee "$work/busy.out"

# The goals, each judged on the median of the runs' figures (a line missing counts as a miss).
median_of() {  # file, extended regex whose first number after it is the figure
    grep -E "$2" "$1" | sed -E "s/.*$2[^0-9]*([0-9.]+).*/\1/" | sort -g |
        awk '{v[NR] = $1} END {print NR ? v[int((NR + 1) / 2)] : 1e9}'
}
echo
echo "== goals"
# shellcheck source=bench/targets.sh
source bench/targets.sh
for goal in "first frame (ms)|runs.out|first frame:|100" "key to screen (ms)|runs.out|key to screen: median|20" \
    "bare Esc (ms)|runs.out|bare Esc: median|60" "idle CPU (%)|runs.out|idle CPU over 5 s:|1" \
    "key to screen while digesting (ms)|busy.out|key to screen while the package is digested: median|50" \
    "page key in a 6,000-line result (us)|frame.out|page key and frame: CPU median|20000"; do
    IFS='|' read -r name file pattern target <<<"$goal"
    figure=$(median_of "$work/$file" "$pattern")
    echo "$name: $figure (goal <= $target)"
    check_target "$name" "$figure" "<=" "$target"
done
report_targets
