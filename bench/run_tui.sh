#!/usr/bin/env bash
# The terminal UI's responsiveness, measured in tmux against the local release service:
#   - start-up to first frame (the home screen's welcome line on the screen);
#   - key-to-screen latency ("l" hides or shows the log panel), median of 20 presses;
#   - CPU used while idle;
#   - key latency while the update flow digests a 1 GiB package (the UI must keep answering).
# Polling tmux costs a few milliseconds itself: the figures are upper bounds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
build=$(realpath "${NERIO_BUILD_DIR:-build}")
port=$(sed -n 's/^NERIO_LOCAL_PORT:STRING=//p' "$build/CMakeCache.txt")
work=$(mktemp -d /tmp/nerio-bench-tui.XXXXXX)
sock="nerio-bench-$$"
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; kill "${service_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/release/releases/v4.1.0" "$work/release/resources" "$work/install/temp"
head -c 1024 /dev/urandom >"$work/release/releases/v4.1.0/NerioSuite_v4.1.0.zip"
printf '{"channels": {"stable": {"version_name": "v4.1.0", "sha256": "%s", "release_note": "# 4.1.0\\n\\n- a"}}}' \
    "$(sha256sum "$work/release/releases/v4.1.0/NerioSuite_v4.1.0.zip" | cut -d' ' -f1)" >"$work/release/mirrorchyan.json"
printf '{"version": "4.0.0", "Proxys": ["https://127.0.0.1:%s/proxy/p/"]}' "$port" >"$work/install/version.json"
ln -s "$build/nerio-updater-local" "$work/install/nerio-updater"
"$build/nerio-release-service" serve --root "$work/release" --certs "$("$build/nerio-release-service" ca-dir)" --port "$port" \
    --port-file "$work/port" >/dev/null &
service_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
screen() { tmux -L "$sock" capture-pane -p -t bench 2>/dev/null; }
wait_text() {  # wait_text TEXT [present|absent] -> elapsed ms
    local start; start=$(now_ms)
    while true; do
        if [ "${2:-present}" = present ]; then screen | grep -qF "$1" && break; else screen | grep -qF "$1" || break; fi
        [ $(( $(now_ms) - start )) -gt 10000 ] && { echo "timeout"; return; }
    done
    echo $(( $(now_ms) - start ))
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "== start-up to first frame (5 runs)"
runs=()
for i in 1 2 3 4 5; do
    tmux -L "$sock" -f /dev/null new-session -d -s bench -x 100 -y 32 -e LANG=C.UTF-8 -e TERM=xterm-256color \
        "cd '$work/install' && ./nerio-updater; sleep 30"
    runs+=("$(wait_text "欢迎使用")")
    tmux -L "$sock" kill-server
    sleep 0.2
done
echo "first frame: median $(printf '%s\n' "${runs[@]}" | median) ms (runs: ${runs[*]}; goal < 250 ms)"

echo
echo "== key to screen (\"l\" toggles the log panel, 20 presses)"
# The shell writes its own id, then becomes the updater: the id of exactly the process measured.
tmux -L "$sock" -f /dev/null new-session -d -s bench -x 100 -y 32 -e LANG=C.UTF-8 -e TERM=xterm-256color \
    "cd '$work/install' && echo \$\$ >'$work/updater.pid' && exec ./nerio-updater"
wait_text "获取成功" >/dev/null
lat=()
for i in $(seq 10); do
    tmux -L "$sock" send-keys -t bench l; lat+=("$(wait_text "获取成功" absent)")
    tmux -L "$sock" send-keys -t bench l; lat+=("$(wait_text "获取成功" present)")
done
echo "key latency: median $(printf '%s\n' "${lat[@]}" | median) ms, worst $(printf '%s\n' "${lat[@]}" | sort -n | tail -1) ms (goal < 50 ms)"

pid=$(cat "$work/updater.pid")
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
t0=$(ticks "$pid"); sleep 5; t1=$(ticks "$pid")
hz=$(getconf CLK_TCK)
echo "idle CPU over 5 s: $(awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN {printf "%.1f", d / hz / 5 * 100}') %"
tmux -L "$sock" kill-server

echo
echo "== key latency while a 1 GiB package is digested"
head -c $((1024 * 1024 * 1024)) /dev/zero >"$work/install/temp/NerioUpdate.zip"
cat "$work/install/temp/NerioUpdate.zip" >/dev/null
tmux -L "$sock" -f /dev/null new-session -d -s bench -x 100 -y 32 -e LANG=C.UTF-8 -e TERM=xterm-256color \
    "cd '$work/install' && ./nerio-updater; sleep 30"
wait_text "立即更新" >/dev/null
wait_text "获取成功" >/dev/null
tmux -L "$sock" send-keys -t bench Enter   # the update: its pre-check digests the package
sleep 0.05
busy=()
for i in 1 2 3; do
    tmux -L "$sock" send-keys -t bench l; busy+=("$(wait_text "获取成功" absent)")
    tmux -L "$sock" send-keys -t bench l; busy+=("$(wait_text "获取成功" present)")
done
echo "key latency during the digest: ${busy[*]} ms"
screen | grep -F "正在校验" >/dev/null && echo "(the digest was still running at the end)" || true
