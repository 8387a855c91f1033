#!/usr/bin/env bash
# The update by difference against the package route, in one run, on an installation of 2,000
# files (200 MiB: a few large, many small, a few folders deep) whose next release changes 3 files
# (2 MiB, one of them new); every body capped by the local release service at 2 MiB/s per
# connection (the package through one accelerator prefix, the per-file mirror alike):
#   a. no binding (api.json's digest is another package's): the package route, timed from the
#      start to the extraction's launch;
#   b. bound: the difference, timed to "✅ 增量更新完成", with the bytes the service sent
#      (target: <= the changed files + the three JSON documents + the package's directory (the
#      requests for its tail, counted in the service's log) + 64 KiB) and its time (target: <= 1/20
#      of a); the directory's time is read from a second run on a pseudo-terminal, where the
#      program shows its steps ("正在读取更新包目录..." until "正在比对安装目录...", hash.json's
#      fetch included);
#   c. bound, but every local file differs: the budget must send it to the package route, timed to
#      the extraction's launch (target: <= 1.6x a).
# Then, without rate caps (quiet loopback), the installation with 2,000 more files of 1-4 KiB and a
# release (v4.1.0 anew) that changes all of them and nothing else:
#   d. the package route (no binding) to the extraction's launch, and the bound update to
#      "✅ 增量更新完成" or, should the budget (bytes and a cost per file) send it to the package,
#      to the extraction's launch (target: <= 2x the package route), with the route it took;
#   e. bound, the per-file mirror silent (it never answers): the time to the package route's start
#      (target: <= DIFFERENCE_MIRROR_SILENCE + 5 s; its silence is counted from the plan).
# Each run starts from a fresh copy of the installation. A figure counts only for a run that was
# right: the package passed its check, or every file of hash.json holds its new digest and
# version.json names the new version; after a package route the extraction is awaited and the tree
# checked too. A wrong result fails the benchmark at once; a missed time is listed at the end and
# the run exits 1.
# Usage: bench/run_delta.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --demo >/dev/null
command -v curl >/dev/null || apt-get install -y -q curl >/dev/null
# shellcheck source=bench/package_bench.sh
source bench/package_bench.sh delta
# A detached 7-Zip may still write into the work folder: its end is awaited before the removal.
trap 'kill "${service_pid:-}" 2>/dev/null || true; [ -z "${extracting:-}" ] || (wait_extraction "$extracting") || true; rm -rf "$work"' EXIT

files=2000
total=$((200 * 1048576))
rate=2097152
mib() { awk -v b="$1" 'BEGIN {printf "%.2f MiB", b / 1048576}'; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# --- the scenario ----------------------------------------------------------------------------------
# The plan of the installation, "size name" per line: a few large files, then many small ones in
# folders two to five deep, sized by a skewed random draw so that the total is exactly $total.
plan="$work/plan"
awk -v files="$files" -v total="$total" 'BEGIN {
    srand(24)
    n = split("Nerio.exe:1 bin/core.dll:32 bin/render.dll:24 bin/media/codec.dll:20 bin/media/av.dll:16 " \
              "resource/pack/base.pak:16 resource/pack/ui.pak:12 lib/runtime/lib.zip:8", big, " ")
    for (i = 1; i <= n; i++) {
        split(big[i], part, ":")
        size = part[2] * 1048576
        print size, part[1]
        left += size
    }
    small = files - n
    # At least 64 bytes each: random contents of two runs never coincide.
    left = total - left - 64 * small
    split("png json lua dat txt ogg", ext, " ")
    for (i = 1; i <= small; i++) { w[i] = rand() ^ 3; sum += w[i] }
    for (i = 1; i <= small; i++) {
        size = (i < small) ? int(left * w[i] / sum) : left - given
        given += size
        size += 64
        dir = "resource/s" (i % 6)
        for (d = 1; d < 1 + i % 4; d++) dir = dir "/d" ((i * 7 + d) % 5)
        printf "%d %s/f%04d.%s\n", size, dir, i, ext[1 + i % 6]
    }
}' >"$plan"

# Writes the plan's files of random content under $1.
fill() {
    (cd "$1" && cut -d' ' -f2- "$plan" | xargs -d '\n' dirname | sort -u | xargs -d '\n' mkdir -p &&
        while read -r size name; do head -c "$size" /dev/urandom >"$name"; done <"$plan")
}
# The parts of an installation that are not the release's files: the tool, the settings.
add_local_parts() {
    mkdir -p "$1/tools" "$1/data"
    ln -sfn "$(command -v 7zz)" "$1/tools/7z.exe"
    ln -sfn "$(realpath "$build/nerio-updater-local")" "$1/nerio-updater"
    printf '{"version": "4.0.0", "Proxys": ["%s/proxy/a/"]}' "$origin" >"$1/version.json"
    printf '{}' >"$1/data/globals.json"
}

echo "== preparing: $files files, $(mib "$total"), release v4.1.0 changes 3 of them"
rm -rf "$work/install"
mkdir -p "$work/v400" "$work/install"
fill "$work/v400"
read -r count bytes < <(find "$work/v400" -type f -printf '%s\n' | awk '{n++; s += $1} END {print n, s}')
{ [ "$count" -eq "$files" ] && [ "$bytes" -eq "$total" ]; } || fail "the installation holds $count files, $bytes bytes"
cp -al "$work/v400/." "$work/install/"
add_local_parts "$work/install"

# v4.1.0: the same tree (hard links), with Nerio.exe and one small file replaced (new files, so
# that v4.0.0's stay as they were) and one file added: 2 MiB together.
mirror="$work/release/mirror"
mkdir -p "$mirror"
cp -al "$work/v400/." "$mirror/"
changed_small=$(sed -n 1000p "$plan" | cut -d' ' -f2-)
changed=("Nerio.exe:1048576" "$changed_small:524288" "resource/patch/v410.dat:524288")
changed_bytes=0
for entry in "${changed[@]}"; do
    name=${entry%:*} size=${entry##*:}
    mkdir -p "$(dirname "$mirror/$name")"
    rm -f "$mirror/$name"
    head -c "$size" /dev/urandom >"$mirror/$name"
    changed_bytes=$((changed_bytes + size))
done
# Publishes the mirror's tree as v4.1.0: its digests ($work/sums, hash.json), its package, the
# release record; sets $sha and $package_size.
publish() {
    (cd "$mirror" && find . -type f -printf '%P\n' | sort | xargs -d '\n' sha256sum) >"$work/sums"
    awk 'BEGIN {printf "{"} {printf "%s\"%s\": \"%s\"", (NR > 1 ? ", " : ""), $2, $1} END {printf "}"}' "$work/sums" \
        >"$work/release/resources/hash.json"
    rm -f "$package"
    (cd "$mirror" && 7zz a -tzip -mx0 -bso0 -bsp0 "$package" . >/dev/null)
    sha=$(sha256sum "$package" | cut -d' ' -f1)
    package_size=$(stat -c %s "$package")
    printf '{"channels": {"stable": {"version_name": "v4.1.0", "sha256": "%s", "filesize": %d, "release_note": "bench"}}}' \
        "$sha" "$package_size" >"$work/release/mirrorchyan.json"
}
publish
[ "$(wc -l <"$work/sums")" -eq $((files + 1)) ] || fail "v4.1.0 has $(wc -l <"$work/sums") files"
printf '{}' >"$work/release/resources/announcement.json"
# Another package's digest: the resource folder does not describe v4.1.0.
unbound=$(printf 'NerioSuite_v4.0.0.zip' | sha256sum | cut -d' ' -f1)
bind() { printf '{"sha256": "%s"}' "$1" >"$work/release/resources/api.json"; }
bind "$unbound"
control POST faults "[{\"path_prefix\": \"/proxy/\", \"rate_bytes_per_sec\": $rate},
                      {\"path_prefix\": \"/Nerio/\", \"rate_bytes_per_sec\": $rate}]" >/dev/null
# The three documents of the difference: the update service's reply, api.json (bound) and hash.json.
reply_bytes=$(curl -s --cacert "$certs/ca.pem" "$origin/api/resources/NerioSuite/latest?channel=stable" | wc -c)
json_bytes=$((reply_bytes + ${#sha} + 14 + $(stat -c %s "$work/release/resources/hash.json")))
echo "package: $(mib "$package_size"); changed files: $(mib "$changed_bytes"); hash.json: $(mib "$(stat -c %s "$work/release/resources/hash.json")")"

# --- the runs --------------------------------------------------------------------------------------
sent() { control GET bytes | sed 's/[^0-9]//g'; }
requests() { control GET requests | grep -o '"[^"]*"' | tr -d '"' || true; }
# The requests of the last run, and how many of them went to the per-file mirror (HEAD and GET).
requests_of_run() { requests | tail -n +$((seen + 1)); }
mirror_requests() { requests_of_run | grep -c '^/Nerio/' || true; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}'; }
# Runs the update in $1, from a fresh byte count: sets $elapsed (seconds from the start to the
# first line holding $2, empty when none did), $to_plan, $to_staged, $to_package and $to_launch
# (the same to the difference's plan and its files' arrival, the package route's first line and
# the extraction's launch), $out (the whole output) and $bytes (body bytes sent); its requests
# follow $seen's first.
timed_update() {
    local dir=$1 marker=$2 started line
    # The installation's fresh copy is written out first: the difference flushes its file system
    # (syncfs) before its journal, and the copy's writes are not the update's.
    sync
    control DELETE bytes >/dev/null
    seen=$(requests | wc -l)
    elapsed="" to_plan="" to_staged="" to_package="" to_launch="" out=""
    started=$EPOCHREALTIME
    while IFS= read -r line; do
        out+="$line"$'\n'
        [[ -z "$to_package" && "$line" == *"📥 开始下载更新包"* ]] && to_package=$(since "$started")
        [[ -z "$to_plan" && "$line" == *"📦 增量更新"* ]] && to_plan=$(since "$started")
        [[ -z "$to_staged" && "$line" == *"✅ 文件下载完成"* ]] && to_staged=$(since "$started")
        [[ -z "$to_launch" && "$line" == *"✅ 已启动解压程序"* ]] && to_launch=$(since "$started")
        [[ -z "$elapsed" && "$line" == *"$marker"* ]] && elapsed=$(since "$started")
    done < <(cd "$dir" && ./nerio-updater update </dev/null 2>&1)
    bytes=$(sent)
}
# The run's own lines about the difference, as a user reads them (the console wraps at 80
# columns, so each one's next line goes along).
quote_difference() { grep -A1 -F '增量' <<<"$out" | grep -vx -- '--' | sed 's/^/  | /' || true; }
show_failure() { echo "--- output of the run:" >&2; tail -30 <<<"$out" >&2; fail "$1"; }
has() { grep -qF -- "$1" <<<"$out"; }
# The detached 7-Zip of a package route ends with its verdict in temp/extract.log: waits for it
# (none to wait for when the launch never came).
extracting=""
wait_extraction() {
    local log="$1/temp/extract.log"
    [ -f "$log" ] || return 0
    for _ in $(seq 6000); do
        grep -qE 'Everything is Ok|ERROR|Errors:' "$log" 2>/dev/null && break
        sleep 0.05
    done
    grep -q 'Everything is Ok' "$log" 2>/dev/null || { tail -20 "$log" >&2 2>/dev/null; fail "the extraction in $1 did not end well"; }
}
# Every file of hash.json holds its v4.1.0 digest in $1.
tree_is_new() { (cd "$1" && sha256sum --quiet --strict -c "$work/sums" >/dev/null 2>&1); }
# What reading the package's directory costs by design: "BYTES REQUESTS". The last 256 KiB (one
# request), and when the directory starts before them, the rest of it (a second one). Its start is
# in the end record's last fields (7-Zip writes no comment; no zip64 at these sizes).
directory_cost() {
    local tail=$((package_size < 262144 ? package_size : 262144)) start
    start=$(tail -c 6 "$package" | od -An -tu4 -N4 | tr -d ' ')
    if [ "$start" -lt $((package_size - tail)) ]; then echo "$((package_size - start)) 2"; else echo "$tail 1"; fi
}
# The run's requests for the package at its own address (the code host's path, no prefix).
own_address_requests() { requests_of_run | grep -c '^/[^/]*/NerioSuite/releases/download/' || true; }

echo
echo "== a. the package route (no binding)"
cp -a "$work/install" "$work/run-a"
timed_update "$work/run-a" "✅ 已启动解压程序"
extracting="$work/run-a"
{ has "✅ 哈希校验通过" && [ -n "$elapsed" ]; } || show_failure "a: the package route did not reach the extraction"
delta_requests=$(requests_of_run | grep -cE '^/Nerio/|hash\.json' || true)
[ "$delta_requests" -eq 0 ] || show_failure "a: $delta_requests requests for hash.json or the mirror without a binding"
time_a=$elapsed bytes_a=$bytes package_a=$to_package
echo "time to the extraction's launch: $time_a s; sent $(mib "$bytes_a")"
wait_extraction "$work/run-a"
extracting=""
tree_is_new "$work/run-a" || fail "a: the extracted tree does not match hash.json"
rm -rf "$work/run-a"

echo
echo "== b. the difference (bound)"
bind "$sha"
cp -a "$work/install" "$work/run-b"
extracting="$work/run-b"   # should it take the package route after all
timed_update "$work/run-b" "✅ 增量更新完成"
[ -n "$elapsed" ] || show_failure "b: no \"✅ 增量更新完成\""
has "📥 开始下载更新包" && show_failure "b: the package was downloaded too"
time_b=$elapsed bytes_b=$bytes
echo "time to \"✅ 增量更新完成\": $time_b s; sent $(mib "$bytes_b"); requests to the mirror: $(mirror_requests)"
quote_difference
# The package's directory, straight from its own address: never a prefix, never the package.
read -r directory_bytes directory_requests < <(directory_cost)
[ "$(own_address_requests)" -eq "$directory_requests" ] ||
    show_failure "b: $(own_address_requests) requests for the package's directory, $directory_requests expected"
[ "$(requests_of_run | grep -c '^/proxy/' || true)" -eq 0 ] || show_failure "b: requests through the prefix"
tree_is_new "$work/run-b" || {
    (cd "$work/run-b" && sha256sum -c "$work/sums" 2>&1 | grep -v ': OK$' | head -10) >&2
    fail "b: files of hash.json without their v4.1.0 digest"
}
version_b=$(grep -o '"version": *"[^"]*"' "$work/run-b/version.json" | head -1 | sed 's/.*"\([^"]*\)"$/\1/')
[[ "$version_b" == "v4.1.0" || "$version_b" == "4.1.0" ]] || fail "b: version.json says \"$version_b\""
grep -qF "$origin/proxy/a/" "$work/run-b/version.json" || fail "b: version.json lost its prefix list"
# Nothing staged stays behind, nor a record that a later start would take for an unfinished apply,
# nor the update's lock.
left=$(find "$work/run-b/temp" -type f 2>/dev/null | sed "s|$work/run-b/||")
[ -z "$left" ] || fail "b: left in temp/ after the update: $left"
extracting=""
rm -rf "$work/run-b"

# The directory's time: the same update on a pseudo-terminal, where the program shows its steps;
# the first moment each one is drawn, in seconds from the start.
cp -a "$work/install" "$work/run-b"
extracting="$work/run-b"
read -r t_directory t_compare t_done < <(
    cd "$work/run-b" && script -qfec "./nerio-updater update" /dev/null </dev/null |
        perl -MTime::HiRes=time -e 'my ($s, $seen, %t) = (time, "");
            while (sysread(STDIN, my $piece, 65536)) {
                $seen .= $piece;
                for my $k (@ARGV) { $t{$k} //= time - $s if index($seen, $k) >= 0 }
                $seen = substr($seen, -256) if length($seen) > 256;
            }
            print join(" ", map { defined $t{$_} ? sprintf("%.3f", $t{$_}) : "-" } @ARGV), "\n"' \
            "正在读取更新包目录" "正在比对安装目录" "增量更新完成")
{ [ "$t_done" != "-" ] && tree_is_new "$work/run-b"; } || fail "b on a terminal: the difference did not end right"
time_directory=$(awk -v a="$t_directory" -v b="$t_compare" 'BEGIN {if (a == "-" || b == "-") print "-"; else printf "%.3f", b - a}')
echo "the package's directory: $directory_bytes B in $directory_requests request(s); $time_directory s with hash.json (on a terminal)"
extracting=""
rm -rf "$work/run-b"

echo
echo "== c. every file differs (bound): the budget, then the package route"
mkdir -p "$work/run-c"
fill "$work/run-c"
add_local_parts "$work/run-c"
same=$( (cd "$work/run-c" && sha256sum -c "$work/sums" 2>/dev/null) | grep -c ': OK$' || true)
[ "$same" -eq 0 ] || fail "c: $same files of the installation already hold their v4.1.0 content"
timed_update "$work/run-c" "✅ 已启动解压程序"
extracting="$work/run-c"
{ has "✅ 哈希校验通过" && [ -n "$elapsed" ]; } || show_failure "c: the package route did not reach the extraction"
has "✅ 增量更新完成" && show_failure "c: the difference claims to have finished"
has "📥 开始下载更新包" || show_failure "c: no fallback to the package"
time_c=$elapsed bytes_c=$bytes package_c=$to_package
echo "time to the extraction's launch: $time_c s; sent $(mib "$bytes_c"); requests to the mirror: $(mirror_requests)"
quote_difference
wait_extraction "$work/run-c"
extracting=""
tree_is_new "$work/run-c" || fail "c: the extracted tree does not match hash.json"
rm -rf "$work/run-c"

# Half of a-c's package (c's byte target), before d's release replaces it.
half=$((package_size / 2))

echo
echo "== preparing d and e: without rate caps, a release that changes 2,000 files of 1-4 KiB"
control DELETE faults >/dev/null
# Writes 2,000 files of 1-4 KiB of random content under $1/resource/ui.
fill_small() {
    local i
    mkdir -p "$1/resource/ui"
    for i in $(seq -w 2000); do head -c $((1024 + RANDOM % 3073)) /dev/urandom >"$1/resource/ui/u$i.dat"; done
}
cp -al "$work/install" "$work/install-d"
fill_small "$work/install-d"
rm -rf "$mirror"
cp -al "$work/v400" "$mirror"
fill_small "$mirror"
publish
[ "$(wc -l <"$work/sums")" -eq $((files + 2000)) ] || fail "d's release has $(wc -l <"$work/sums") files"
small_bytes=$(find "$mirror/resource/ui" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
echo "package: $(mib "$package_size") (the budget: half); changed files: 2000, $(mib "$small_bytes"), weighed with 16 KiB each: $(mib $((small_bytes + 2000 * 16384)))"

echo
echo "== d. 2,000 small files changed: the package route (no binding), then the update (bound)"
bind "$unbound"
cp -a "$work/install-d" "$work/run-d"
timed_update "$work/run-d" "✅ 已启动解压程序"
extracting="$work/run-d"
{ has "✅ 哈希校验通过" && [ -n "$elapsed" ]; } || show_failure "d: the package route did not reach the extraction"
time_d_package=$elapsed
echo "package route, to the extraction's launch: $time_d_package s"
wait_extraction "$work/run-d"
extracting=""
tree_is_new "$work/run-d" || fail "d: the extracted tree does not match hash.json"
rm -rf "$work/run-d"

bind "$sha"
cp -a "$work/install-d" "$work/run-d"
extracting="$work/run-d"
# Whichever comes: the difference's end, or the package route's launch of the extraction.
timed_update "$work/run-d" "✅ 增量更新完成"
if [ -n "$elapsed" ]; then
    route_d="difference"
    has "📥 开始下载更新包" && show_failure "d: the package was downloaded too"
    grep -qE '"version": *"v?4\.1\.0"' "$work/run-d/version.json" || fail "d: version.json does not name v4.1.0"
else
    route_d="package"
    { has "✅ 哈希校验通过" && [ -n "$to_launch" ]; } || show_failure "d: neither route reached its end"
    elapsed=$to_launch
fi
time_d=$elapsed
read -r directory_d directory_requests_d < <(directory_cost)
echo "route: $route_d; to the plan: ${to_plan:--} s; to the files' arrival: ${to_staged:--} s; to its end: $time_d s; requests to the mirror: $(mirror_requests)"
echo "the package's directory: $directory_d B by design in $directory_requests_d request(s); requests seen: $(own_address_requests)"
quote_difference
[ "$route_d" = difference ] || wait_extraction "$work/run-d"
extracting=""
tree_is_new "$work/run-d" || fail "d: files of hash.json without their new digest"
rm -rf "$work/run-d"

echo
echo "== e. the per-file mirror silent (bound): the bound, then the package route"
silence=$(sed -n 's/.*DIFFERENCE_MIRROR_SILENCE{\([0-9]*\)}.*/\1/p' src/const/constants.h)
[ -n "$silence" ] || fail "no DIFFERENCE_MIRROR_SILENCE in src/const/constants.h"
control POST faults '[{"path_prefix": "/Nerio/", "hang": true}]' >/dev/null
cp -a "$work/install-d" "$work/run-e"
timed_update "$work/run-e" "✅ 已启动解压程序"
extracting="$work/run-e"
{ has "✅ 哈希校验通过" && [ -n "$elapsed" ] && [ -n "$to_package" ]; } ||
    show_failure "e: the package route did not reach the extraction"
has "资源镜像 $silence 秒内没有传来数据" || show_failure "e: no line about the silent mirror"
has "✅ 增量更新完成" && show_failure "e: the difference claims to have finished"
time_e=$to_package plan_e=$to_plan
echo "to the plan: ${plan_e:--} s; to \"📥 开始下载更新包\": $time_e s; to the extraction's launch: $elapsed s"
quote_difference
wait_extraction "$work/run-e"
extracting=""
tree_is_new "$work/run-e" || fail "e: the extracted tree does not match hash.json"
rm -rf "$work/run-e"
control DELETE faults >/dev/null

# --- the figures -----------------------------------------------------------------------------------
limit_b=$((changed_bytes + json_bytes + directory_bytes + 65536))
# What c fetched besides what a did (the package and the reply): the directory, hash.json, the mirror's share.
extra_c=$((bytes_c - bytes_a))
echo
echo "b's byte target: the changed files ($changed_bytes) + the reply, api.json and hash.json ($json_bytes) + the package's directory ($directory_bytes) + 65536"
echo
printf '%-44s %14s %14s  %s\n' "figure" "measured" "target" "verdict"
row() { printf '%-44s %14s %14s  %s\n' "$@"; }
verdict() { if awk -v m="$1" -v t="$2" 'BEGIN {exit !(m <= t)}'; then echo ok; else echo "$3"; fi; }
times() { awk -v a="$1" -v f="$2" 'BEGIN {printf "%.2f", a * f}'; }
row "a. package route, to the launch" "$time_a s" "-" "(reference)"
row "b. difference, to the end" "$time_b s" "$(times "$time_a" 0.05) s" "$(verdict "$time_b" "$(times "$time_a" 0.05)" "MISSED (time)")"
row "b. bytes sent" "$bytes_b B" "$limit_b B" "$(verdict "$bytes_b" "$limit_b" "FAILED")"
row "b. the package's directory, bytes" "$directory_bytes B" "262144 B" "$(verdict "$directory_bytes" 262144 "over (a second request)")"
row "b. the directory and hash.json, time" "$time_directory s" "-" "(on a terminal)"
row "c. all differ, to the package's download" "$package_c s" "-" "(a: $package_a s)"
row "c. all differ, to the launch" "$time_c s" "$(times "$time_a" 1.6) s" "$(verdict "$time_c" "$(times "$time_a" 1.6)" "MISSED (time)")"
row "c. bytes sent beyond a's" "$(mib "$extra_c")" "$(mib "$half")" "$(verdict "$extra_c" "$half" "FAILED")"
row "d. package route, to the launch" "$time_d_package s" "-" "(reference)"
row "d. update ($route_d), to its end" "$time_d s" "$(times "$time_d_package" 2) s" \
    "$(verdict "$time_d" "$(times "$time_d_package" 2)" "MISSED (time)")"
row "e. silent mirror, to the package route" "$time_e s" "$((silence + 5)) s" "$(verdict "$time_e" $((silence + 5)) "MISSED (time)")"
awk -v b="$time_b" -v a="$time_a" -v c="$time_c" -v d="$time_d" -v p="$time_d_package" \
    'BEGIN {printf "b takes %.3f of a (target <= 0.050); c takes %.2fx a (target <= 1.60x); d takes %.2fx its package route (target <= 2x)\n", b / a, c / a, d / p}'
[ "$bytes_b" -le "$limit_b" ] || fail "b: $bytes_b bytes sent, more than $limit_b"
[ "$extra_c" -le "$half" ] || fail "c: $extra_c bytes beyond the package route, more than half the package ($half)"
echo "all results right"
check_target "b. difference to the end (s)" "$time_b" "<=" "$(times "$time_a" 0.05)"
check_target "c. all differ, to the launch (s)" "$time_c" "<=" "$(times "$time_a" 1.6)"
check_target "d. update to its end (s)" "$time_d" "<=" "$(times "$time_d_package" 2)"
check_target "e. silent mirror to the package route (s)" "$time_e" "<=" $((silence + 5))
report_targets
