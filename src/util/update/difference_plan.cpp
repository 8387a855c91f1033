#include "util/update/difference_plan.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "const/constants.h"
#include "util/base/size_text.h"
#include "util/base/text.h"
#include "util/platform/crc32.h"
#include "util/platform/digest.h"
#include "util/platform/fs.h"

namespace nerio {
namespace {

// A path as Windows compares names (util/base/text.h).
std::string folded(const std::filesystem::path& path) { return fold_case(path_to_utf8(path)); }

}  // namespace

FileFacts file_facts(const std::filesystem::path& path, std::optional<std::uint64_t> crc_size) {
    FileFacts facts;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return facts;
    facts.present = true;
    if (!std::filesystem::is_regular_file(status)) {
        facts.error = "不是普通文件";
        return facts;
    }
#ifdef _WIN32
    std::FILE* file = ::_wfopen(path.c_str(), L"rb");
#else
    std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (!file) {
        facts.error = "无法读取";
        return facts;
    }
    Digest digest("sha256");
    std::uint32_t crc = 0;
    std::vector<char> block(1 << 20);
    for (;;) {
        const auto n = std::fread(block.data(), 1, block.size(), file);
        if (n == 0) break;
        digest.update(block.data(), n);
        crc = crc32_update(crc, block.data(), n);
        facts.size += n;
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        facts.error = "读取失败";
        return facts;
    }
    facts.digest = digest.hex_final();
    if (crc_size && *crc_size == facts.size) facts.crc = crc;
    return facts;
}

// Runs `work(i)` for i in [0, count) on up to `threads` threads, until done or `stop` is
// requested. `work` returns false to stop the others.
void run_at_once(std::size_t count, std::size_t threads, const std::stop_source& stop,
                 const std::function<bool(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t i; !stop.stop_requested() && (i = next++) < count;) {
            if (!work(i)) return;
        }
    };
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < std::min(count, threads); ++t) pool.emplace_back(worker);
    worker();
}

std::size_t reading_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

bool is_engine_file(const std::filesystem::path& target, const std::filesystem::path& temp) {
    const auto folded_temp = folded(temp);
    const auto prefix = fold_case(UPDATE_FILE_PREFIX);
    for (auto at = target; at.has_parent_path() && at != at.parent_path(); at = at.parent_path()) {
        if (folded(at.parent_path()) == folded_temp && folded(at.filename()).starts_with(prefix))
            return true;
    }
    return false;
}

ReleaseNames resolve_release(const std::vector<ManifestEntry>& entries,
                             const PackageDirectory& package,
                             const std::function<Confined(std::string_view)>& confine,
                             const std::filesystem::path& temp) {
    ReleaseNames out;
    const auto refuse = [&](std::string why) {
        out = {};
        out.problem = std::move(why);
        return out;
    };
    const auto land = [&](std::string_view name, std::string& why) {
        why = fetched_name_problem(name);
        const auto target = why.empty() ? confine(name) : Confined{};
        if (why.empty() && !target.path) why = target.reason;
        return target.path;
    };
    // The package's entries by the file they land on.
    std::map<std::string, const PackageEntry*> in_package;
    std::map<const PackageEntry*, std::filesystem::path> entry_target;
    for (const auto& entry : package.files) {
        std::string why;
        const auto target = land(entry.name, why);
        if (!target) return refuse("更新包中的 " + entry.name + ": " + why);
        if (!in_package.emplace(folded(*target), &entry).second) {
            return refuse("更新包中有两个条目指向同一个文件: " + entry.name);
        }
        entry_target[&entry] = *target;
    }
    // The manifest's names, each resolved once; two names for one file must agree.
    std::map<std::string, std::size_t> seen;
    for (const auto& e : entries) {
        if (!is_sha256_text(e.expected)) return refuse(e.name + ": 清单中的摘要无效");
        std::string why;
        const auto target = land(e.name, why);
        if (target && is_engine_file(*target, temp)) why = "与更新程序自己的文件同名";
        if (!why.empty()) return refuse(e.name + ": " + why);
        const auto key = folded(*target);
        if (const auto at = seen.find(key); at != seen.end()) {
            if (out.files[at->second].digest != e.expected) {
                return refuse(e.name + ": 清单中有两个名称指向同一个文件，摘要却不同");
            }
            if (out.files[at->second].target == *target) continue;  // the same file named twice
            // Where the file system tells letter case apart these are two files, where it does
            // not one: a release must not depend on which.
            return refuse(e.name + ": 清单中有两个名称只有大小写不同");
        }
        seen.emplace(key, out.files.size());
        const auto found = in_package.find(key);
        // The package and the manifest name the same file spelled the same: on a file system
        // that tells case apart, another spelling is another file.
        if (found != in_package.end() && entry_target[found->second] != *target) {
            return refuse(e.name + ": 文件清单与更新包中的文件名大小写不同（" +
                          found->second->name + "）");
        }
        out.files.push_back(
            {e.name, e.expected, *target,
             found == in_package.end() ? std::nullopt : std::optional(*found->second)});
    }
    // Nerio's own settings files are the user's (version.json gets its version set).
    std::vector<std::string> users_files;
    for (const auto name : {VERSION_FILE, GLOBALS_FILE}) {
        if (const auto at = confine(name); at.path) users_files.push_back(folded(*at.path));
    }
    for (const auto& entry : package.files) {
        const auto key = folded(entry_target[&entry]);
        if (!seen.contains(key) &&
            std::find(users_files.begin(), users_files.end(), key) == users_files.end()) {
            out.unlisted.push_back(&entry);
            out.unlisted_targets.push_back(entry_target[&entry]);
        }
    }
    return out;
}

InstalledFacts read_installed(const ReleaseNames& names, std::stop_token stop) {
    InstalledFacts facts{std::vector<FileFacts>(names.files.size()),
                         std::vector<FileFacts>(names.unlisted.size())};
    std::stop_source reading;
    std::stop_callback forward(stop, [&] { reading.request_stop(); });
    const auto& files = names.files;
    run_at_once(
        files.size() + names.unlisted.size(), reading_threads(), reading, [&](std::size_t i) {
            if (i < files.size()) {
                if (files[i].entry)
                    facts.listed[i] = file_facts(files[i].target, files[i].entry->size);
            } else {
                const auto k = i - files.size();
                facts.unlisted[k] = file_facts(names.unlisted_targets[k], names.unlisted[k]->size);
            }
            return true;
        });
    return facts;
}

FileChoice choose_files(ReleaseNames names, const InstalledFacts& facts) {
    FileChoice out;
    if (!names.problem.empty()) {
        out.problem = names.problem;
        return out;
    }
    const auto as_in_package = [](const FileFacts& f, const PackageEntry& entry) {
        return f.present && f.size == entry.size && f.crc == entry.crc32;
    };
    // A directory that names none of the manifest's files (read as empty, or of another
    // release) says nothing about what changed: no basis for an update.
    if (std::none_of(names.files.begin(), names.files.end(),
                     [](const ReleaseFile& file) { return file.entry.has_value(); })) {
        out.problem = "更新包目录中没有文件清单中的任何文件";
        return out;
    }
    for (std::size_t i = 0; i < names.unlisted.size(); ++i) {
        if (!as_in_package(facts.unlisted.at(i), *names.unlisted[i])) {
            out.problem =
                "更新包与文件清单不一致: " + names.unlisted[i]->name + " 已更改，清单中却没有";
            return out;
        }
    }
    for (std::size_t i = 0; i < names.files.size(); ++i) {
        auto& file = names.files[i];
        if (!file.entry) continue;  // not the package's: the integrity check's business
        const auto& f = facts.listed.at(i);
        if (!f.error.empty()) {
            out.problem = file.name + ": " + f.error;
            return out;
        }
        file.present = f.present;
        file.installed_digest = f.digest;
        const bool listed_changed = f.digest != file.digest;
        if (listed_changed != !as_in_package(f, *file.entry)) {
            out.problem = "更新包与文件清单不一致: " + file.name;
            return out;
        }
        if (listed_changed) out.fetch.push_back(file);
    }
    return out;
}

std::string over_budget(const std::vector<ReleaseFile>& files, std::uint64_t package_bytes) {
    std::uint64_t cost = 0;
    for (const auto& file : files) cost += file.entry->size + DIFFERENCE_FILE_COST;
    // A release that rewrites most of the installation, or many small files, where one request
    // each costs more than the package would.
    if (cost <= package_bytes / DIFFERENCE_BUDGET_DIVISOR) return {};
    const std::string share =
        DIFFERENCE_BUDGET_DIVISOR == 2 ? "一半" : "1/" + std::to_string(DIFFERENCE_BUDGET_DIVISOR);
    return "需要下载的文件超过完整包大小的" + share + "（完整包 " + format_size(static_cast<double>(package_bytes)) + "）";
}

}  // namespace nerio
