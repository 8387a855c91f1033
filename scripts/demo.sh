#!/usr/bin/env bash
# The demo: installs what is missing of what it runs (scripts/setup.sh --demo: no test tools, no
# Windows toolchain), builds only the local program and the local release service, prepares an installation of Nerio 4.0.0 (with a
# running stand-in Nerio.exe and tools/7z.exe linked to the system's 7-Zip), starts the local
# release service with Nerio 4.1.0 (its package, and the manifest and resource mirror that describe
# it), runs `nerio-updater update` in the installation and shows that the installation now holds
# the new release's files. The manifest describes the release, so the update fetches only the
# files that changed; `--package` publishes an unrelated api.json instead, and the update then
# takes the package route (download, 7-Zip extraction).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
route=difference
[ "${1:-}" = "--package" ] && route=package
scripts/setup.sh --demo
build="$root/${NERIO_BUILD_DIR:-build}"

demo=$(mktemp -d /tmp/nerio-demo.XXXXXX)
release="$demo/release"
install="$demo/Nerio 4.0"
cleanup() {
    [ -n "${service_pid:-}" ] && kill "$service_pid" 2>/dev/null || true
    [ -n "${nerio_pid:-}" ] && kill "$nerio_pid" 2>/dev/null || true
}
trap cleanup EXIT

# --- the local release service, on a port free now; the local build reads it from the port file --
service="$build/nerio-release-service"
port_file=$("$service" port-file)
mkdir -p "$release"
rm -f "$port_file"
"$service" serve --root "$release" --certs "$("$service" ca-dir)" --port-file "$port_file" >/dev/null &
service_pid=$!
for _ in $(seq 200); do [ -s "$port_file" ] && break; sleep 0.05; done
[ -s "$port_file" ] || { echo "the local release service did not start" >&2; exit 1; }
origin="https://127.0.0.1:$(cat "$port_file")"

# --- the new release (4.1.0), packed by 7-Zip ---------------------------------------------------
stage="$demo/stage"
mkdir -p "$stage/data" "$stage/resource"
printf 'Nerio 4.1.0 (stand-in executable)\n' >"$stage/Nerio.exe"
printf '{\r\n    "version": "4.1.0",\r\n    "channel": "stable"\r\n}' >"$stage/version.json"
printf '诺瑞奥 4.1.0 的新资源\n' >"$stage/resource/说明.txt"
(cd "$stage" && 7zz a -tzip -bso0 -bsp0 "$demo/NerioSuite_v4.1.0.zip" . >/dev/null)
mkdir -p "$release/releases/v4.1.0" "$release/resources" "$release/mirror"
mv "$demo/NerioSuite_v4.1.0.zip" "$release/releases/v4.1.0/"
sha=$(sha256sum "$release/releases/v4.1.0/NerioSuite_v4.1.0.zip" | cut -d' ' -f1)
cat >"$release/mirrorchyan.json" <<JSON
{"channels": {"stable": {"version_name": "v4.1.0", "version_number": 41, "channel": "stable",
  "os": "win", "arch": "x64", "update_type": "full", "sha256": "$sha",
  "release_note": "# Nerio 4.1.0 发布说明\n\n这是一次**重要更新**，带来了新的资源管理器和更快的启动速度。\n\n## 新功能\n\n- 全新的资源管理器，支持*批量*操作\n- 启动速度提升 40%\n- 修复了 \`version.json\` 偶尔写坏的问题\n\n## 性能对比\n\n| 项目 | 4.0.0 | 4.1.0 |\n|---|---:|---:|\n| 启动时间 | 2.5 秒 | 1.5 秒 |\n| 内存占用 | 180 MB | 150 MB |\n\n> 升级前请关闭 Nerio。\n\n详见 [更新日志](https://example.com/nerio/changelog)。"}}}
JSON
if [ "$route" = difference ]; then
    printf '{"sha256": "%s"}' "$sha" >"$release/resources/api.json"
else
    printf '{"sha256": "%s"}' "$(printf other | sha256sum | cut -d' ' -f1)" >"$release/resources/api.json"
fi
printf '{"Announcement": [{"title": "Nerio 4.1.0 已发布", "content": "欢迎更新"}], "Proxys": ["%s/proxy/fast/", ""]}' \
    "$origin" >"$release/resources/announcement.json"
# The manifest of a complete 4.1.0 installation (version.json is the user's, not listed) and every
# file of it on the resource mirror.
manifest="{"
for name in Nerio.exe resource/说明.txt; do
    mkdir -p "$release/mirror/$(dirname "$name")"
    cp "$stage/$name" "$release/mirror/$name"
    manifest+="\"$name\": \"$(sha256sum "$stage/$name" | cut -d' ' -f1)\", "
done
printf '%s}' "${manifest%, }" >"$release/resources/hash.json"

# --- the installation (4.0.0) ----------------------------------------------------------------------
mkdir -p "$install/data" "$install/tools"
printf '{\r\n    "version": "4.0.0",\r\n    "channel": "stable",\r\n    "Proxys": [\r\n        "%s/proxy/fast/",\r\n        ""\r\n    ],\r\n    "Announcement": []\r\n}' \
    "$origin" >"$install/version.json"
printf '{\r\n    "theme": "dark"\r\n}' >"$install/data/globals.json"
printf 'Nerio 4.0.0 (stand-in executable)\n' >"$install/Nerio.exe.old"
ln -s "$(command -v 7zz)" "$install/tools/7z.exe"
ln -s "$build/nerio-updater-local" "$install/nerio-updater"
# A running Nerio: a copy of sleep under that name, this installation's own (the updater closes
# only the Nerio.exe of its own folder).
cp "$(command -v sleep)" "$install/Nerio.exe"
"$install/Nerio.exe" 600 &
nerio_pid=$!
disown "$nerio_pid"

echo "== Installation before the update: $install"
(cd "$install" && ls -1)
echo
echo "== nerio-updater update"
(cd "$install" && ./nerio-updater update) || true
echo
# 7-Zip (the package route) runs on its own after the updater has ended: wait for it.
for _ in $(seq 100); do [ -f "$install/resource/说明.txt" ] && break; sleep 0.1; done
sleep 0.3
echo "== Installation after the update"
(cd "$install" && ls -1)
echo
echo "version.json:  $(tr -d '\r\n' <"$install/version.json")"
echo "Nerio.exe:     $(cat "$install/Nerio.exe")"
echo "resource/说明.txt: $(cat "$install/resource/说明.txt")"
if kill -0 "$nerio_pid" 2>/dev/null; then echo "the stand-in Nerio.exe is still running"; else echo "the running Nerio.exe was closed before its files were replaced"; fi
rm -rf "$demo"
