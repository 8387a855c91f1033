#include "util/update/difference_update.h"

#include <algorithm>
#include <chrono>

#include "const/constants.h"
#include "const/paths.h"
#include "util/base/failure_cause.h"
#include "util/base/log.h"
#include "util/base/size_text.h"
#include "util/base/text.h"
#include "util/integrity/names.h"
#include "util/platform/digest.h"
#include "util/platform/fs.h"
#include "util/platform/own_program.h"
#include "util/process/nerio_control.h"
#include "util/process/sablewing.h"
#include "util/update/difference_fetch.h"
#include "util/update/difference_plan.h"
#include "util/update/package.h"
#include "util/update/version_member.h"

namespace nerio {
namespace {

using Result = DifferenceOutcome::Result;

DifferenceOutcome fell_back(std::string reason) {
    logger().info("增量更新不可用: {}", reason);
    return {Result::fell_back, std::move(reason), 0};
}

// Whether api.json names the package the reply names. Necessary, not sufficient: both are
// public, so it proves only that the resource folder is not older than the reply; what binds the
// files to the release is the package's own directory. Any failure to tell is "no".
bool manifest_bound(const VersionResponseData& data) {
    if (!is_sha256_text(data.sha256)) return false;
    try {
        return api_json_digest() == data.sha256;
    } catch (const std::exception& ex) {
        logger().info("无法读取 api.json，不使用增量更新: {}", describe_failure(ex));
        return false;
    }
}

bool ends_nerio(ProcessTable* processes, const DifferenceHooks& hooks) {
    const std::function<void()> before = hooks.before_close ? hooks.before_close : [] {};
    const std::function<void()> after = hooks.after_close ? hooks.after_close : [] {};
    if (processes) {
        close_nerio(*processes, before, after);
        return wait_for_nerio_exit(*processes);
    }
    close_nerio(before, after);
    return wait_for_nerio_exit();
}

// Where the package's directory is read: the service's own address, or the code host directly
// (an accelerator prefix is a third party).
std::string package_address(const VersionResponseData& data) {
    return data.url.empty() ? github_release_url(data.version_name) : data.url;
}

// version.json's version as Nerio writes it, without the release's "v" (the update query puts
// one in front of it).
std::string installed_form(std::string version) {
    if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.erase(0, 1);
    return version;
}

// The application folder's version.json, where the version is set: never through a link that leads
// out of it, and the very file the installed version was read from (the working folder's).
// nullopt with the reason otherwise.
std::optional<std::filesystem::path> version_target(std::string& why_not) {
    const auto target = confine_to(APP_PATH, VERSION_FILE);
    if (!target.path) {
        why_not = std::string("version.json: ") + target.reason;
        return std::nullopt;
    }
    try {
        if (fold_case(path_to_utf8(resolved_path(std::filesystem::path(VERSION_FILE)))) !=
            fold_case(path_to_utf8(*target.path))) {
            why_not = "工作目录不是应用目录，已安装的版本无法确认";
            return std::nullopt;
        }
    } catch (const std::exception& ex) {
        why_not = std::string("version.json: ") + describe_failure(ex);
        return std::nullopt;
    }
    return target.path;
}

// The files to fetch for the release, from its package's directory and hash.json; `plan` gets
// them, their size and the package's. The reason it cannot be done otherwise.
std::optional<std::vector<ReleaseFile>> plan_files(const VersionResponseData& data,
                                                   const DifferenceHooks& hooks,
                                                   DifferencePlan& plan, std::stop_token stop,
                                                   std::string& why_not) {
    if (hooks.on_step) hooks.on_step("正在读取更新包目录...");
    PackageDirectory package;
    std::vector<ManifestEntry> entries;
    try {
        // The reply's size where it gives one (the server must agree), else the server's.
        package = read_package_directory(
            package_address(data),
            data.filesize > 0 ? static_cast<std::uint64_t>(data.filesize) : 0, stop);
    } catch (const std::exception& ex) {
        why_not = std::string("无法读取更新包目录: ") + describe_failure(ex);
        return std::nullopt;
    }
    plan.package_bytes = package.archive_bytes;
    logger().info("更新包目录: {} 个文件，读取了 {}", package.files.size(),
                  format_size(static_cast<double>(package.fetched_bytes)));
    try {
        entries = manifest_entries(get(HASH_URL));
    } catch (const std::exception& ex) {
        why_not = std::string("获取文件清单失败: ") + describe_failure(ex);
        return std::nullopt;
    }
    // An empty manifest has nothing to check; it does not say the release has no files.
    if (entries.empty()) {
        why_not = "文件清单为空";
        return std::nullopt;
    }
    if (hooks.on_step) hooks.on_step("正在比对安装目录...");
    std::filesystem::path temp;
    try {
        temp = resolved_path(TEMP_DOWNLOAD_DIR);
    } catch (const std::exception& ex) {
        why_not = describe_failure(ex);
        return std::nullopt;
    }
    auto names = resolve_release(
        entries, package, [](std::string_view name) { return confine_to(APP_PATH, name); }, temp);
    const auto facts = names.problem.empty() ? read_installed(names, stop) : InstalledFacts{};
    auto choice = choose_files(std::move(names), facts);
    if (stop.stop_requested()) choice.problem = "已取消";
    if (choice.problem.empty()) choice.problem = over_budget(choice.fetch, plan.package_bytes);
    if (!choice.problem.empty()) {
        why_not = choice.problem;
        return std::nullopt;
    }
    for (const auto& file : choice.fetch) {
        plan.files.push_back({file.name, file.digest});
        plan.bytes += file.entry->size;
    }
    return std::move(choice.fetch);
}

// Why a move could fail once the first is made, "" when nothing is known to stand in the way.
std::string obstacle_to_moves(const std::vector<ReleaseFile>& files,
                              const std::filesystem::path& version_file) {
    const auto staging = files.empty() ? TEMP_DOWNLOAD_DIR : difference_staging_dir();
    for (const auto& file : files) {
        if (auto why = move_obstacle(staging, file.target); !why.empty()) return why;
    }
    return move_obstacle(TEMP_DOWNLOAD_DIR, version_file);
}

// Writes the journal of the moves (version.json last: until it says the new version, the journal
// is what tells) and makes them.
DifferenceOutcome commit_files(std::vector<ReleaseFile> files,
                               const std::filesystem::path& version_file,
                               const std::string& version) {
    std::stable_partition(files.begin(), files.end(),
                          [&](const ReleaseFile& file) { return file.target != version_file; });
    std::vector<JournalEntry> entries;
    for (const auto& file : files)
        entries.push_back({file.name, file.digest, file.installed_digest});
    const Json journal = make_journal(installed_form(version), entries);
    // Nerio has ended: no file of the moves may be held by another program (Windows: a scanner,
    // the indexer, a helper), each waited for within one bound for all.
    const auto deadline = std::chrono::steady_clock::now() + HELD_FILE_WAIT;
    for (const auto& file : files) {
        for (const auto& path : {file.target, staged_path(file.digest)}) {
            // The running updater's own file is held by this very process: it goes aside at its
            // move (replace_own_program_with), as before an extraction.
            if (is_own_program(path)) continue;
            if (auto why = held_obstacle(path, deadline); !why.empty()) {
                remove_staging_but_journals();
                return fell_back(why);
            }
        }
    }
    if (auto why = held_obstacle(version_file, deadline); !why.empty()) return fell_back(why);
    try {
        // The journal promises staged files that are on the disk: a power cut after the moves
        // must not leave an installation file empty. A scanner rescans each file the checks
        // above closed: one it holds is waited for within a bound of its own.
        if (!files.empty())
            flush_folder_to_disk(difference_staging_dir(),
                                 std::chrono::steady_clock::now() + HELD_FILE_WAIT);
        replace_file_atomically(difference_journal(), dump_nerio_layout(journal));
    } catch (const std::exception& ex) {
        return fell_back(std::string("无法写入增量更新记录: ") + describe_failure(ex));
    }
    try {
        return {Result::applied, {}, apply_journal(journal, true)};
    } catch (const std::exception& ex) {
        logger().error("增量更新未能完成: {}", describe_failure(ex));
        return {Result::interrupted, describe_failure(ex), 0};
    }
}

DifferenceOutcome difference_steps(const VersionResponseData& data, const DifferenceHooks& hooks,
                                   ProcessTable* processes, std::stop_token stop) {
    if (!manifest_bound(data)) return {};
    // Staging, the journal and the moves are one update's: never without the lock.
    if (!update_lock_held()) return fell_back("未取得更新锁，不使用增量更新");
    logger().info("文件清单与更新包对应，尝试增量更新");
    std::error_code ec;
    if (std::filesystem::exists(package_only_marker(), ec)) {
        return fell_back("上次的增量更新多次未能完成，本次使用完整更新包");
    }
    std::string why_not;
    const auto version_file = version_target(why_not);
    if (!version_file) return fell_back(why_not);
    DifferencePlan plan;
    plan.version = data.version_name;
    auto files = plan_files(data, hooks, plan, stop, why_not);
    if (!files) return fell_back(why_not);
    if (!files->empty()) {
        try {
            (void)version_file_text(*version_file, "0");
        } catch (const std::exception& ex) {
            return fell_back(std::string("无法更新 version.json: ") + describe_failure(ex));
        }
    }
    if (hooks.on_plan) hooks.on_plan(plan);
    if (auto failure = stage_release_files(*files, hooks.on_progress, stop); !failure.empty())
        return fell_back(failure);
    if (hooks.on_staged) hooks.on_staged();
    // Nothing may stand in the way of a move once the first one is made.
    if (auto why = obstacle_to_moves(*files, *version_file); !why.empty()) {
        remove_staging_but_journals();
        return fell_back(why);
    }
    if (stop.stop_requested()) return fell_back("已取消");
    // Only files change Nerio's; a release that changes none needs no closing.
    if (!files->empty() && !ends_nerio(processes, hooks)) {
        logger().error("Nerio.exe 仍在运行，无法关闭，已取消增量更新");
        return {Result::nerio_running, "Nerio.exe 仍在运行", 0};
    }
    return commit_files(std::move(*files), *version_file, plan.version);
}

}  // namespace

DifferenceOutcome update_by_difference(const VersionResponseData& data,
                                       const DifferenceHooks& hooks, ProcessTable* processes,
                                       std::stop_token stop) {
    // One boundary for every step: what throws (a folder where a staged file belongs, a disk
    // error) is an outcome. Once the journal is written, the next start finishes the moves.
    std::string why;
    try {
        return difference_steps(data, hooks, processes, std::move(stop));
    } catch (const std::exception& ex) {
        why = describe_failure(ex);
    } catch (...) {
        why = "未知错误";
    }
    std::error_code ec;
    if (std::filesystem::exists(difference_journal(), ec)) {
        logger().error("增量更新未能完成: {}", why);
        return {Result::interrupted, why, 0};
    }
    try {
        remove_staging_but_journals();
    } catch (...) {
    }
    return fell_back(why);
}

}  // namespace nerio
