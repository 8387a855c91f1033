// The installation phase of the `update` command as the console shows it: the core's update flow
// (util/update/update_flow.h) decides the steps, this observer prints each one.
#include <optional>
#include <string>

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
#include "util/update/update_flow.h"
#include "util/base/size_text.h"

namespace nerio {

using console::Text;
using namespace cli_style;

namespace {

// The look of a byte download's display: a bold cyan description, the bar, the percentage, the
// speed and the time remaining.
console::ProgressLook download_look() {
    // Both the full download and the difference download build their display from this look, so a
    // change here shows in the two of them.
    console::ProgressLook look;
    look.description = hint;
    look.speed = true;
    look.size_format = [](double bytes) { return format_size(bytes); };
    return look;
}

// A total of 0 stands for an unknown length: the line then ends after the bytes already held, with
// no slash and no second figure.
Text resumed_line(std::uint64_t held, std::uint64_t total) {
    Text line = Text("继续下载:", bold)
                    .append(" 已有 ")
                    .append(NerioCLI::_format_size(static_cast<double>(held)));
    if (total > 0) line.append(" / ").append(NerioCLI::_format_size(static_cast<double>(total)));
    return line;
}

std::string package_path() { return path_to_utf8(std::filesystem::path(TEMP_DOWNLOAD_FILE).make_preferred()); }

// The `update` command's view of the flow: messages, spinners and the progress displays.
class CliUpdate final : public UpdateObserver {
public:
    // One observer serves one run. install_update() builds it on its own stack from itself and its
    // console, so both outlive it.
    CliUpdate(NerioCLI& cli, console::Console& console) : cli_(cli), console_(console) {}

    void another_update_running() override {
        say_after_blank(Text(std::string("❌ ") + std::string(ANOTHER_UPDATE_RUNNING), failure));
    }
    std::optional<VersionResponseData> release() override {
        cli_.get_local_version();
        // On false the announcement speaks to the user and no release is returned. On true, the
        // line below relies on _get_remote_version() having filled version_response.
        if (!cli_._get_remote_version()) {
            cli_.update_announcement();
            return std::nullopt;
        }
        return cli_.version_response->data;
    }

    void kept_package_found() override {
        say_after_blank(labelled("⚠️  检测到已下载的更新包:", warning, package_path()));
        // The spinner stays in checking_ from here until check_ended() resets it.
        checking_.emplace(console_, Text("🔍 正在校验更新包完整性...", step), console::Status::Spinner::line);
    }
    void kept_package_used() override { say(Text("⚠️  直接使用已校验通过的更新包", warning)); }
    void check_ended(const PackageVerdict& verdict) override {
        // The spinner goes before the verdict is printed. Resetting an empty optional does
        // nothing, so a check that began without a spinner can end here as well.
        checking_.reset();
        switch (verdict.state) {
            case PackageVerdict::State::passed:
                say(Text("✅ 哈希校验通过", success));
                break;
            case PackageVerdict::State::failed:
                say(Text("❌ 哈希校验失败（文件可能损坏）", failure));
                break;
            case PackageVerdict::State::error:
                say(labelled("❌ 校验过程出错:", failure, verdict.error));
                break;
        }
    }
    void package_deleted() override { say(labelled("🗑️  已删除损坏的更新包:", hint, package_path())); }

    DifferenceHooks difference_hooks() override;
    void difference_ended(const DifferenceOutcome& outcome) override;

    void download_started(const VersionResponseData& release) override {
        say_after_blank(Text("📥 开始下载更新包", step).append(": " + release.version_name));
        // The display must exist before download_size(), download_progress(), download_resumed()
        // or download_ended() is called, as they use download_ without testing it. emplace() also
        // destroys a display left from before.
        download_.emplace(console_, download_look());
        download_->set_description(Text("下载中...", bold));
        download_->set_total(0);
        download_->start();
    }
    void download_size(std::uint64_t total) override {
        download_->set_total(total);
        // The label set here lasts until the first download_progress() replaces it with the
        // running count.
        if (total == 0) download_->set_description(Text("获取文件大小中...", warning));
    }
    void download_progress(std::uint64_t written) override {
        download_->set_completed(written);
        // The count changes after every 8 KiB: its text is made when a frame is drawn.
        download_->set_description(console::Progress::DescriptionMaker([](std::uint64_t done, std::uint64_t total) {
            // The maker captures nothing: both counts reach it as arguments at drawing time, so it
            // does not depend on this observer.
            Text text = Text("下载中: ").append(NerioCLI::_format_size(static_cast<double>(done)));
            // Without a length there is no total to show: the bar moves instead.
            if (total > 0) text.append(" / ").append(NerioCLI::_format_size(static_cast<double>(total)));
            return text.styled(bold);
        }));
    }
    // As curl -C says where it resumes: the bytes held, above the display.
    void download_resumed(std::uint64_t held) override {
        // The total printed next is the display's own. If download_size() has not come yet, it is
        // still the 0 from download_started() and the line shows the held bytes alone.
        download_->resume_from(held);
        say(resumed_line(held, download_->total()));
    }
    // A null pointer means success. The display is stopped but not emptied, because the summary is
    // read from it after the stop.
    void download_ended(const std::exception* failed) override {
        if (failed) {
            say_after_blank(labelled("❌ 下载失败:", failure, describe_failure(*failed)));
            // Every prefix failed: what each one last met, so that the user can tell a dead prefix
            // from a network that reaches none.
            for (const auto& line : describe_sources(*failed)) say(Text("   • ").append(line));
            download_->stop();
            return;
        }
        download_->stop();
        say_after_blank(Text("✅ 下载完成！", success));
        say(Text("   ").append(download_->summary()));
    }

    void extraction_started() override { say_after_blank(Text("📦 开始解压更新包", step)); }
    // The spinner runs until nerio_closed() takes it away. The difference hooks call the same two
    // methods, so both ways of updating show the closing alike.
    void closing_nerio() override { closing_.emplace(console_, Text("🔌 正在关闭运行中的 Nerio.exe...", warning)); }
    void nerio_closed() override {
        closing_.reset();
        say(Text("✅ 已关闭 Nerio.exe", success));
    }
    void nerio_still_running() override {
        say(Text("❌ Nerio.exe 仍在运行，无法关闭，已取消解压。请关闭 Nerio 后重新运行更新", failure));
    }
    void package_missing() override { say(Text("❌ 未找到更新包，解压失败", failure)); }
    void tool_missing() override {
        say(labelled("❌ 解压工具缺失:", failure, path_to_utf8(extraction_tool_path().make_preferred())));
        say(Text("💡 提示:", hint).append(" 请手动解压 " + package_path() + " 到当前文件夹"));
    }
    // A warning and nothing more: this call has no result through which it could ask the flow to
    // stop.
    void not_set_aside(const std::string& why) override {
        say(labelled("⚠️  无法移开正在运行的更新程序，解压将无法替换它:", warning, why));
    }
    // The tool has only been started at this point, which is why the hint speaks of the end of the
    // extraction as still to come.
    void launched(const std::string& command) override {
        say_after_blank(Text("✅ 已启动解压程序", success));
        say(Text("解压命令:", bold).append(" ").append(command, blue));
        say(Text("💡 提示:", hint).append(" 解压完成后请重新启动 Nerio"));
    }
    void launch_failed(const std::string& why) override { say(labelled("❌ 解压失败:", failure, why)); }

private:
    void say(const Text& text) { console_.print(text); }
    void say_after_blank(const Text& text) {
        console_.print(Text());
        console_.print(text);
    }

    NerioCLI& cli_;
    console::Console& console_;
    // A filled optional is a spinner on show: emplace() starts it and reset() ends it. checking_
    // belongs to the package check, closing_ to the closing of Nerio.exe and working_ to the steps
    // of a difference update.
    std::optional<console::Status> checking_, closing_, working_;
    // Shared by the difference download and the full one, so difference_ended() empties it before
    // a fallback to the full package can fill it again.
    std::optional<console::Progress> download_;
    // The total shown for a difference download: it starts as the plan's byte count and
    // on_progress raises it when more arrives.
    std::uint64_t staged_total_ = 0;
};

// The steps show a spinner, the plan replaces it with a progress display, progress moves that
// display and staging closes it. The hooks capture this, so the observer must outlive their last
// call; in install_update() it outlives the whole run.
DifferenceHooks CliUpdate::difference_hooks() {
    DifferenceHooks hooks;
    // emplace() destroys the previous step's spinner before it makes the new one, so two steps are
    // not on show together.
    hooks.on_step = [this](const std::string& text) { working_.emplace(console_, Text("🔍 " + text, step)); };
    hooks.on_plan = [this](const DifferencePlan& plan) {
        working_.reset();
        staged_total_ = plan.bytes;
        say_after_blank(Text("📦 增量更新", step)
                            .append(": " + std::to_string(plan.files.size()) + " 个文件，共 " +
                                    (plan.bytes > 0 ? format_size(static_cast<double>(plan.bytes)) : "大小未知") +
                                    "（完整包 " + format_size(static_cast<double>(plan.package_bytes)) + "）"));
        // With nothing to fetch no display is made, and for that reason on_progress and on_staged
        // test download_ first.
        if (plan.files.empty()) return;
        download_.emplace(console_, download_look());
        download_->set_description(Text("下载中...", bold));
        download_->set_total(staged_total_);
        download_->start();
    };
    hooks.on_progress = [this](std::uint64_t held) {
        if (!download_) return;
        // A mirror that announced no size for a file: the total grows with what arrives.
        if (held > staged_total_) download_->set_total(staged_total_ = held);
        // By now the total is at least held: with a total of 1000 and 1500 bytes held, both
        // figures read 1500 and the bar does not pass its end.
        download_->set_completed(held);
        download_->set_description(Text("下载中: ")
                                       .append(NerioCLI::_format_size(static_cast<double>(held)))
                                       .append(" / ")
                                       .append(NerioCLI::_format_size(static_cast<double>(staged_total_)))
                                       .styled(bold));
    };
    hooks.on_staged = [this] {
        if (!download_) return;
        download_->stop();
        say(Text("✅ 文件下载完成，均已通过校验", success));
        say(Text("   ").append(download_->summary()));
        // Emptied so that difference_ended() does not stop the same display a second time.
        download_.reset();
    };
    hooks.before_close = [this] { closing_nerio(); };
    hooks.after_close = [this] { nerio_closed(); };
    return hooks;
}

void CliUpdate::difference_ended(const DifferenceOutcome& outcome) {
    // A difference update can end at different steps, with a spinner or a progress display still
    // live. Both are cleared before the result is printed, whatever it is.
    working_.reset();
    if (download_) download_->stop();
    download_.reset();
    switch (outcome.result) {
        case DifferenceOutcome::Result::not_bound:
            return;
        case DifferenceOutcome::Result::fell_back:
            say_after_blank(labelled("⚠️  增量更新不可用，改为下载完整更新包:", warning, outcome.reason));
            return;
        case DifferenceOutcome::Result::nerio_running:
            say(Text("❌ Nerio.exe 仍在运行，无法关闭，已取消更新。请关闭 Nerio 后重新运行更新", failure));
            return;
        // The hint counts on the journal of the difference update:
        // NerioCLI::finish_interrupted_update() looks for it and carries on from there.
        case DifferenceOutcome::Result::interrupted:
            say(labelled("❌ 增量更新未能完成:", failure, outcome.reason));
            say(Text("💡 提示:", hint).append(" 下次启动更新程序时将继续完成更新"));
            return;
        case DifferenceOutcome::Result::applied:
            say_after_blank(Text("✅ 增量更新完成", success));
            say(Text("💡 提示:", hint).append(" 请重新启动 Nerio"));
            return;
    }
}

}  // namespace

// Returns true only when the extraction tool was started. False is not always a failure: an update
// applied by difference also ends in false, as no extraction is under way.
bool NerioCLI::install_update() {
    CliUpdate observer(*this, console_);
    UpdateFlowOptions options;
    // The command line deletes a package that fails its check, looks for the package before it
    // closes Nerio.exe, stops after a failed download and names the tool by its full path.
    options.delete_failed_package = true;
    switch (run_update(options, observer)) {
        case UpdateEnd::launched:
            return true;
        case UpdateEnd::download_failed:
            say(Text("❌ 下载失败，更新流程终止", failure));
            return false;
        case UpdateEnd::check_failed:
            say(Text("❌ 校验失败，更新流程终止", failure));
            return false;
        case UpdateEnd::not_launched:
            print_closing_lines();
            return false;
        case UpdateEnd::not_run:
        // No line is added here, since difference_ended() has already told the user how the
        // difference update went.
        case UpdateEnd::by_difference:
            return false;
    }
    return false;
}

// Does nothing visible when there is no journal, so an ordinary start prints no line. Otherwise a
// spinner covers the work and one result is reported.
void NerioCLI::finish_interrupted_update(console::Console& console) {
    std::error_code ec;
    if (!std::filesystem::exists(difference_journal(), ec)) return;  // also when temp/ cannot be read
    std::optional<console::Status> status;
    status.emplace(console, Text("🔧 正在完成上次中断的增量更新...", warning));
    // The namespace must be written out: inside this class the bare name finds the member function
    // itself, which hides the free one.
    const auto earlier = nerio::finish_interrupted_update();
    status.reset();
    using State = InterruptedUpdate::State;
    switch (earlier.state) {
        // These two states have no message: the user sees the spinner come and go.
        case State::none:
        case State::superseded:
            break;
        case State::finished:
            console.print(Text("✅ 已完成上次中断的增量更新", success)
                              .append(" (" + earlier.version + ", " + std::to_string(earlier.files) + " 个文件)"));
            break;
        // Pending and abandoned differ in what is left to do: the first asks the user to close
        // Nerio before the next run, the second has been given up and needs a new update.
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

}  // namespace nerio
