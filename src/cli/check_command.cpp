// The `check` command: every installation file against the integrity manifest, and the repair.
#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include "cli/nerio_cli.h"
#include "cli/styles.h"
#include "console/live.h"
#include "console/widgets.h"
#include "const/constants.h"
#include "const/paths.h"
#include "util/download/download.h"
#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/integrity/integrity.h"
#include "util/process/nerio_control.h"
#include "util/update/repair.h"
#include "util/base/size_text.h"

namespace nerio {

using console::Style;
using console::Text;
using namespace cli_style;

namespace {

// The status column of a file's verdict, and its colour: made here, where it is shown.
Text status_text(const FileCheck& result) {
    // Only the error state leaves the switch, because its text carries result.error. The other
    // three states have fixed texts and return directly.
    switch (result.state) {
        case FileCheck::State::passed:
            return Text("校验通过", green);
        case FileCheck::State::mismatch:
            return Text("哈希不匹配", red);
        case FileCheck::State::missing:
            return Text("文件缺失", red);
        case FileCheck::State::error:
            break;
    }
    return Text("校验错误: " + result.error, yellow);
}

// A file whose check ended in an error is not repairable: its content was never judged. The
// summary count and download_missing_files both use this test, so the "failed" figure equals the
// number of files a repair takes on.
bool repairable(const FileCheck& result) {
    return result.state == FileCheck::State::mismatch || result.state == FileCheck::State::missing;
}

// The look of this command's progress displays: a bold description, a bar across the rest of
// the line (cyan, finished part green) and the time remaining; the last state stays.
console::ProgressLook check_look() {
    console::ProgressLook look;
    look.description = bold;
    look.bar_width = 0;
    look.bar_done = green;
    look.bar_finished = green;
    look.bar_back = cyan;
    look.percentage = false;
    look.transient = false;
    return look;
}

console::Table result_table() {
    return console::Table(console::Table::Frame::heavy_head, true, 1, Style::parse("bold cyan"));
}

}  // namespace

// Fills inconsistent_files, which despite its name also holds the files that passed. The summary,
// the details table and download_missing_files all read it, so a repair works on the verdicts of
// the last check.
void NerioCLI::integrity_check(bool auto_repair) {
    console_.print(console::Panel(Text("📋 Nerio 文件完整性检查", success), green));

    std::vector<ManifestEntry> entries;
    {
        // Held in an optional so that the failure path can take the spinner down before printing
        // its message. On success the end of this block removes it, before the progress bar
        // starts.
        std::optional<console::Status> status;
        status.emplace(console_, Text("步骤1/3: 获取远程哈希列表...", step));
        try {
            // Fetching and parsing share one try, so an unreachable server and an unreadable
            // manifest end in the same step 1 message. The return comes before inconsistent_files
            // is cleared, so the verdicts of an earlier check stay.
            entries = manifest_entries(get(HASH_URL));
        } catch (const std::exception& ex) {
            status.reset();
            say(Text("❌ 步骤1失败", failure).append(": ").append(describe_failure(ex)));
            return;
        }
        say(Text("✅ 步骤1完成", success).append(": 成功获取 " + std::to_string(entries.size()) + " 个文件的哈希信息"));
    }

    say_after_blank(Text("步骤2/3: 校验 " + std::to_string(entries.size()) + " 个文件完整性", step));
    console::Progress progress(console_, check_look());
    progress.set_total(entries.size());
    progress.set_description(Text("正在校验文件..."));
    // The callback below appends, so without this a second check on the same object would mix its
    // verdicts with the old ones.
    inconsistent_files.clear();
    progress.start();
    // The index i pairs each verdict with its manifest entry. The callback appends to a plain
    // vector without a lock, so its calls must not overlap, and the list is in manifest order only
    // if they come in that order.
    check_files(APP_PATH, entries, [&](std::size_t i, const FileCheck& result) {
        progress.set_description(Text("校验中: ").append(entries[i].name));
        inconsistent_files.push_back({entries[i], result});
        progress.advance();
    });
    progress.stop();

    say_after_blank(Text("步骤3/3: 校验结果汇总", step));
    // Each file lands in exactly one counter. With ten files, seven passed, one mismatched, one
    // missing and one unreadable, the table shows 7, 2 and 1.
    std::size_t passed = 0, failed = 0, errors = 0;
    for (const auto& [file, result] : inconsistent_files) {
        if (result.state == FileCheck::State::passed) ++passed;
        else if (repairable(result)) ++failed;
        else ++errors;
    }
    auto summary = result_table();
    summary.add_column({Text("状态"), console::Align::center}).add_column({Text("文件数量"), console::Align::center});
    summary.add_row({Text("✅ 校验通过", green), Text(std::to_string(passed))});
    summary.add_row({Text("❌ 校验失败/缺失", red), Text(std::to_string(failed))});
    summary.add_row({Text("⚠️  校验错误", yellow), Text(std::to_string(errors))});
    console_.print(summary);

    if (failed == 0 && errors == 0) {
        say_after_blank(Text("🎉 所有文件均通过校验！", success));
        return;
    }
    say_after_blank(Text("❌ 异常文件详情", failure));
    auto details = result_table();
    details.add_column({Text("文件名")}).add_column({Text("状态")});
    for (const auto& [file, result] : inconsistent_files) {
        // Files whose check ended in an error are listed too, with their reason, although the
        // repair will skip them.
        if (result.state != FileCheck::State::passed) details.add_row({Text(file.name), status_text(result)});
    }
    console_.print(details);
    // Reached only when some file did not pass. If all of those were check errors,
    // download_missing_files finds nothing to repair, says so and returns.
    if (auto_repair) {
        say_after_blank(Text("⚠️  启动自动修复...", warning));
        download_missing_files();
    }
}

namespace {

// The repair as the console shows it: one bar, over the bytes of the file under way when its
// size is known and over the files otherwise; its text counts what the bar counts.
class CliRepair final : public RepairObserver {
public:
    CliRepair(console::Console& console, std::size_t count) : console_(console), count_(count), progress_(console, look()) {}
    // Stops the bar on every way out, including an exception from the repair, and also when no
    // file was ever started.
    ~CliRepair() override { progress_.stop(); }

    void closing_nerio() override { closing_.emplace(console_, Text("🔌 关闭 Nerio.exe 中...", warning)); }
    void nerio_closed() override {
        closing_.reset();
        console_.print(Text("✅ 已关闭 Nerio.exe", success));
    }
    void file_started(std::size_t index, const ManifestEntry& file) override {
        // The bar starts with the first file instead of in the constructor, so a closing_ spinner
        // shown before that does not share the console with it.
        if (!started_) {
            count_files(0);
            progress_.set_description(Text("修复中..."));
            progress_.start();
            started_ = true;
        }
        // The index counts from zero, so it equals the number of files already dealt with: at the
        // third of five files the bar stands at 2 of 5.
        count_files(index);
        index_ = index;
        // Shared with the frame's drawing; the text is made when a frame is drawn (the count
        // changes after every 8 KiB).
        bytes_ = std::make_shared<Bytes>();
        // The maker holds its own reference to this file's Bytes. When the next file gets a new
        // one, a frame still drawn with the old maker keeps valid numbers of its own file. The two
        // counts passed in are ignored, since the bar may be counting files.
        progress_.set_description(console::Progress::DescriptionMaker(
            [bytes = bytes_, name = file.name, files = files_text(index)](std::uint64_t, std::uint64_t) {
                Text text = Text("修复: ").append(name);
                const auto size = bytes->size.load();
                const auto written = bytes->written.load();
                // Size 0 means the length is unknown: the text then shows the position, such as "
                // (2/5)", and the amount received once there is some.
                if (size == 0) {
                    text.append(files);
                    if (written > 0) text.append(" ").append(NerioCLI::_format_size(static_cast<double>(written)));
                    return text;
                }
                return text.append(" ")
                    .append(NerioCLI::_format_size(static_cast<double>(written)))
                    .append(" / ")
                    .append(NerioCLI::_format_size(static_cast<double>(size)));
            }));
    }
    // Also resets the written count, so a repeated call for the same file starts its bar from zero
    // again.
    void file_size(std::uint64_t total) override {
        bytes_->size = total;
        bytes_->written = 0;
        // Without a size the bar goes back to counting files. This callback gets no index, hence
        // the one remembered by file_started.
        if (total == 0) {
            count_files(index_);
            return;
        }
        progress_.set_counting_bytes(true);
        progress_.set_total(total);
        progress_.set_completed(0);
    }
    void file_progress(std::uint64_t written) override {
        bytes_->written = written;
        // While the bar counts files, a byte count must not reach it: 8192 bytes would read as
        // 8192 finished files.
        if (bytes_->size.load() > 0) progress_.set_completed(written);
    }
    void file_repaired(std::size_t index, const ManifestEntry& file) override {
        say_after_blank(Text("✅ 修复成功", success).append(": ").append(file.name));
        file_ended(index, file);
    }
    void file_failed(std::size_t index, const ManifestEntry& file, const std::exception& why) override {
        say_after_blank(
            Text("❌ 修复失败", failure).append(": ").append(file.name).append(" → ").append(describe_failure(why)));
        file_ended(index, file);
    }

private:
    // Written by the repair's callbacks and read when a frame is drawn, possibly on different
    // threads, hence atomics.
    struct Bytes {
        std::atomic<std::uint64_t> size{0}, written{0};
    };
    static console::ProgressLook look() {
        console::ProgressLook look = check_look();
        look.speed = true;
        look.size_format = [](double bytes) { return format_size(bytes); };
        return look;
    }
    // Turns the zero-based index into a position for the reader: index 1 of 5 files gives "
    // (2/5)".
    std::string files_text(std::size_t index) const {
        return " (" + std::to_string(index + 1) + "/" + std::to_string(count_) + ")";
    }
    // Sets unit, total and position together, because the previous file may have left the bar
    // counting bytes with that file's size as its total.
    void count_files(std::uint64_t done) {
        progress_.set_counting_bytes(false);
        progress_.set_total(count_);
        progress_.set_completed(done);
    }
    // Between files the bar counts files again, and so does its text.
    void file_ended(std::size_t index, const ManifestEntry& file) {
        // A failed file counts as done as well, so the bar reaches its end even when some repairs
        // fail.
        count_files(index + 1);
        progress_.set_description(Text("修复: ").append(file.name).append(files_text(index)));
    }
    void say_after_blank(const Text& text) {
        console_.print(Text());
        console_.print(text);
    }

    console::Console& console_;
    const std::size_t count_;
    console::Progress progress_;
    std::optional<console::Status> closing_;
    // Never null, so the size and progress callbacks can write through it without a check.
    std::shared_ptr<Bytes> bytes_ = std::make_shared<Bytes>();
    std::size_t index_ = 0;
    bool started_ = false;
};

}  // namespace

// Takes its work from the last integrity_check and copies the manifest entries out, leaving the
// stored verdicts unchanged: a repaired file keeps its old verdict until the next check.
void NerioCLI::download_missing_files() {
    std::vector<ManifestEntry> files;
    for (const auto& [file, result] : inconsistent_files) {
        if (repairable(result)) files.push_back(file);
    }
    if (files.empty()) {
        say(Text("✅ 无需要修复的文件", success));
        return;
    }
    say_after_blank(Text("📥 开始修复 " + std::to_string(files.size()) + " 个异常文件", step));
    RepairSummary summary;
    {
        // The block ends the observer's life, and with it the bar, before the summary is printed.
        CliRepair observer(console_, files.size());
        // The command line resolves the names against the application folder and tries every file.
        const RepairOptions options{APP_PATH, false, nullptr};
        // Runs the repair on another thread while this one waits in get(). That wait keeps the
        // captured references valid, and an exception from the repair is rethrown here.
        summary = std::async(std::launch::async, [&] { return repair_files(files, options, observer); }).get();
    }
    say_after_blank(Text("📊 修复结果汇总", step));
    auto table = result_table();
    table.add_column({Text("总文件数"), console::Align::center})
        .add_column({Text("修复成功"), console::Align::center})
        .add_column({Text("修复失败"), console::Align::center});
    // Failures are whatever was not repaired: with 5 files and 4 repaired the last column shows 1.
    table.add_row({Text(std::to_string(files.size())), Text(std::to_string(summary.repaired), green),
                   Text(std::to_string(files.size() - summary.repaired), red)});
    console_.print(table);
}

}  // namespace nerio
