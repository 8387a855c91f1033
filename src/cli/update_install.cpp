// The installation phase of the `update` command: reuse or download the package, verify it,
// close Nerio.exe and launch the extraction.
#include <optional>

#include "cli/nerio_cli.h"
#include "cli/styles.h"
#include "console/live.h"
#include "const/paths.h"
#include "util/update/difference_update.h"
#include "util/download/download.h"
#include "util/update/package.h"
#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/platform/fs.h"
#include "util/process/nerio_control.h"
#include "util/base/size_text.h"

namespace nerio {

using console::Text;
using namespace cli_style;

namespace {

// The look of a byte download's display: a bold cyan description, the bar, the percentage, the
// speed and the time remaining.
console::ProgressLook download_look() {
    console::ProgressLook look;
    look.description = hint;
    look.speed = true;
    look.size_format = [](double bytes) { return format_size(bytes); };
    return look;
}

Text resumed_line(std::uint64_t held, std::uint64_t total) {
    Text line = Text("继续下载:", bold)
                    .append(" 已有 ")
                    .append(NerioCLI::_format_size(static_cast<double>(held)));
    if (total > 0) line.append(" / ").append(NerioCLI::_format_size(static_cast<double>(total)));
    return line;
}

std::string package_path() { return path_to_utf8(std::filesystem::path(TEMP_DOWNLOAD_FILE).make_preferred()); }

bool package_exists() {
    std::error_code ec;
    return std::filesystem::exists(TEMP_DOWNLOAD_FILE, ec);
}

}  // namespace

bool NerioCLI::pre_check() {
    if (!package_exists()) return false;
    say_after_blank(labelled("⚠️  检测到已下载的更新包:", warning, package_path()));
    const console::Status status(console_, Text("🔍 正在校验更新包完整性...", step), console::Status::Spinner::line);
    return hash_check();
}

bool NerioCLI::hash_check() {
    try {
        if (!version_response) throw NerioError("no release to check against");
        if (nerio::hash_check(version_response->data)) {
            say(Text("✅ 哈希校验通过", success));
            return true;
        }
        say(Text("❌ 哈希校验失败（文件可能损坏）", failure));
        if (package_exists()) {
            std::filesystem::remove(TEMP_DOWNLOAD_FILE);
            say(labelled("🗑️  已删除损坏的更新包:", hint, package_path()));
        }
        return false;
    } catch (const std::exception& ex) {
        say(labelled("❌ 校验过程出错:", failure, describe_failure(ex)));
        return false;
    }
}

bool NerioCLI::download_update() {
    if (!version_response) {
        say(Text("❌ 无远程版本信息，无法下载", failure));
        return false;
    }
    say_after_blank(Text("📥 开始下载更新包", step).append(": " + version_response->data.version_name));

    console::Progress progress(console_, download_look());
    progress.set_description(Text("下载中...", bold));
    progress.set_total(0);
    const SizeCallback on_size = [&](std::uint64_t total) {
        if (total > 0) {
            progress.set_total(total);
        } else {
            progress.set_total(0);
            progress.set_description(Text("获取文件大小中...", warning));
        }
    };
    // The count changes after every 8 KiB: its text is made when a frame is drawn.
    const auto downloading = [](std::uint64_t written, std::uint64_t total) {
        Text text = Text("下载中: ").append(_format_size(static_cast<double>(written)));
        // Without a length there is no total to show: the bar moves instead.
        if (total > 0) text.append(" / ").append(_format_size(static_cast<double>(total)));
        return text.styled(bold);
    };
    const ProgressCallback on_progress = [&](std::uint64_t written) {
        progress.set_completed(written);
        progress.set_description(console::Progress::DescriptionMaker(downloading));
    };
    // As curl -C says where it resumes: the bytes held, above the display.
    const ResumeCallback on_resume = [&](std::uint64_t held) {
        progress.resume_from(held);
        say(resumed_line(held, progress.total()));
    };
    progress.start();
    try {
        download_update_async(version_response->data, DOWNLOAD_TIMEOUT, on_size, on_progress, {},
                              on_resume)
            .get();
    } catch (const std::exception& ex) {
        say_after_blank(labelled("❌ 下载失败:", failure, describe_failure(ex)));
        // Every prefix failed: what each one last met, so that the user can tell a dead prefix
        // from a network that reaches none.
        for (const auto& line : describe_sources(ex)) say(Text("   • ").append(line));
        progress.stop();
        return false;
    }
    progress.stop();
    say_after_blank(Text("✅ 下载完成！", success));
    say(Text("   ").append(progress.summary()));
    return true;
}

bool NerioCLI::update_by_difference() {
    if (!version_response) return false;
    std::optional<console::Progress> progress;
    std::optional<console::Status> closing;
    std::uint64_t total = 0;
    std::optional<console::Status> working;
    DifferenceHooks hooks;
    hooks.on_step = [&](const std::string& text) { working.emplace(console_, Text("🔍 " + text, step)); };
    hooks.on_plan = [&](const DifferencePlan& plan) {
        working.reset();
        total = plan.bytes;
        say_after_blank(Text("📦 增量更新", step)
                            .append(": " + std::to_string(plan.files.size()) + " 个文件，共 " +
                                    (plan.bytes > 0 ? format_size(static_cast<double>(plan.bytes)) : "大小未知") +
                                    "（完整包 " +
                                    format_size(static_cast<double>(plan.package_bytes)) + "）"));
        if (plan.files.empty()) return;
        progress.emplace(console_, download_look());
        progress->set_description(Text("下载中...", bold));
        progress->set_total(total);
        progress->start();
    };
    hooks.on_progress = [&](std::uint64_t held) {
        if (!progress) return;
        // A mirror that announced no size for a file: the total grows with what arrives.
        if (held > total) progress->set_total(total = held);
        progress->set_completed(held);
        progress->set_description(Text("下载中: ")
                                      .append(_format_size(static_cast<double>(held)))
                                      .append(" / ")
                                      .append(_format_size(static_cast<double>(total)))
                                      .styled(bold));
    };
    hooks.on_staged = [&] {
        if (!progress) return;
        progress->stop();
        say(Text("✅ 文件下载完成，均已通过校验", success));
        say(Text("   ").append(progress->summary()));
        progress.reset();
    };
    hooks.before_close = [&] { closing.emplace(console_, Text("🔌 正在关闭运行中的 Nerio.exe...", warning)); };
    hooks.after_close = [&] {
        closing.reset();
        say(Text("✅ 已关闭 Nerio.exe", success));
    };
    const auto outcome = nerio::update_by_difference(version_response->data, hooks);
    working.reset();
    if (progress) progress->stop();
    switch (outcome.result) {
        case DifferenceOutcome::Result::not_bound:
            return false;
        case DifferenceOutcome::Result::fell_back:
            say_after_blank(labelled("⚠️  增量更新不可用，改为下载完整更新包:", warning, outcome.reason));
            return false;
        case DifferenceOutcome::Result::nerio_running:
            say(Text("❌ Nerio.exe 仍在运行，无法关闭，已取消更新。请关闭 Nerio 后重新运行更新", failure));
            return true;
        case DifferenceOutcome::Result::interrupted:
            say(labelled("❌ 增量更新未能完成:", failure, outcome.reason));
            say(Text("💡 提示:", hint).append(" 下次启动更新程序时将继续完成更新"));
            return true;
        case DifferenceOutcome::Result::applied:
            break;
    }
    say_after_blank(Text("✅ 增量更新完成", success));
    say(Text("💡 提示:", hint).append(" 请重新启动 Nerio"));
    return true;
}

void NerioCLI::finish_interrupted_update(console::Console& console) {
    std::error_code ec;
    if (!std::filesystem::exists(difference_journal(), ec)) return;  // also when temp/ cannot be read
    std::optional<console::Status> status;
    status.emplace(console, Text("🔧 正在完成上次中断的增量更新...", warning));
    const auto earlier = nerio::finish_interrupted_update();
    status.reset();
    using State = InterruptedUpdate::State;
    switch (earlier.state) {
        case State::none:
        case State::superseded:
            break;
        case State::finished:
            console.print(Text("✅ 已完成上次中断的增量更新", success)
                              .append(" (" + earlier.version + ", " + std::to_string(earlier.files) + " 个文件)"));
            break;
        case State::pending:
            console.print(labelled("⚠️  上次中断的增量更新尚未完成:", warning, earlier.problem));
            console.print(Text("💡 提示:", hint).append(" 请关闭 Nerio 后重新运行更新"));
            break;
        case State::abandoned:
            // The version is still the old one: a new update fetches what is missing.
            console.print(labelled("❌ 上次中断的增量更新无法完成，已放弃:", failure, earlier.problem));
            console.print(Text("💡 提示:", hint).append(" 请重新运行更新"));
            break;
    }
}

bool NerioCLI::unzip_update() {
    say_after_blank(Text("📦 开始解压更新包", step));
    if (!package_exists()) {
        say(Text("❌ 未找到更新包，解压失败", failure));
        return false;
    }
    std::optional<console::Status> closing;
    close_nerio([&] { closing.emplace(console_, Text("🔌 正在关闭运行中的 Nerio.exe...", warning)); },
                [&] {
                    closing.reset();
                    say(Text("✅ 已关闭 Nerio.exe", success));
                });
    // Files of a Nerio.exe still running could not be replaced: no half-updated installation.
    if (!wait_for_nerio_exit()) {
        say(Text("❌ Nerio.exe 仍在运行，无法关闭，已取消解压。请关闭 Nerio 后重新运行更新", failure));
        return false;
    }
    if (!extraction_tool_exists()) {
        say(labelled("❌ 解压工具缺失:", failure, path_to_utf8(extraction_tool_path().make_preferred())));
        say(Text("💡 提示:", hint).append(" 请手动解压 " + package_path() + " 到当前文件夹"));
        return false;
    }
    try {
        const std::string command = extraction_command_text(ToolForm::full_path);
        launch_extraction(ToolForm::full_path, [&](const std::string& why) {
            say(labelled("⚠️  无法移开正在运行的更新程序，解压将无法替换它:", warning, why));
        });
        say_after_blank(Text("✅ 已启动解压程序", success));
        say(Text("解压命令:", bold).append(" ").append(command, blue));
        say(Text("💡 提示:", hint).append(" 解压完成后请重新启动 Nerio"));
        return true;
    } catch (const std::exception& ex) {
        say(labelled("❌ 解压失败:", failure, describe_failure(ex)));
        return false;
    }
}

}  // namespace nerio
