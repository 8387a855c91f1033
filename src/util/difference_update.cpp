#include "util/difference_update.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "const/constants.h"
#include "const/paths.h"
#include "settings/nerio_files.h"
#include "settings/settings.h"
#include "util/batch_download.h"
#include "util/digest.h"
#include "util/error.h"
#include "util/failure_cause.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/nerio_control.h"
#include "util/package_directory.h"
#include "util/sablewing.h"
#include "util/size_text.h"
#include "util/url.h"

namespace nerio {
namespace {

using Result = DifferenceOutcome::Result;

// version.json's text with its "version" member set (see set_version_member).
std::string version_file_text(const std::filesystem::path& file, const std::string& version);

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

// A path as Windows compares names: every code point upper-cased by its simple mapping, as NTFS's
// table does. Two names that differ only here are one file there.
std::string folded(const std::filesystem::path& path) {
    const std::string text = path_to_utf8(path);
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const auto used = utf8proc_iterate(p, left, &cp);
        if (used <= 0) {  // not UTF-8: the byte as it is
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        utf8proc_uint8_t encoded[4];
        const auto size = utf8proc_encode_char(utf8proc_toupper(cp), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
        p += used;
        left -= used;
    }
    return out;
}

// Why a name may not take part in an update by difference, "" when it may. Only "/" separates
// folders: a "\\" is a folder on the disk but a character in the mirror's address; and no
// segment climbs out with "..".
std::string name_problem(std::string_view name) {
    if (name.find('\\') != std::string_view::npos) return "文件名含有反斜杠";
    for (std::size_t start = 0; start <= name.size();) {
        const auto end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return "文件名含有 ..";
        start = end + 1;
    }
    return {};
}

// The engine's own files in temp/: the package, its partial state, the staging folder, the
// journal, the lock. A release file may not land on one of them.
bool is_engine_file(const std::filesystem::path& target, const std::filesystem::path& temp) {
    const auto folded_temp = folded(temp);
    for (auto at = target; at.has_parent_path() && at != at.parent_path(); at = at.parent_path()) {
        if (folded(at.parent_path()) == folded_temp && folded(at.filename()).starts_with("NERIOUPDATE")) return true;
    }
    return false;
}

// One file of the release, its name resolved once.
struct ReleaseFile {
    std::string name;              // as hash.json has it
    std::string digest;            // lower-case SHA-256
    std::filesystem::path target;  // in the installation, links resolved
    const PackageEntry* entry = nullptr;  // the package's entry for the same file
    // What the installation holds there.
    bool present = false;
    std::string installed_digest{};  // "" when absent
    bool same_as_entry = false;    // its size and CRC-32 are the entry's
};

// Reads the files named at once on a few threads: each once, for its SHA-256 and, where its size
// is `size`, its CRC-32.
struct FileFacts {
    bool present = false;
    std::uint64_t size = 0;
    std::string digest;
    std::optional<std::uint32_t> crc;
    std::string error;
};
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

std::filesystem::path staged_path(const std::string& digest) { return difference_staging_dir() / digest; }

std::filesystem::path lock_file() { return TEMP_DOWNLOAD_DIR / LOCK_NAME; }
std::filesystem::path package_only_marker() { return TEMP_DOWNLOAD_DIR / PACKAGE_ONLY_NAME; }

// The digests a journal still waiting in temp/ needs staged.
std::vector<std::string> digests_of_pending_journal() {
    std::vector<std::string> digests;
    const auto read = read_whole_file(difference_journal());
    if (read.status != FileRead::Status::ok) return digests;
    try {
        const Json journal = parse_json_text(read.bytes);
        for (const auto& file : journal.at("files")) digests.push_back(file.at("sha256").get<std::string>());
    } catch (const std::exception&) {
    }
    return digests;
}

// Removes the staged files, but those that a journal still waiting needs.
void remove_staging_but_journals() {
    const auto needed = digests_of_pending_journal();
    std::error_code ec;
    if (needed.empty()) {
        std::filesystem::remove_all(difference_staging_dir(), ec);
        return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(difference_staging_dir(), ec)) {
        const auto name = path_to_utf8(entry.path().filename());
        if (std::find(needed.begin(), needed.end(), name) == needed.end()) std::filesystem::remove_all(entry.path(), ec);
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

// A journal that can never be finished: a file neither staged nor the release's in place.
struct Unfinishable : NerioError {
    using NerioError::NerioError;
};
// A journal whose files the installation no longer has as they were when it was written: another
// install has been here since.
struct Superseded : NerioError {
    using NerioError::NerioError;
};

struct JournalFile {
    std::string name, digest, was;  // was: the installed file's digest before ("" absent; nullopt unknown)
    bool was_known = false;
    std::filesystem::path target;
};

std::vector<JournalFile> journal_files(const Json& journal) {
    const auto damaged = [] { return Unfinishable("增量更新记录已损坏: " + path_to_utf8(difference_journal())); };
    if (!journal.is_object() || !journal.contains("version") || !journal["version"].is_string() ||
        !journal.contains("files") || !journal["files"].is_array()) {
        throw damaged();
    }
    std::vector<JournalFile> files;
    for (const auto& file : journal["files"]) {
        if (!file.is_object() || !file.contains("name") || !file["name"].is_string() || !file.contains("sha256") ||
            !file["sha256"].is_string() || !is_sha256_text(file["sha256"].get<std::string>())) {
            throw damaged();
        }
        JournalFile f{file["name"].get<std::string>(), file["sha256"].get<std::string>(), {}, false, {}};
        if (file.contains("was") && file["was"].is_string()) {
            f.was = file["was"].get<std::string>();
            f.was_known = true;
        }
        if (auto why = name_problem(f.name); !why.empty()) throw Unfinishable(f.name + ": " + why);
        const auto target = confine_to(APP_PATH, f.name);
        if (!target.path) throw Unfinishable(f.name + ": " + target.reason);
        f.target = *target.path;
        files.push_back(std::move(f));
    }
    return files;
}

// Moves every file of the journal into place, version.json's "version" last (unless the release's
// version.json is the journal's last file), then removes the journal and the staging folder.
// `fresh`: written just now over an installation known to hold each file as it was; otherwise
// (a start finishing it) every file is looked at before the first moves: each must be the
// release's already, or as it was with its staged file there. Each staged file is checked
// against its digest right before its move. Throws NerioError; the journal then stays.
std::size_t apply_journal(const Json& journal, bool fresh) {
    auto files = journal_files(journal);
    const std::string version = journal["version"].get<std::string>();
    std::vector<bool> done(files.size(), false);
    if (!fresh) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& f = files[i];
            // A file that cannot be read (a folder in the way) tells nothing: its move will say why.
            std::optional<std::string> now;
            try {
                now = hash_calculate(f.target);
            } catch (const std::exception&) {
            }
            if (now == f.digest) {
                done[i] = true;
            } else if (now && f.was_known && *now != f.was) {
                throw Superseded(f.name + ": 安装目录中的文件已被更改");
            } else if (hash_calculate(staged_path(f.digest)) != f.digest) {
                throw Unfinishable(f.name + ": 暂存的文件不见了，安装目录中的也不是新版本的文件");
            }
        }
    }
    const auto version_target = resolved_path(APP_PATH / VERSION_FILE);
    bool version_file_among = false;
    std::size_t moved = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        version_file_among = version_file_among || f.target == version_target;
        if (done[i]) continue;
        auto staged = staged_path(f.digest);
        if (hash_calculate(staged) != f.digest) {
            std::error_code ec;
            std::filesystem::remove(staged, ec);
            throw Unfinishable(f.name + ": 暂存的文件已损坏或不见了");
        }
        // One content under several names: each but the last takes a copy.
        const bool needed_again = std::any_of(files.begin() + static_cast<std::ptrdiff_t>(i) + 1, files.end(),
                                              [&](const JournalFile& later) { return later.digest == f.digest; });
        if (needed_again) {
            const auto copy = difference_staging_dir() / (f.digest + ".copy");
            std::filesystem::copy_file(staged, copy, std::filesystem::copy_options::overwrite_existing);
            flush_to_disk(copy);
            staged = copy;
        }
        move_into_place(staged, f.target);
        ++moved;
    }
    if (!version_file_among) set_version_member(APP_PATH / VERSION_FILE, version);
    std::error_code ec;
    std::filesystem::remove(difference_journal(), ec);
    if (ec) throw NerioError("无法删除 " + path_to_utf8(difference_journal()) + ": " + ec.message());
    std::filesystem::remove_all(difference_staging_dir(), ec);
    logger().info("增量更新完成: {} 个文件，版本 {}", moved, version);
    return moved;
}

// What the package's directory and hash.json together say must be fetched.
struct Agreement {
    std::vector<ReleaseFile> fetch;  // differ here, in manifest order
    std::string problem;             // why they disagree, or why a name cannot be used
};

Agreement agree(const std::vector<ManifestEntry>& entries, const PackageDirectory& package, std::stop_token stop) {
    Agreement out;
    std::filesystem::path temp;
    try {
        temp = resolved_path(TEMP_DOWNLOAD_DIR);
    } catch (const std::exception& ex) {
        out.problem = describe_failure(ex);
        return out;
    }
    // The package's entries by the file they land on.
    std::map<std::string, const PackageEntry*> in_package;
    std::map<const PackageEntry*, std::filesystem::path> entry_target;
    for (const auto& entry : package.files) {
        std::string why = name_problem(entry.name);
        const auto target = why.empty() ? confine_to(APP_PATH, entry.name) : Confined{};
        if (why.empty() && !target.path) why = target.reason;
        if (!why.empty()) {
            out.problem = "更新包中的 " + entry.name + ": " + why;
            return out;
        }
        if (!in_package.emplace(folded(*target.path), &entry).second) {
            out.problem = "更新包中有两个条目指向同一个文件: " + entry.name;
            return out;
        }
        entry_target[&entry] = *target.path;
    }
    // The manifest's names, each resolved once; two names for one file (a "./", another letter
    // case, a link) must agree, over the whole manifest.
    std::vector<ReleaseFile> files;
    std::map<std::string, std::size_t> seen;
    for (const auto& e : entries) {
        if (!is_sha256_text(e.expected)) {
            out.problem = e.name + ": 清单中的摘要无效";
            return out;
        }
        std::string why = name_problem(e.name);
        const auto target = why.empty() ? confine_to(APP_PATH, e.name) : Confined{};
        if (why.empty() && !target.path) why = target.reason;
        if (why.empty() && is_engine_file(*target.path, temp)) why = "与更新程序自己的文件同名";
        if (!why.empty()) {
            out.problem = e.name + ": " + why;
            return out;
        }
        const auto key = folded(*target.path);
        if (const auto at = seen.find(key); at != seen.end()) {
            if (files[at->second].digest != e.expected) {
                out.problem = e.name + ": 清单中有两个名称指向同一个文件，摘要却不同";
                return out;
            }
            if (files[at->second].target == *target.path) continue;  // the same file named twice
        }
        seen.emplace(key, files.size());
        const auto found = in_package.find(key);
        files.push_back({e.name, e.expected, *target.path, found == in_package.end() ? nullptr : found->second});
    }
    // The package's files that hash.json does not name must be as the package has them already,
    // but for Nerio's own settings files: the user's stay (version.json gets its version set).
    std::vector<const PackageEntry*> unlisted;
    std::vector<std::string> users_files;
    for (const auto name : {VERSION_FILE, GLOBALS_FILE}) {
        if (const auto at = confine_to(APP_PATH, name); at.path) users_files.push_back(folded(*at.path));
    }
    for (const auto& entry : package.files) {
        const auto key = folded(entry_target[&entry]);
        if (!seen.contains(key) && std::find(users_files.begin(), users_files.end(), key) == users_files.end()) {
            unlisted.push_back(&entry);
        }
    }
    // One read of each installed file the package holds.
    std::vector<FileFacts> listed_facts(files.size()), unlisted_facts(unlisted.size());
    std::stop_source reading;
    std::stop_callback forward(stop, [&] { reading.request_stop(); });
    run_at_once(files.size() + unlisted.size(), reading_threads(), reading, [&](std::size_t i) {
        if (i < files.size()) {
            if (files[i].entry) listed_facts[i] = file_facts(files[i].target, files[i].entry->size);
        } else {
            const auto* entry = unlisted[i - files.size()];
            unlisted_facts[i - files.size()] = file_facts(entry_target[entry], entry->size);
        }
        return true;
    });
    if (stop.stop_requested()) {
        out.problem = "已取消";
        return out;
    }
    const auto as_in_package = [](const FileFacts& facts, const PackageEntry& entry) {
        return facts.present && facts.size == entry.size && facts.crc == entry.crc32;
    };
    for (std::size_t i = 0; i < unlisted.size(); ++i) {
        if (!as_in_package(unlisted_facts[i], *unlisted[i])) {
            out.problem = "更新包与文件清单不一致: " + unlisted[i]->name + " 已更改，清单中却没有";
            return out;
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& file = files[i];
        if (!file.entry) continue;  // not the package's: the integrity check's business
        const auto& facts = listed_facts[i];
        if (!facts.error.empty()) {
            out.problem = file.name + ": " + facts.error;
            return out;
        }
        file.present = facts.present;
        file.installed_digest = facts.digest;
        const bool listed_changed = facts.digest != file.digest;
        if (listed_changed != !as_in_package(facts, *file.entry)) {
            out.problem = "更新包与文件清单不一致: " + file.name;
            return out;
        }
        if (listed_changed) out.fetch.push_back(file);
    }
    return out;
}

// The staged files against their digests and their package entries, before anything moves.
std::string check_staged(const std::vector<ReleaseFile>& files, std::stop_token stop) {
    std::vector<std::string> problems(files.size());
    std::stop_source reading;
    std::stop_callback forward(stop, [&] { reading.request_stop(); });
    run_at_once(files.size(), reading_threads(), reading, [&](std::size_t i) {
        const auto staged = staged_path(files[i].digest);
        const auto facts = file_facts(staged, files[i].entry->size);
        if (facts.digest != files[i].digest) {
            problems[i] = files[i].name + ": 下载的文件与文件清单中的摘要不符";
        } else if (facts.size != files[i].entry->size || facts.crc != files[i].entry->crc32) {
            problems[i] = "更新包与文件清单不一致: " + files[i].name + " 与更新包中的文件不同";
        }
        if (!problems[i].empty()) {
            std::error_code ec;
            std::filesystem::remove(staged, ec);
        }
        return true;
    });
    for (auto& p : problems) {
        if (!p.empty()) return p;
    }
    return stop.stop_requested() ? "已取消" : "";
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

}  // namespace

std::filesystem::path difference_staging_dir() { return TEMP_DOWNLOAD_DIR / STAGING_DIR_NAME; }

std::filesystem::path difference_journal() { return TEMP_DOWNLOAD_DIR / JOURNAL_NAME; }

std::unique_ptr<ExclusiveLock> try_lock_updates() {
    std::error_code ec;
    std::filesystem::create_directories(TEMP_DOWNLOAD_DIR, ec);
    if (ec) throw NerioError("无法创建 " + path_to_utf8(TEMP_DOWNLOAD_DIR) + ": " + ec.message());
    return ExclusiveLock::try_acquire(lock_file());
}

UpdateLock enter_update() {
    UpdateLock lock;
    try {
        lock.held = try_lock_updates();
        lock.held_elsewhere = !lock.held;
    } catch (const std::exception&) {
    }
    return lock;
}

void set_version_member(const std::filesystem::path& file, const std::string& version) {
    replace_file_atomically(file, version_file_text(file, version));
}

namespace {

// The span of the text value of a top-level member `name` in a JSON object's text, or nullopt.
std::optional<std::pair<std::size_t, std::size_t>> top_level_text_member(std::string_view text, std::string_view name) {
    const auto string_end = [&](std::size_t at) -> std::size_t {  // at: the opening quote
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return std::string_view::npos;
    };
    const auto skip_blank = [&](std::size_t i) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
        return i;
    };
    int depth = 0;
    bool expect_name = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const auto end = string_end(i);
            if (end == std::string_view::npos) return std::nullopt;
            if (depth == 1 && expect_name) {
                expect_name = false;
                if (text.substr(i + 1, end - i - 2) == name) {
                    auto at = skip_blank(end);
                    if (at >= text.size() || text[at] != ':') return std::nullopt;
                    at = skip_blank(at + 1);
                    if (at >= text.size() || text[at] != '"') return std::nullopt;
                    const auto value_end = string_end(at);
                    if (value_end == std::string_view::npos) return std::nullopt;
                    return std::make_pair(at, value_end);
                }
            }
            i = end - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
            expect_name = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',') {
            expect_name = depth == 1;
        }
    }
    return std::nullopt;
}


std::string version_file_text(const std::filesystem::path& file, const std::string& version) {
    const auto read = read_whole_file(file);
    if (read.status == FileRead::Status::absent) return dump_nerio_layout(Json{{"version", version}});
    if (read.status == FileRead::Status::failed) throw NerioError(read.error);
    Json expected = parse_json_text(read.bytes);
    if (!expected.is_object()) throw NerioError(path_to_utf8(file) + " 不是 JSON 对象");
    expected["version"] = version;
    // Only the value's text changes where the member is a text already; the result must read
    // back as the file with the new version and nothing else changed.
    if (const auto span = top_level_text_member(read.bytes, "version")) {
        std::string changed = read.bytes;
        changed.replace(span->first, span->second - span->first, Json(version).dump());
        bool same = false;
        try {
            same = parse_json_text(changed) == expected;
        } catch (const std::exception&) {
            same = false;
        }
        if (same) return changed;
    }
    return dump_nerio_layout(expected);
}

}  // namespace

DifferenceOutcome update_by_difference(const VersionResponseData& data, const DifferenceHooks& hooks,
                                       ProcessTable* processes, std::stop_token stop) {
    if (!manifest_bound(data)) return {};
    logger().info("文件清单与更新包对应，尝试增量更新");
    std::error_code ec;
    if (std::filesystem::exists(package_only_marker(), ec)) {
        return fell_back("上次的增量更新多次未能完成，本次使用完整更新包");
    }
    DifferencePlan plan;
    plan.version = data.version_name;
    // The version is set in the application folder's version.json: never through a link that
    // leads out of it.
    const auto version_target = confine_to(APP_PATH, VERSION_FILE);
    if (!version_target.path) return fell_back(std::string("version.json: ") + version_target.reason);
    // The installed version was read from the working folder's version.json: it must be the one
    // the difference sets.
    try {
        if (folded(resolved_path(std::filesystem::path(VERSION_FILE))) != folded(*version_target.path)) {
            return fell_back("工作目录不是应用目录，已安装的版本无法确认");
        }
    } catch (const std::exception& ex) {
        return fell_back(std::string("version.json: ") + describe_failure(ex));
    }

    if (hooks.on_step) hooks.on_step("正在读取更新包目录...");
    PackageDirectory package;
    try {
        // The reply's size where it gives one (the server must agree), else the server's.
        package = read_package_directory(package_address(data),
                                         data.filesize > 0 ? static_cast<std::uint64_t>(data.filesize) : 0, stop);
    } catch (const std::exception& ex) {
        return fell_back(std::string("无法读取更新包目录: ") + describe_failure(ex));
    }
    plan.package_bytes = package.archive_bytes;
    const std::uint64_t budget = plan.package_bytes / DIFFERENCE_BUDGET_DIVISOR;
    logger().info("更新包目录: {} 个文件，读取了 {}", package.files.size(),
                  format_size(static_cast<double>(package.fetched_bytes)));
    std::vector<ManifestEntry> entries;
    try {
        entries = manifest_entries(get(HASH_URL));
    } catch (const std::exception& ex) {
        return fell_back(std::string("获取文件清单失败: ") + describe_failure(ex));
    }
    // An empty manifest has nothing to check; it does not say the release has no files.
    if (entries.empty()) return fell_back("文件清单为空");
    if (hooks.on_step) hooks.on_step("正在比对安装目录...");
    auto agreement = agree(entries, package, stop);
    if (stop.stop_requested()) return fell_back("已取消");
    if (!agreement.problem.empty()) return fell_back(agreement.problem);
    auto& files = agreement.fetch;
    std::uint64_t cost = 0;
    for (const auto& file : files) {
        plan.files.push_back({file.name, file.digest});
        plan.bytes += file.entry->size;
        cost += file.entry->size + DIFFERENCE_FILE_COST;
    }
    // A release that rewrites most of the installation, or many small files, where one request
    // each costs more than the package would.
    if (cost > budget) {
        return fell_back("需要下载的文件超过完整包大小的一半（完整包 " +
                         format_size(static_cast<double>(plan.package_bytes)) + "）");
    }
    if (!files.empty()) {
        try {
            (void)version_file_text(*version_target.path, "0");
        } catch (const std::exception& ex) {
            return fell_back(std::string("无法更新 version.json: ") + describe_failure(ex));
        }
    }
    if (hooks.on_plan) hooks.on_plan(plan);

    // Fetch into the staging folder, each file under its digest and of its entry's size, several
    // at once over pooled connections. A staged file that already has its digest (an earlier run
    // got it) is not fetched again; a cut one goes on where it stopped.
    std::stop_source fetching;
    std::stop_callback forward_fetching(stop, [&] { fetching.request_stop(); });
    std::filesystem::create_directories(difference_staging_dir(), ec);
    std::vector<BatchFile> wanted;
    std::vector<std::size_t> wanted_index;
    std::uint64_t staged_bytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto staged = staged_path(files[i].digest);
        if (hash_calculate(staged) == files[i].digest) {
            staged_bytes += files[i].entry->size;
            continue;
        }
        wanted.push_back({resource_file_url(files[i].name), staged, files[i].digest, files[i].entry->size});
        wanted_index.push_back(i);
    }
    // A mirror that stays silent ends the difference after DIFFERENCE_MIRROR_SILENCE, however many
    // files are left.
    std::mutex mutex;
    std::condition_variable quiet;
    auto last_byte = std::chrono::steady_clock::now();
    bool fetched = false;
    std::string failure;
    std::jthread watchdog([&] {
        std::unique_lock lock(mutex);
        while (!fetched) {
            if (std::chrono::steady_clock::now() - last_byte >= DIFFERENCE_MIRROR_SILENCE) {
                failure = "资源镜像 " + std::to_string(DIFFERENCE_MIRROR_SILENCE.count()) + " 秒内没有传来数据";
                fetching.request_stop();
                return;
            }
            quiet.wait_for(lock, std::chrono::milliseconds(100));
        }
    });
    const auto report = [&](std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex);
            last_byte = std::chrono::steady_clock::now();
        }
        if (hooks.on_progress) hooks.on_progress(staged_bytes + bytes);
    };
    if (hooks.on_progress) hooks.on_progress(staged_bytes);
    BatchOptions options;
    options.answer_wait = DIFFERENCE_MIRROR_SILENCE + std::chrono::seconds(5);  // the watchdog speaks first
    std::vector<BatchResult> results;
    try {
        results = download_files(wanted, report, fetching.get_token(), options);
    } catch (const std::exception& ex) {
        std::lock_guard lock(mutex);
        if (failure.empty()) failure = std::string("下载失败: ") + describe_failure(ex);
    }
    {
        std::lock_guard lock(mutex);
        fetched = true;
    }
    quiet.notify_all();
    watchdog.join();
    for (std::size_t k = 0; k < results.size() && failure.empty(); ++k) {
        if (!results[k].failure.empty()) failure = files[wanted_index[k]].name + " 下载失败: " + results[k].failure;
    }
    if (stop.stop_requested()) return fell_back("已取消");  // what was staged stays for the next run
    if (failure.empty()) failure = check_staged(files, stop);
    if (!failure.empty()) {
        remove_staging_but_journals();
        return fell_back(failure);
    }
    if (hooks.on_staged) hooks.on_staged();

    // Nothing may stand in the way of a move once the first one is made.
    const auto staging = files.empty() ? TEMP_DOWNLOAD_DIR : difference_staging_dir();
    for (const auto& file : files) {
        if (auto why = move_obstacle(staging, file.target); !why.empty()) {
            remove_staging_but_journals();
            return fell_back(why);
        }
    }
    if (auto why = move_obstacle(TEMP_DOWNLOAD_DIR, *version_target.path); !why.empty()) {
        remove_staging_but_journals();
        return fell_back(why);
    }
    if (stop.stop_requested()) return fell_back("已取消");
    // Only files change Nerio's; a release that changes none needs no closing.
    if (!files.empty() && !ends_nerio(processes, hooks)) {
        logger().error("Nerio.exe 仍在运行，无法关闭，已取消增量更新");
        return {Result::nerio_running, "Nerio.exe 仍在运行", 0};
    }
    // version.json goes last: until it says the new version, the journal is what tells.
    std::stable_partition(files.begin(), files.end(),
                          [&](const ReleaseFile& file) { return file.target != *version_target.path; });
    Json journal = {{"version", installed_form(plan.version)}, {"files", Json::array()}};
    for (const auto& file : files) {
        journal["files"].push_back({{"name", file.name}, {"sha256", file.digest}, {"was", file.installed_digest}});
    }
    try {
        // The journal promises staged files that are on the disk: a power cut after the moves
        // must not leave an installation file empty.
        if (!files.empty()) flush_folder_to_disk(difference_staging_dir());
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

void discard_difference_update() {
    std::error_code ec;
    if (std::filesystem::remove(difference_journal(), ec)) logger().info("已放弃未完成的增量更新记录");
    std::filesystem::remove_all(difference_staging_dir(), ec);
    std::filesystem::remove(package_only_marker(), ec);
}

InterruptedUpdate finish_interrupted_update(ProcessTable* processes) {
    using State = InterruptedUpdate::State;
    InterruptedUpdate outcome;
    std::error_code ec;
    if (!std::filesystem::exists(difference_journal(), ec)) return outcome;
    std::unique_ptr<ExclusiveLock> lock;
    try {
        lock = try_lock_updates();
    } catch (const std::exception& ex) {
        outcome.state = State::pending;
        outcome.problem = describe_failure(ex);
        return outcome;
    }
    if (!lock) {
        outcome.state = State::pending;
        outcome.problem = "另一个更新程序正在运行";
        return outcome;
    }
    const auto read = read_whole_file(difference_journal());
    if (read.status == FileRead::Status::absent) return outcome;
    const auto give_up = [&](std::string why) {
        logger().error("放弃上次中断的增量更新: {}", why);
        discard_difference_update();
        outcome.state = State::abandoned;
        outcome.problem = std::move(why);
        return outcome;
    };
    if (read.status == FileRead::Status::failed) {
        outcome.state = State::pending;
        outcome.problem = read.error;
        return outcome;
    }
    Json journal;
    try {
        journal = parse_json_text(read.bytes);
    } catch (const std::exception& ex) {
        return give_up(std::string("增量更新记录已损坏: ") + describe_failure(ex));
    }
    if (journal.is_object() && journal.contains("version") && journal["version"].is_string()) {
        outcome.version = journal["version"].get<std::string>();
    }
    // Never closes Nerio at a start: a Nerio started since keeps running, and the move waits for
    // the next start (or update) that finds it closed.
    std::unique_ptr<ProcessTable> system;
    if (!processes) {
        system = make_system_process_table();
        processes = system.get();
    }
    if (!open_installed_nerio(*processes).empty()) {
        outcome.state = State::pending;
        outcome.problem = "Nerio.exe 正在运行";
        return outcome;
    }
    try {
        outcome.files = apply_journal(journal, false);
        outcome.state = State::finished;
    } catch (const Superseded&) {
        discard_difference_update();
        outcome.state = State::superseded;
    } catch (const Unfinishable& ex) {
        // Without the journal the version stays the old one: the next update fetches what is missing.
        return give_up(describe_failure(ex));
    } catch (const std::exception& ex) {
        outcome.problem = describe_failure(ex);
        logger().error("无法完成上次中断的增量更新: {}", outcome.problem);
        // The same failure start after start: given up, and the next update takes the package.
        const int attempts = (journal.is_object() && journal.contains("attempts") && journal["attempts"].is_number_integer()
                                  ? journal["attempts"].get<int>()
                                  : 0) +
                             1;
        if (attempts >= DIFFERENCE_FINISH_ATTEMPTS) {
            give_up(outcome.problem);
            replace_file_atomically(package_only_marker(), "");
            outcome.problem = "已尝试 " + std::to_string(attempts) + " 次: " + outcome.problem;
            return outcome;
        }
        try {
            journal["attempts"] = attempts;
            replace_file_atomically(difference_journal(), dump_nerio_layout(journal));
        } catch (const std::exception&) {
        }
        outcome.state = State::pending;
    }
    return outcome;
}

}  // namespace nerio
