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
#include "util/base/size_text.h"

namespace nerio {

using console::Style;
using console::Text;
using namespace cli_style;

namespace {

constexpr std::string_view kPassed = "校验通过";
constexpr std::string_view kMismatch = "哈希不匹配";
constexpr std::string_view kMissing = "文件缺失";
constexpr std::string_view kErrorPrefix = "校验错误: ";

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

void NerioCLI::integrity_check(bool auto_repair) {
    console_.print(console::Panel(Text("📋 Nerio 文件完整性检查", success), green));

    std::vector<ManifestEntry> entries;
    {
        std::optional<console::Status> status;
        status.emplace(console_, Text("步骤1/3: 获取远程哈希列表...", step));
        try {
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
    inconsistent_files.clear();
    expected_digests.clear();
    for (const auto& entry : entries) expected_digests[entry.name] = entry.expected;
    progress.start();
    check_files(APP_PATH, entries, [&](std::size_t i, const FileCheck& result) {
        progress.set_description(Text("校验中: ").append(entries[i].name));
        switch (result.state) {
            case FileCheck::State::passed:
                inconsistent_files.emplace_back(entries[i].name, kPassed, "green");
                break;
            case FileCheck::State::mismatch:
                inconsistent_files.emplace_back(entries[i].name, kMismatch, "red");
                break;
            case FileCheck::State::missing:
                inconsistent_files.emplace_back(entries[i].name, kMissing, "red");
                break;
            case FileCheck::State::error:
                inconsistent_files.emplace_back(entries[i].name, std::string(kErrorPrefix) + result.error, "yellow");
                break;
        }
        progress.advance();
    });
    progress.stop();

    say_after_blank(Text("步骤3/3: 校验结果汇总", step));
    std::size_t passed = 0, failed = 0, errors = 0;
    for (const auto& [name, status, colour] : inconsistent_files) {
        if (status == kPassed) ++passed;
        else if (status == kMismatch || status == kMissing) ++failed;
        else if (status.find("校验错误") != std::string::npos) ++errors;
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
    for (const auto& [name, status, colour] : inconsistent_files) {
        if (status != kPassed) details.add_row({Text(name), Text(status, Style::parse(colour))});
    }
    console_.print(details);
    if (auto_repair) {
        say_after_blank(Text("⚠️  启动自动修复...", warning));
        download_missing_files();
    }
}

void NerioCLI::download_missing_files() {
    std::vector<std::string> names;
    for (const auto& [name, status, colour] : inconsistent_files) {
        if (status == kMissing || status == kMismatch) names.push_back(name);
    }
    if (names.empty()) {
        say(Text("✅ 无需要修复的文件", success));
        return;
    }
    say_after_blank(Text("📥 开始修复 " + std::to_string(names.size()) + " 个异常文件", step));
    std::optional<console::Status> closing;
    close_nerio([&] { closing.emplace(console_, Text("🔌 关闭 Nerio.exe 中...", warning)); },
                [&] {
                    closing.reset();
                    say(Text("✅ 已关闭 Nerio.exe", success));
                });

    // The bar counts the bytes of the file under way when its size is known, and files otherwise;
    // its text counts what the bar counts.
    console::ProgressLook look = check_look();
    look.speed = true;
    look.size_format = [](double bytes) { return format_size(bytes); };
    console::Progress progress(console_, look);
    const std::uint64_t count = names.size();
    const auto count_files = [&](std::uint64_t done) {
        progress.set_counting_bytes(false);
        progress.set_total(count);
        progress.set_completed(done);
    };
    count_files(0);
    progress.set_description(Text("修复中..."));
    progress.start();
    std::size_t repaired = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const std::string files = " (" + std::to_string(i + 1) + "/" + std::to_string(count) + ")";
        count_files(i);
        try {
            // Checked before, confined again: the folder may have changed since.
            const auto target = confine_to(APP_PATH, name);
            if (!target.path) throw NerioError(target.reason);
            std::filesystem::create_directories(target.path->parent_path());
            progress.set_description(Text("修复: ").append(name));
            // Shared with the downloading thread; the text is made when a frame is drawn (the
            // count changes after every 8 KiB).
            struct Bytes {
                std::atomic<std::uint64_t> size{0}, written{0};
            };
            const auto bytes = std::make_shared<Bytes>();
            progress.set_description(console::Progress::DescriptionMaker(
                [bytes, name, files](std::uint64_t, std::uint64_t) {
                    Text text = Text("修复: ").append(name);
                    const auto size = bytes->size.load();
                    const auto written = bytes->written.load();
                    if (size == 0) {
                        text.append(files);
                        if (written > 0)
                            text.append(" ").append(_format_size(static_cast<double>(written)));
                        return text;
                    }
                    return text.append(" ")
                        .append(_format_size(static_cast<double>(written)))
                        .append(" / ")
                        .append(_format_size(static_cast<double>(size)));
                }));
            const SizeCallback on_size = [&, bytes, i](std::uint64_t total) {
                bytes->size = total;
                bytes->written = 0;
                if (total > 0) {
                    progress.set_counting_bytes(true);
                    progress.set_total(total);
                    progress.set_completed(0);
                } else {
                    count_files(i);
                }
            };
            const ProgressCallback on_bytes = [&progress, bytes](std::uint64_t written) {
                bytes->written = written;
                if (bytes->size.load() > 0) progress.set_completed(written);
            };
            const auto expected = expected_digests.find(name);
            std::async(std::launch::async, [&] {
                download_verified_file(resource_file_url(name),
                                       expected == expected_digests.end() ? std::string() : expected->second,
                                       DOWNLOAD_TIMEOUT, on_size, on_bytes, *target.path);
            }).get();
            ++repaired;
            say_after_blank(Text("✅ 修复成功", success).append(": ").append(name));
        } catch (const std::exception& ex) {
            say_after_blank(Text("❌ 修复失败", failure)
                                .append(": ")
                                .append(name)
                                .append(" → ")
                                .append(describe_failure(ex)));
        }
        // Between files the bar counts files again, and so does its text.
        count_files(i + 1);
        progress.set_description(Text("修复: ").append(name).append(files));
    }
    progress.stop();
    say_after_blank(Text("📊 修复结果汇总", step));
    auto table = result_table();
    table.add_column({Text("总文件数"), console::Align::center})
        .add_column({Text("修复成功"), console::Align::center})
        .add_column({Text("修复失败"), console::Align::center});
    table.add_row({Text(std::to_string(names.size())), Text(std::to_string(repaired), green),
                   Text(std::to_string(names.size() - repaired), red)});
    console_.print(table);
}

}  // namespace nerio
