#!/usr/bin/env bash
# The mutation table of the update's guards: each row removes or weakens one guard with a one-line
# change, in a scratch copy of this clone (never in the clone itself), rebuilds only the test
# targets the row names, runs the tests it names and prints "caught" (a test failed) or "survived"
# (every test passed: the guard holds no promise a test can see). Not part of the test command.
#
# Usage: scripts/mutations.sh [row-number...]   (default: every row)
# NERIO_MUTATION_DIR: the scratch folder (default /tmp/nerio-mutations-<hash of this clone>); it
# keeps its build between runs, so only the first run builds everything. NERIO_MUTATION_JOBS: the
# build's parallel jobs (default 1: the machine is shared).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
scratch=${NERIO_MUTATION_DIR:-/tmp/nerio-mutations-$(printf '%s' "$here" | sha1sum | cut -c1-10)}
copy=$scratch/src
build=$scratch/build
jobs=${NERIO_MUTATION_JOBS:-1}

# file | the exact line (unique in the file) | what it becomes | targets | ctest -R | the guard
rows=$(cat <<'EOF'
src/util/update/package_directory.cpp|    if (parsed.needs_from) {|    if (parsed.needs_from.value_or(0) != 0) {|test_update|PackageDirectory|a directory at byte 0 is read, not taken for empty
src/util/update/difference_plan.cpp|        out.problem = "更新包目录中没有文件清单中的任何文件";||test_update test_difference_update nerio-updater-local|DifferencePlan|DifferenceUpdate.EachFallback|a directory naming none of hash.json's files is refused
src/util/update/difference_plan.cpp|        if (listed_changed != !as_in_package(f, *file.entry)) {|        if (false) {|test_update test_difference_update nerio-updater-local|DifferencePlan|DifferenceUpdate.EachFallback|the package's directory and hash.json agree on what changed (the binding)
src/util/update/difference_plan.cpp|        if (!as_in_package(facts.unlisted.at(i), *names.unlisted[i])) {|        if (false) {|test_update|DifferencePlan|a package file hash.json does not name must be unchanged
src/util/update/difference_plan.cpp|        if (found != in_package.end() && entry_target[found->second] != *target) {|        if (false) {|test_update|DifferencePlan|package and manifest spell a name alike
src/util/update/difference_plan.cpp|            return refuse(e.name + ": 清单中有两个名称只有大小写不同");||test_update|DifferencePlan|two manifest names differing in case are refused
src/util/update/difference_fetch.cpp|        } else if (facts.size != files[i].entry->size \|\| facts.crc != files[i].entry->crc32) {|        } else if (false) {|test_difference_update nerio-updater-local|DifferenceUpdate.EachFallback|staged file's size and CRC-32 are the package's
src/util/update/difference_fetch.cpp|        if (std::find(asked.begin(), asked.end(), files[i].digest) != asked.end()) continue;||test_difference_update nerio-updater-local|DifferenceUpdate.OneContent|one staged file per content
src/util/update/difference_fetch.cpp|            if (looks.front().first <= now - DIFFERENCE_MIRROR_SILENCE && span < least) {|            if (looks.front().first <= now - DIFFERENCE_MIRROR_SILENCE && span == 0) {|test_difference_update nerio-updater-local|DifferenceUpdate.EachFallback|a trickling mirror ends the difference by its progress
src/util/update/difference_update.cpp|    if (!update_lock_held()) return fell_back("未取得更新锁，不使用增量更新");||test_difference_update nerio-updater-local|DifferenceUpdate.EachFallback|the difference never runs without the lock
src/util/update/difference_update.cpp|        why = describe_failure(ex);|        throw;|test_difference_update nerio-updater-local|DifferenceUpdate.EachFallback|no exception leaves update_by_difference
src/util/update/difference_update.cpp|        if (fold_case(path_to_utf8(resolved_path(std::filesystem::path(VERSION_FILE)))) !=|        if (false && fold_case(path_to_utf8(resolved_path(std::filesystem::path(VERSION_FILE)))) !=|test_difference_update nerio-updater-local|DifferenceUpdate|the working folder is the application folder
src/util/update/journal.cpp|        if (hash_calculate(staged) != f.digest) {|        if (false) {|test_difference_update nerio-updater-local|DifferenceUpdate|each staged file's digest re-checked right before its move
src/util/platform/fs_posix.cpp|        if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_ino == named.st_ino &&|        if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && true &&|test_update test_difference_update nerio-updater-local|UpdateLockTest|DifferenceUpdate.OneUpdateAtATime|the lock taken on the file still at its path
src/util/process/sablewing_posix.cpp|    const std::string line = "cd " + single_quoted(folder.string()) + " && " +|    const std::string line = std::string() +|test_cli_update nerio-updater-local|UpdateCommand.TheExtraction|the extraction runs in the application folder
src/util/platform/fs_posix.cpp|    if (::lstat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))|    if (false)|test_difference_update nerio-updater-local|DifferenceUpdate|a folder where a release file belongs is found before the journal
src/util/platform/own_program_posix.cpp|    return S_ISREG(named.st_mode) && own.st_dev == named.st_dev && own.st_ino == named.st_ino;|    return std::filesystem::absolute(path) == std::filesystem::read_symlink("/proc/self/exe");|test_platform|OwnProgram|the running program known by its file, not by its path's text
src/util/process/nerio_control.cpp|                deadline - std::chrono::steady_clock::now());|                bound + (deadline - deadline));|test_sablewing|NerioExit|the wait for Nerio.exe gives each process what is left of one bound
src/util/remote/remote.cpp|            "the update service's reply is not a JSON object (" + redact_url(url) + ")",|            "the update service's reply is not a JSON object (" + url + ")",|test_remote|RemoteVersion|no CDK in the "reply is not a JSON object" text
src/util/remote/remote.cpp|                         redact_url(url) + ")");|                         url + ")");|test_remote|RemoteVersion|no CDK in the "data" text
src/encryption/codec_posix.cpp|    std::string key(kKeySize + 1, '\0');|    std::string key(kKeySize, '\0');|test_codec|UserKey\|Codec|a key file with bytes appended is refused like a short one
EOF
)

# The scratch copy: the clone's files as they are now (committed or not), its build kept. Only
# what differs is copied, and then carries the time of the copy: a file restored after a mutation
# is never older than what was built from the mutated one.
mkdir -p "$copy"
rm -rf "$scratch/incoming" && mkdir -p "$scratch/incoming"
(cd "$here" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) |
    tar -xf - -C "$scratch/incoming"
python3 - "$scratch/incoming" "$copy" <<'PY'
import filecmp, os, shutil, sys
src, dst = sys.argv[1:]
for root, _, files in os.walk(src):
    for name in files:
        a = os.path.join(root, name)
        b = os.path.join(dst, os.path.relpath(a, src))
        if not os.path.exists(b) or not filecmp.cmp(a, b, shallow=False):
            os.makedirs(os.path.dirname(b), exist_ok=True)
            shutil.copyfile(a, b)
            shutil.copymode(a, b)
PY
rm -rf "$scratch/incoming"
if [ ! -f "$build/CMakeCache.txt" ]; then
    ftxui=$(cd "$here" && scripts/ftxui.sh) || exit 1
    cmake -S "$copy" -B "$build" -G Ninja -Dftxui_DIR="$ftxui/lib/cmake/ftxui" \
        -DNERIO_BUILD_TESTS=ON >/dev/null || exit 1
fi

# One row's fields: file, from, to, targets, tests (a ctest -R pattern), guard. Fields split on "|"
# not preceded by a backslash ("\|" is a bar of the line itself); a ctest -R pattern holds "|"
# too: everything after the fourth field but the last.
split_row() {
    mapfile -t f < <(python3 -c 'import re,sys; [print(x.replace("\\|","|")) for x in re.split(r"(?<!\\)\|", sys.argv[1])]' "$1")
    file=${f[0]} from=${f[1]} to=${f[2]} targets=${f[3]} tests=${f[4]} guard=${f[5]}
    if [ ${#f[@]} -gt 6 ]; then
        tests=$(IFS='|'; echo "${f[*]:4:${#f[@]}-5}")
        guard=${f[-1]}
    fi
}

want=" $* "

# Without a mutation every test named must pass, or a "caught" would mean nothing: the targets
# and tests of the rows chosen, built and run once.
all_targets="" all_tests="" n=0
while IFS= read -r row; do
    [ -n "$row" ] || continue
    n=$((n + 1))
    [ $# -eq 0 ] || [[ "$want" == *" $n "* ]] || continue
    split_row "$row"
    all_targets="$all_targets $targets"
    all_tests="${all_tests:+$all_tests|}$tests"
done <<<"$rows"
# shellcheck disable=SC2086
if ! cmake --build "$build" --target $(tr ' ' '\n' <<<"$all_targets" | sort -u | tr '\n' ' ') -j"$jobs" \
    >"$scratch/build-0.log" 2>&1 ||
    ! (cd "$build" && ctest -R "$all_tests" --timeout 200 >"$scratch/test-0.log" 2>&1); then
    echo "the unmutated copy does not build or pass (see $scratch/*-0.log)"
    exit 1
fi
echo " 0  baseline: the unmutated copy builds and passes"

caught=0 survived=0 broken=0 n=0
while IFS= read -r row; do
    [ -n "$row" ] || continue
    n=$((n + 1))
    [ $# -eq 0 ] || [[ "$want" == *" $n "* ]] || continue
    split_row "$row"
    cp "$copy/$file" "$copy/$file.orig"
    if ! python3 - "$copy/$file" "$from" "$to" <<'PY'; then
import sys
path, old, new = sys.argv[1], sys.argv[2] + "\n", sys.argv[3] + "\n"
text = open(path, encoding="utf-8").read()
if text.count(old) != 1:
    sys.exit(1)
open(path, "w", encoding="utf-8").write(text.replace(old, new))
PY
        printf '%2d  NOT APPLIED  %s (the line is not in %s once)\n' "$n" "$guard" "$file"
        broken=$((broken + 1))
        mv "$copy/$file.orig" "$copy/$file"
        continue
    fi
    # shellcheck disable=SC2086
    if ! cmake --build "$build" --target $targets -j"$jobs" >"$scratch/build-$n.log" 2>&1; then
        printf '%2d  caught (does not build)  %s\n' "$n" "$guard"
        caught=$((caught + 1))
    elif (cd "$build" && ctest -R "$tests" --timeout 200 >"$scratch/test-$n.log" 2>&1); then
        printf '%2d  SURVIVED  %s   [%s]\n' "$n" "$guard" "$tests"
        survived=$((survived + 1))
    else
        printf '%2d  caught    %s   [%s]\n' "$n" "$guard" \
            "$(grep -o '[0-9]* - [A-Za-z_.]* ' "$scratch/test-$n.log" | head -3 | tr '\n' ' ')"
        caught=$((caught + 1))
    fi
    mv "$copy/$file.orig" "$copy/$file"
    touch "$copy/$file"  # newer than what was built from the mutation: the next build takes it
done <<<"$rows"
echo "caught $caught, survived $survived, not applied $broken (logs in $scratch)"
[ "$survived" -eq 0 ] && [ "$broken" -eq 0 ]
