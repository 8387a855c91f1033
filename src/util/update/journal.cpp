#include "util/update/journal.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "const/constants.h"
#include "const/paths.h"
#include "settings/nerio_files.h"
#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/base/log.h"
#include "util/integrity/names.h"
#include "util/platform/digest.h"
#include "util/platform/fs.h"
#include "util/platform/own_program.h"
#include "util/process/nerio_control.h"
#include "util/process/sablewing.h"
#include "util/update/update_lock.h"
#include "util/update/version_member.h"

namespace nerio {

std::filesystem::path difference_staging_dir() { return TEMP_DOWNLOAD_DIR / STAGING_DIR_NAME; }
std::filesystem::path difference_journal() { return TEMP_DOWNLOAD_DIR / JOURNAL_NAME; }
std::filesystem::path staged_path(const std::string& digest) {
    return difference_staging_dir() / digest;
}
std::filesystem::path package_only_marker() { return TEMP_DOWNLOAD_DIR / PACKAGE_ONLY_NAME; }

namespace {

// The digests a journal still waiting in temp/ needs staged.
std::vector<std::string> digests_of_pending_journal() {
    std::vector<std::string> digests;
    const auto read = read_whole_file(difference_journal());
    if (read.status != FileRead::Status::ok) return digests;
    try {
        const Json journal = parse_json_text(read.bytes);
        for (const auto& file : journal.at("files"))
            digests.push_back(file.at("sha256").get<std::string>());
    } catch (const std::exception&) {
    }
    return digests;
}

}  // namespace

void remove_staging_but_journals() {
    const auto needed = digests_of_pending_journal();
    std::error_code ec;
    if (needed.empty()) {
        std::filesystem::remove_all(difference_staging_dir(), ec);
        return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(difference_staging_dir(), ec)) {
        const auto name = path_to_utf8(entry.path().filename());
        if (std::find(needed.begin(), needed.end(), name) == needed.end())
            std::filesystem::remove_all(entry.path(), ec);
    }
}

Json make_journal(const std::string& version, const std::vector<JournalEntry>& files) {
    Json journal = {{"version", version}, {"files", Json::array()}};
    for (const auto& file : files) {
        journal["files"].push_back(
            {{"name", file.name}, {"sha256", file.digest}, {"was", file.was}});
    }
    return journal;
}

namespace {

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
    std::string name, digest,
        was;  // was: the installed file's digest before ("" absent; nullopt unknown)
    bool was_known = false;
    std::filesystem::path target;
};

std::vector<JournalFile> journal_files(const Json& journal) {
    const auto damaged = [] {
        return Unfinishable("增量更新记录已损坏: " + path_to_utf8(difference_journal()));
    };
    if (!journal.is_object() || !journal.contains("version") || !journal["version"].is_string() ||
        !journal.contains("files") || !journal["files"].is_array()) {
        throw damaged();
    }
    std::vector<JournalFile> files;
    for (const auto& file : journal["files"]) {
        if (!file.is_object() || !file.contains("name") || !file["name"].is_string() ||
            !file.contains("sha256") || !file["sha256"].is_string() ||
            !is_sha256_text(file["sha256"].get<std::string>())) {
            throw damaged();
        }
        JournalFile f{
            file["name"].get<std::string>(), file["sha256"].get<std::string>(), {}, false, {}};
        if (file.contains("was") && file["was"].is_string()) {
            f.was = file["was"].get<std::string>();
            f.was_known = true;
        }
        if (auto why = fetched_name_problem(f.name); !why.empty())
            throw Unfinishable(f.name + ": " + why);
        const auto target = confine_to(APP_PATH, f.name);
        if (!target.path) throw Unfinishable(f.name + ": " + target.reason);
        f.target = *target.path;
        files.push_back(std::move(f));
    }
    return files;
}

// A start finishing a journal: which files are the release's already. Each other must be as it
// was when the journal was written, with its staged file there.
std::vector<bool> already_done(const std::vector<JournalFile>& files) {
    std::vector<bool> done(files.size(), false);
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
    return done;
}

// The tests' build only (MOVE_PAUSE_FILE): waits while temp/ holds the pause file naming `name`.
void pause_before_move(const std::string& name) {
    if (MOVE_PAUSE_FILE.empty()) return;
    const auto pause = TEMP_DOWNLOAD_DIR / std::string(MOVE_PAUSE_FILE);
    while (true) {
        const auto read = read_whole_file(pause);
        if (read.status != FileRead::Status::ok || read.bytes != name) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::size_t apply_journal(const Json& journal, bool fresh) {
    auto files = journal_files(journal);
    const std::string version = journal["version"].get<std::string>();
    std::vector<bool> done(files.size(), false);
    if (!fresh) done = already_done(files);
    const auto version_target = resolved_path(APP_PATH / VERSION_FILE);
    bool version_file_among = false;
    std::size_t moved = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        version_file_among = version_file_among || f.target == version_target;
        if (done[i]) continue;
        pause_before_move(f.name);
        auto staged = staged_path(f.digest);
        if (hash_calculate(staged) != f.digest) {
            std::error_code ec;
            std::filesystem::remove(staged, ec);
            throw Unfinishable(f.name + ": 暂存的文件已损坏或不见了");
        }
        // One content under several names: each but the last takes a copy.
        const bool needed_again =
            std::any_of(files.begin() + static_cast<std::ptrdiff_t>(i) + 1, files.end(),
                        [&](const JournalFile& later) { return later.digest == f.digest; });
        if (needed_again) {
            const auto copy = difference_staging_dir() / (f.digest + ".copy");
            std::filesystem::copy_file(staged, copy,
                                       std::filesystem::copy_options::overwrite_existing);
            flush_to_disk(copy);
            staged = copy;
        }
        move_into_place(staged, f.target);
        ++moved;
    }
    if (!version_file_among) set_version_member(APP_PATH / VERSION_FILE, version);
    // Every file is in place: a scanner that holds the journal for a moment must not turn a
    // finished update into an unfinished one.
    try {
        remove_file(difference_journal(), std::chrono::steady_clock::now() + HELD_FILE_WAIT);
    } catch (const std::exception& ex) {
        throw NerioError("无法删除 " + path_to_utf8(difference_journal()) + ": " +
                         describe_failure(ex));
    }
    std::error_code ec;
    std::filesystem::remove_all(difference_staging_dir(), ec);
    logger().info("增量更新完成: {} 个文件，版本 {}", moved, version);
    return moved;
}

void discard_difference_update() {
    std::error_code ec;
    if (std::filesystem::remove(difference_journal(), ec))
        logger().info("已放弃未完成的增量更新记录");
    std::filesystem::remove_all(difference_staging_dir(), ec);
    std::filesystem::remove(package_only_marker(), ec);
}

namespace {

// A journal that failed to finish once more: counted in it; at DIFFERENCE_FINISH_ATTEMPTS the
// same failure start after start, it is given up and the next update takes the package.
void count_failed_attempt(Json& journal, InterruptedUpdate& outcome) {
    const auto& before = journal.is_object() ? journal.value("attempts", Json(0)) : Json(0);
    const int attempts = (before.is_number_integer() ? before.get<int>() : 0) + 1;
    try {
        if (attempts >= DIFFERENCE_FINISH_ATTEMPTS) {
            logger().error("放弃上次中断的增量更新: {}", outcome.problem);
            discard_difference_update();
            replace_file_atomically(package_only_marker(), "");
            outcome.state = InterruptedUpdate::State::abandoned;
            outcome.problem = "已尝试 " + std::to_string(attempts) + " 次: " + outcome.problem;
            return;
        }
        journal["attempts"] = attempts;
        replace_file_atomically(difference_journal(), dump_nerio_layout(journal));
    } catch (const std::exception&) {
    }
    outcome.state = InterruptedUpdate::State::pending;
}

InterruptedUpdate finish_steps(ProcessTable* processes) {
    using State = InterruptedUpdate::State;
    InterruptedUpdate outcome;
    std::error_code ec;
    if (!std::filesystem::exists(difference_journal(), ec)) return outcome;
    // The lock or nothing: a journal is never finished beside another run.
    const auto lock = enter_update();
    if (!lock.held) {
        outcome.state = State::pending;
        outcome.problem = lock.held_elsewhere ? "另一个更新程序正在运行" : lock.unavailable;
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
        // Without the journal the version stays the old one: the next update fetches what is
        // missing.
        return give_up(describe_failure(ex));
    } catch (const std::exception& ex) {
        outcome.problem = describe_failure(ex);
        logger().error("无法完成上次中断的增量更新: {}", outcome.problem);
        count_failed_attempt(journal, outcome);
    }
    return outcome;
}

}  // namespace

InterruptedUpdate finish_interrupted_update(ProcessTable* processes) {
    // Called at every start, before anything else: whatever fails here leaves the journal for
    // the next start and never ends the program.
    InterruptedUpdate outcome;
    try {
        return finish_steps(processes);
    } catch (const std::exception& ex) {
        outcome.problem = describe_failure(ex);
    } catch (...) {
        outcome.problem = "未知错误";
    }
    outcome.state = InterruptedUpdate::State::pending;
    try {
        logger().error("无法完成上次中断的增量更新: {}", outcome.problem);
    } catch (...) {
    }
    return outcome;
}

}  // namespace nerio
