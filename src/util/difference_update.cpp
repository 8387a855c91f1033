#include "util/difference_update.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "const/constants.h"
#include "const/paths.h"
#include "settings/nerio_files.h"
#include "settings/settings.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/batch_download.h"
#include "util/http.h"
#include "util/log.h"
#include "util/multi_source.h"
#include "util/nerio_control.h"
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

bool is_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Whether api.json names the package the reply names: the resource folder was then published
// with this release. Any failure to tell is "no".
bool manifest_bound(const VersionResponseData& data) {
    if (data.sha256.empty()) return false;
    try {
        return api_json_digest() == data.sha256;
    } catch (const std::exception& ex) {
        logger().info("无法读取 api.json，不使用增量更新: {}", ex.what());
        return false;
    }
}

class HeadSink final : public HttpSink {
public:
    void on_head(const HttpResponseHead& head) override { head_ = head; }
    void on_body(std::string_view) override {}
    const HttpResponseHead& head() const { return head_; }

private:
    HttpResponseHead head_;
};

// The size a server announces for an address (HEAD); nullopt when it announces none, or will not
// answer a HEAD, or fails (the download itself then tells why).
std::optional<std::uint64_t> announced_size(const std::string& url, std::stop_token stop) {
    HttpRequest request = detail::file_request(url, std::move(stop));
    request.total_timeout = GET_TIMEOUT;
    request.head_only = true;
    HeadSink sink;
    try {
        http_get(request, sink);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto length = sink.head().header("content-length");
    if (!length) return std::nullopt;
    return parse_whole_number(*length);
}

std::uint64_t package_size(const VersionResponseData& data) {
    if (data.filesize > 0) return static_cast<std::uint64_t>(data.filesize);
    std::vector<std::string> addresses;
    if (!data.url.empty()) {
        addresses.push_back(data.url);
    } else {
        for (const auto& prefix : get_proxys()) addresses.push_back(prefix + github_release_url(data.version_name));
    }
    // The first address that tells; a prefix that fails is no reason to give up (the package
    // route would go on to the next one as well).
    for (const auto& address : addresses) {
        if (const auto size = announced_size(address, {}); size && *size > 0) return *size;
    }
    return 0;
}

// Runs `work(i)` for i in [0, count) on up to DIFFERENCE_DOWNLOADS_AT_ONCE threads, until done or
// `stop` is requested. `work` returns false to stop the others.
void run_at_once(std::size_t count, const std::stop_source& stop, const std::function<bool(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t i; !stop.stop_requested() && (i = next++) < count;) {
            if (!work(i)) return;
        }
    };
    std::vector<std::jthread> threads;
    const auto helpers = std::min<std::size_t>(count, DIFFERENCE_DOWNLOADS_AT_ONCE);
    for (std::size_t t = 1; t < helpers; ++t) threads.emplace_back(worker);
    worker();
}

std::filesystem::path staged_path(const std::string& name) {
    auto staged = confine_to(difference_staging_dir(), name);
    if (!staged.path) throw NerioError(name + ": " + staged.reason);
    return *staged.path;
}

void remove_staging() {
    std::error_code ec;
    std::filesystem::remove_all(difference_staging_dir(), ec);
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

// Why the files could not all be moved into place, known before anything is fetched, so that the
// move does not fail half-way for it; "" when nothing stands in the way. (A folder where a file
// goes, or a file where a folder goes, the digest check has refused already.) Two names for one
// file (a "./" or, on Windows, another letter case) keep one entry when they agree and refuse the
// manifest when they do not; version.json must be one whose version can be set.
std::string cannot_apply(std::vector<ManifestEntry>& files) {
    std::map<std::string, std::string> seen;  // target → digest
    std::vector<ManifestEntry> unique;
    bool version_file_among = false;
    for (auto& file : files) {
        const auto target = confine_to(APP_PATH, file.name);
        if (!target.path) return file.name + ": " + target.reason;
        std::string key = path_to_utf8(*target.path);
#ifdef _WIN32
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
        if (const auto [at, fresh] = seen.emplace(key, file.expected); !fresh) {
            if (at->second != file.expected) return file.name + ": 清单中有两个名称指向同一个文件，摘要却不同";
            continue;
        }
        version_file_among = version_file_among || *target.path == resolved_path(APP_PATH / VERSION_FILE);
        unique.push_back(std::move(file));
    }
    files = std::move(unique);
    if (!version_file_among) {
        try {
            (void)version_file_text(APP_PATH / VERSION_FILE, "0");
        } catch (const std::exception& ex) {
            return std::string("无法更新 version.json: ") + ex.what();
        }
    }
    return {};
}

// version.json's "version" in the application folder; "" when there is none.
std::string installed_version() {
    const auto object = read_nerio_object(APP_PATH / VERSION_FILE);
    if (!object) return {};
    const auto member = object->find("version");
    return member != object->end() && member->is_string() ? member->get<std::string>() : std::string();
}

// A journal that can never be finished: a file neither staged nor the release's in place.
struct Unfinishable : NerioError {
    using NerioError::NerioError;
};

// Moves every staged file of the journal into place, then marks the release as installed and
// removes the journal and the staging folder. A file no longer staged was moved by an earlier
// run: it must then be the release's file already (Unfinishable otherwise). Throws NerioError; the
// journal then stays.
std::size_t apply_journal(const Json& journal) {
    if (!journal.is_object() || !journal.contains("version") || !journal["version"].is_string() ||
        !journal.contains("files") || !journal["files"].is_array()) {
        throw Unfinishable("增量更新记录已损坏: " + path_to_utf8(difference_journal()));
    }
    const std::string version = journal["version"].get<std::string>();
    bool version_file_among = false;
    std::size_t moved = 0;
    for (const auto& file : journal["files"]) {
        if (!file.is_object() || !file.contains("name") || !file["name"].is_string() || !file.contains("sha256") ||
            !file["sha256"].is_string()) {
            throw Unfinishable("增量更新记录已损坏: " + path_to_utf8(difference_journal()));
        }
        const std::string name = file["name"].get<std::string>();
        const auto target = confine_to(APP_PATH, name);
        if (!target.path) throw Unfinishable(name + ": " + target.reason);
        const auto staged = staged_path(name);
        version_file_among = version_file_among || *target.path == resolved_path(APP_PATH / VERSION_FILE);
        std::error_code ec;
        if (std::filesystem::exists(staged, ec)) {
            move_into_place(staged, *target.path);
            ++moved;
        } else if (hash_calculate(*target.path) != file["sha256"].get<std::string>()) {
            throw Unfinishable(name + ": 暂存的文件不见了，安装目录中的也不是新版本的文件");
        }
    }
    if (!version_file_among) set_version_member(APP_PATH / VERSION_FILE, version);
    std::error_code ec;
    std::filesystem::remove(difference_journal(), ec);
    if (ec) throw NerioError("无法删除 " + path_to_utf8(difference_journal()) + ": " + ec.message());
    remove_staging();
    logger().info("增量更新完成: {} 个文件，版本 {}", moved, version);
    return moved;
}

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

}  // namespace

std::filesystem::path difference_staging_dir() { return TEMP_DOWNLOAD_DIR / STAGING_DIR_NAME; }

std::filesystem::path difference_journal() { return TEMP_DOWNLOAD_DIR / JOURNAL_NAME; }

void set_version_member(const std::filesystem::path& file, const std::string& version) {
    replace_file_atomically(file, version_file_text(file, version));
}

namespace {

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

    DifferencePlan plan;
    plan.version = data.version_name;
    plan.package_bytes = package_size(data);
    if (plan.package_bytes == 0) return fell_back("无法得知完整包的大小");
    const std::uint64_t budget = plan.package_bytes / DIFFERENCE_BUDGET_DIVISOR;

    std::vector<ManifestEntry> entries;
    try {
        entries = manifest_entries(get(HASH_URL));
    } catch (const std::exception& ex) {
        return fell_back(std::string("获取文件清单失败: ") + ex.what());
    }
    // An empty manifest has nothing to check; it does not say the release has no files.
    if (entries.empty()) return fell_back("文件清单为空");
    std::string refused;
    std::uint64_t local_bytes = 0;  // what the differing files weigh here
    check_files(
        APP_PATH, entries,
        [&](std::size_t i, const FileCheck& result) {
            if (!refused.empty()) return;
            if (!is_digest(entries[i].expected)) {
                refused = entries[i].name + ": 清单中的摘要无效";
            } else if (result.state == FileCheck::State::error) {
                refused = entries[i].name + ": " + result.error;
            } else if (result.state != FileCheck::State::passed) {
                plan.files.push_back(entries[i]);
                if (result.state == FileCheck::State::mismatch) {
                    std::error_code ec;
                    if (const auto here = confine_to(APP_PATH, entries[i].name); here.path) {
                        const auto size = std::filesystem::file_size(*here.path, ec);
                        if (!ec) local_bytes += size;
                    }
                }
            }
        },
        stop);
    if (stop.stop_requested()) return fell_back("已取消");
    if (!refused.empty()) return fell_back(refused);
    // Every file already as listed: either the release changes nothing but its number, or the
    // manifest is an older one than api.json (a cache). Only the package can tell.
    if (plan.files.empty()) return fell_back("已安装的文件与文件清单完全相同，无法确认清单属于新版本");
    if (auto why = cannot_apply(plan.files); !why.empty()) return fell_back(why);
    const std::string over_budget = "需要下载的文件超过完整包大小的一半（完整包 " +
                                    format_size(static_cast<double>(plan.package_bytes)) + "）";
    // A release that rewrites most of the installation: the files it changes weigh about what
    // they weigh here, so not one of them needs asking for before the package is the better way.
    if (local_bytes > budget) return fell_back(over_budget);

    // What the files weigh, before any is fetched: a difference that would cost more than the
    // budget is not started at all.
    std::stop_source sizing;
    std::stop_callback forward_sizing(stop, [&] { sizing.request_stop(); });
    std::mutex mutex;
    run_at_once(plan.files.size(), sizing, [&](std::size_t i) {
        const auto size = announced_size(resource_file_url(plan.files[i].name), sizing.get_token()).value_or(0);
        std::lock_guard lock(mutex);
        plan.bytes += size;
        if (plan.bytes > budget) sizing.request_stop();
        return plan.bytes <= budget;
    });
    if (stop.stop_requested()) return fell_back("已取消");
    if (plan.bytes > budget) return fell_back(over_budget);
    if (hooks.on_plan) hooks.on_plan(plan);

    // Fetch into the staging folder. A staged file that already has its digest (an earlier run
    // got it) is not fetched again; a cut one goes on where it stopped.
    std::stop_source fetching;
    std::stop_callback forward_fetching(stop, [&] { fetching.request_stop(); });
    std::vector<std::uint64_t> held(plan.files.size(), 0);
    std::uint64_t held_total = 0;
    bool budget_passed = false;
    std::string failure;
    const auto report = [&](std::size_t i, std::uint64_t bytes) {
        std::lock_guard lock(mutex);
        held_total = held_total - held[i] + bytes;
        held[i] = bytes;
        if (held_total > budget && !budget_passed) {
            budget_passed = true;
            fetching.request_stop();
        }
        if (hooks.on_progress) hooks.on_progress(held_total);
    };
    // The files not staged yet, fetched several at once over pooled connections.
    std::vector<BatchFile> wanted;
    std::vector<std::size_t> wanted_index;
    std::uint64_t staged_bytes = 0;
    for (std::size_t i = 0; i < plan.files.size() && failure.empty(); ++i) {
        const auto& file = plan.files[i];
        try {
            const auto staged = staged_path(file.name);
            if (hash_calculate(staged) == file.expected) {
                std::error_code ec;
                staged_bytes += std::filesystem::file_size(staged, ec);
                continue;
            }
            wanted.push_back({resource_file_url(file.name), staged, file.expected, std::nullopt});
            wanted_index.push_back(i);
        } catch (const std::exception& ex) {
            failure = file.name + " 下载失败: " + ex.what();
        }
    }
    if (failure.empty()) {
        report(0, staged_bytes);
        const auto results = download_files(
            wanted, [&](std::uint64_t bytes) { report(0, staged_bytes + bytes); }, fetching.get_token());
        for (std::size_t k = 0; k < results.size() && failure.empty(); ++k) {
            if (!results[k].failure.empty() && !fetching.stop_requested()) {
                failure = plan.files[wanted_index[k]].name + " 下载失败: " + results[k].failure;
            }
        }
    }
    if (stop.stop_requested()) return fell_back("已取消");  // what was staged stays for the next run
    if (budget_passed || !failure.empty()) {
        remove_staging();
        return fell_back(budget_passed ? over_budget : failure);
    }
    if (hooks.on_staged) hooks.on_staged();

    // Only files change Nerio's; a release that changes none needs no closing.
    if (!plan.files.empty() && !ends_nerio(processes, hooks)) {
        logger().error("Nerio.exe 仍在运行，无法关闭，已取消增量更新");
        return {Result::nerio_running, "Nerio.exe 仍在运行", 0};
    }
    // version.json holds the version as Nerio writes it, without the release's "v" (the update
    // query puts one in front of it).
    std::string installed = plan.version;
    if (!installed.empty() && (installed.front() == 'v' || installed.front() == 'V')) installed.erase(0, 1);
    Json journal = {{"version", installed}, {"from", installed_version()}, {"files", Json::array()}};
    for (const auto& file : plan.files) journal["files"].push_back({{"name", file.name}, {"sha256", file.expected}});
    try {
        // The journal promises staged files that are on the disk: a power cut after the moves
        // must not leave an installation file empty.
        for (const auto& file : plan.files) flush_to_disk(staged_path(file.name));
        std::filesystem::create_directories(TEMP_DOWNLOAD_DIR);
        replace_file_atomically(difference_journal(), dump_nerio_layout(journal));
    } catch (const std::exception& ex) {
        return fell_back(std::string("无法写入增量更新记录: ") + ex.what());
    }
    try {
        return {Result::applied, {}, apply_journal(journal)};
    } catch (const std::exception& ex) {
        logger().error("增量更新未能完成: {}", ex.what());
        return {Result::interrupted, ex.what(), 0};
    }
}

void discard_difference_update() {
    std::error_code ec;
    if (std::filesystem::remove(difference_journal(), ec)) logger().info("已放弃未完成的增量更新记录");
    remove_staging();
}

InterruptedUpdate finish_interrupted_update(ProcessTable* processes) {
    using State = InterruptedUpdate::State;
    InterruptedUpdate outcome;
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
        return give_up(std::string("增量更新记录已损坏: ") + ex.what());
    }
    if (journal.is_object() && journal.contains("version") && journal["version"].is_string()) {
        outcome.version = journal["version"].get<std::string>();
    }
    // Another update installed another release since (the package route): the journal is of the
    // past. The version the installation had when the move began, or the release's own (when
    // version.json was among the files moved), mean it is still this update's to finish.
    const auto now = installed_version();
    const std::string from = journal.is_object() && journal.contains("from") && journal["from"].is_string()
                                 ? journal["from"].get<std::string>()
                                 : now;
    if (now != from && now != outcome.version) {
        discard_difference_update();
        outcome.state = State::superseded;
        return outcome;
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
        outcome.files = apply_journal(journal);
        outcome.state = State::finished;
    } catch (const Unfinishable& ex) {
        // Without the journal the version stays the old one: the next update fetches what is missing.
        return give_up(ex.what());
    } catch (const std::exception& ex) {
        outcome.state = State::pending;
        outcome.problem = ex.what();
        logger().error("无法完成上次中断的增量更新: {}", outcome.problem);
    }
    return outcome;
}

}  // namespace nerio
