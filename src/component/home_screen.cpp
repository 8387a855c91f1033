/*
 * Runs the terminal home screen: it shows the installed and the latest version, answers keys and
 * carries out an update in the background. Mounting reads the local version, joins the log panel
 * to the logger and starts a fetch on a worker; the reply is kept under mutex_, and a newer
 * release reveals the update button. Pressing it starts another worker, where update() passes a
 * HomeUpdate observer to run_update(). Workers leave the widgets alone and post closures to ui_
 * instead. Byte counts travel through progress_, whose pending flag merges a burst of reports into
 * one redraw.
 */
#include "component/home_screen.h"

#include "component/log_sink.h"
#include "const/constants.h"
#include "const/paths.h"
#include "settings/settings.h"
#include "util/update/difference_update.h"
#include "util/update/update_flow.h"
#include "util/download/download.h"
#include "util/update/package.h"
#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/platform/fs.h"
#include "util/remote/local_version.h"
#include "util/base/log.h"
#include "util/process/nerio_control.h"
#include "util/remote/remaining_time.h"
#include "util/base/size_text.h"
#include "util/base/url.h"
#include "util/remote/version_order.h"

namespace nerio {

const char* const HomeScreen::SUB_TITLE_PREFIX = "Nerio 更新器 ";

std::string HomeScreen::sub_title() { return SUB_TITLE_PREFIX + std::string(VERSION); }

// Holds only the keys and their labels: the actions are in on_key(), so a key added here needs a
// branch there. The list is built on the first call and lives until the program ends, which makes
// the returned reference lasting.
const std::vector<view::KeyBinding>& HomeScreen::key_bindings() {
    static const std::vector<view::KeyBinding> bindings = {
        {"s", "设置"}, {"i", "文件完整性检查"}, {"q", "退出"},
        {"r", "刷新"}, {"l", "显示/隐藏日志"},
    };
    return bindings;
}

std::string HomeScreen::welcome_text() {
    return "欢迎使用 Nerio 更新器！作者: " + std::string(AUTHOR);
}

std::string HomeScreen::app_path_text() {
    return "当前目录: " + path_to_utf8(std::filesystem::path(APP_PATH).make_preferred());
}

// Gives the label without the remaining time. Once a reply carries an expiry time,
// _get_remote_version() replaces the label with a longer one.
std::string HomeScreen::update_channel_text() {
    return std::string("更新渠道: ") +
           (get_mirrorchyan_cdk().empty() ? "GitHub + 代理" : "Mirror 酱");
}

HomeScreen::HomeScreen(view::ScreenView& view, view::LogView& logger, view::AppControl& app,
                       view::UiThread& ui, ProcessTable* processes)
    : view_(view), logger_(logger), app_(app), ui_(ui), processes_(processes) {}

HomeScreen::~HomeScreen() {
    // The sink is empty if on_mount() never ran. Otherwise it must leave the logger, which
    // outlives this screen and would keep sending records to it. Shared pointers compare by
    // address, so other sinks stay.
    if (log_sink_) {
        auto& sinks = nerio::logger().sinks();
        const auto sink = std::static_pointer_cast<spdlog::sinks::sink>(log_sink_);
        std::erase(sinks, sink);
    }
}

void HomeScreen::on_mount() {
    // Must come before the fetch: the worker compares the latest version with local_version(),
    // which falls back to NO_VERSION while nothing has been read.
    get_local_version();
    // The panel becomes the logger's destination before the fetch starts: its first record shows.
    auto sink = std::make_shared<view::LogPanelSink>(ui_, logger_);
    nerio::logger().sinks().push_back(sink);
    // Kept so that the destructor can find this very sink among the logger's others.
    log_sink_ = sink;
    start_fetch();
}

// Returns true when the key was handled here and false for other keys. The comparison is exact, so
// a capital S is not the settings key.
bool HomeScreen::on_key(std::string_view key) {
    if (key == "s") {
        app_.switch_mode("settings");
    } else if (key == "i") {
        app_.switch_mode("integrity");
    } else if (key == "q") {
        app_.quit();
    } else if (key == "r") {
        action_refresh();
    } else if (key == "l") {
        action_show_logger();
    } else {
        return false;
    }
    return true;
}

void HomeScreen::start(std::function<void()> work) { tasks_.start(std::move(work)); }

void HomeScreen::wait_for_tasks() { tasks_.wait_all(); }

// Returns a copy made under the lock, so the caller can go on using it while a fetch stores a new
// one. It is empty until a first reply arrives, and a request that fails leaves the earlier reply
// in place.
std::optional<VersionResponseBody> HomeScreen::version_response() const {
    std::lock_guard lock(mutex_);
    return version_response_;
}

std::optional<std::string> HomeScreen::local_version() const {
    std::lock_guard lock(mutex_);
    return local_version_;
}

// Sets its label directly instead of posting, so it belongs on the UI thread;
// HomeUpdate::difference_ended() posts its call for that reason. The file is read before the lock
// is taken, which keeps the lock short.
void HomeScreen::get_local_version() {
    const std::string version = nerio::get_local_version();
    {
        std::lock_guard lock(mutex_);
        local_version_ = version;
    }
    view_.set_text("installed-version", "已安装的版本: " + version);
}

std::future<bool> HomeScreen::start_fetch() {
    // std::function needs a callable that can be copied and a promise can only be moved, hence the
    // shared pointer. Callers may drop the future: one that comes from a promise does not block
    // when destroyed.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    start([this, done] { done->set_value(_get_remote_version()); });
    return result;
}

void HomeScreen::action_refresh() {
    get_local_version();
    start_fetch();
}

void HomeScreen::action_show_logger() { logger_.toggle_shown(); }

void HomeScreen::check_code(long long code) {
    // Codes without a remark pass in silence. The text is copied into the closure because the
    // closure runs later, after this function has returned.
    if (const auto remark = error_remark(code)) {
        ui_.post([this, text = std::string(*remark)] { app_.toast(text, view::ToastKind::error); });
    }
}

std::string HomeScreen::check_remaining_time(long long expired_timestamp) {
    return remaining_time(expired_timestamp).text();
}

std::string HomeScreen::_format_size(double size_bytes) { return format_size(size_bytes); }

// Runs on a worker: it requests the release, stores the reply and posts the widget changes. It
// returns false when the request or a later step throws; in the second case the new reply is
// already stored.
bool HomeScreen::_get_remote_version() {
    try {
        logger().info("正在获取最新版本信息...");
        const VersionResponseBody reply = get_remote_version();
        {
            // Stored before the update button is revealed, so that a press on it finds a release
            // to install.
            std::lock_guard lock(mutex_);
            version_response_ = reply;
        }
        check_code(reply.code);
        const std::string latest =
            reply.data.version_name.empty() ? "获取失败" : reply.data.version_name;
        // A time of 0 means that the reply named no expiry, and the channel label stays as it is.
        // The text is worked out here on the worker; the closure only sets it.
        if (reply.data.cdk_expired_time != 0) {
            ui_.post([this, text = "更新渠道: Mirror 酱 - CDK 剩余: " +
                                   check_remaining_time(reply.data.cdk_expired_time)] {
                view_.set_text("update-channel", text);
            });
        }
        if (is_newer_version(latest, local_version().value_or(std::string(NO_VERSION)))) {
            ui_.post([this, note = reply.data.release_note] {
                view_.set_displayed("update-button", true);
                app_.bell();
                app_.toast("有新版本可用！", view::ToastKind::information);
                view_.set_markdown("release-note", note);
            });
        }
        ui_.post(
            [this, text = "最新的版本: " + latest] { view_.set_text("latest-version", text); });
        logger().info("获取成功");
        return true;
    } catch (const std::exception& ex) {
        logger().error("获取版本信息时发生错误: {}", describe_failure(ex));
        ui_.post([this] { view_.set_text("latest-version", "最新的版本: 获取失败"); });
        return false;
    }
}

void HomeScreen::on_update_pressed() {
    // exchange() sets the flag and returns its old value in one atomic step, so two presses cannot
    // both get past this line.
    if (update_running_.exchange(true)) return;  // the button ignores presses while a flow runs
    view_.set_available("update-button", false);
    start([this] {
        // Whatever ends the flow, the button comes back: a failure is logged, never the end of
        // the screen's updates.
        try {
            update();
        } catch (const std::exception& ex) {
            logger().error("更新时出错: {}", describe_failure(ex));
        }
        // This code runs on the worker, so the button is given back through the UI thread, while
        // the press itself could disable it directly.
        ui_.post([this] { view_.set_available("update-button", true); });
        update_running_ = false;
    });
}

// Merges reports that come faster than the UI thread draws. If 8, 16 and 24 KiB are reported
// before the closure runs, the first call posts it, the other two return at once, and the closure
// draws 24 KiB.
void HomeScreen::report_progress() {
    if (progress_.pending.exchange(true))
        return;  // an update is on its way and reads the latest values
    ui_.post([this] {
        // Cleared before the counts are read: a count stored after the read then finds the flag
        // down and posts a new closure. Cleared afterwards, the last count could be lost and the
        // bar left short.
        progress_.pending = false;
        const auto total = progress_.total.load();
        const auto completed = progress_.completed.load();
        view_.set_progress("download-progress", total, completed);
        // With nothing received yet, the label keeps the text it had.
        if (completed > 0) {
            view_.set_text("progress-label",
                           "下载中: " + _format_size(static_cast<double>(completed)) + " / " +
                               _format_size(static_cast<double>(total)));
        }
    });
}

// The home screen's view of the update flow: labels, the progress bar, toasts and the log. Every
// call comes on the flow's worker thread; widget changes go through the UI thread.
class HomeUpdate final : public UpdateObserver {
public:
    // A pointer lets each closure take its own copy as s. The screen must still exist when the
    // posted closures run.
    explicit HomeUpdate(HomeScreen& screen) : s_(&screen) {}

    void another_update_running() override {
        logger().error("{}", ANOTHER_UPDATE_RUNNING);
        s_->ui_.post([s = s_] { s->app_.toast(std::string(ANOTHER_UPDATE_RUNNING), view::ToastKind::error); });
    }
    std::optional<VersionResponseData> release() override {
        // Works on the reply already fetched and sends no new request. One copy serves the
        // comparison and the result, so a fetch ending in between cannot swap the release after it
        // was compared.
        const auto reply = s_->version_response();
        if (!reply) {
            logger().info("没有获取到版本信息，无法下载");
            s_->ui_.post([s = s_] { s->app_.toast("没有获取到版本信息，无法下载", view::ToastKind::information); });
            return std::nullopt;
        }
        // The button stays shown once a newer release was found, but a later fetch may have found
        // an older one (a release withdrawn): that one is never installed.
        bool newer = false;
        try {
            newer = is_newer_version(reply->data.version_name, s_->local_version().value_or(std::string(NO_VERSION)));
        } catch (const std::exception&) {
            // Versions that cannot be compared count as not newer, so nothing is installed on a
            // doubtful comparison.
            newer = false;
        }
        if (!newer) {
            logger().info("没有比已安装版本更新的版本，未更新");
            s_->ui_.post(
                [s = s_] { s->app_.toast("没有比已安装版本更新的版本，未更新", view::ToastKind::information); });
            return std::nullopt;
        }
        return reply->data;
    }

    void kept_package_found() override { logger().info("检测到已有下载的更新包，正在进行校验..."); }
    void check_started() override {
        s_->ui_.post([s = s_] { s->view_.set_text("progress-label", "正在校验文件完整性..."); });
        logger().info("正在校验文件完整性...");
    }
    // An error during the check counts as a failed check.
    void check_ended(const PackageVerdict& verdict) override {
        if (verdict.state == PackageVerdict::State::passed) {
            s_->ui_.post([s = s_] { s->view_.set_text("progress-label", "文件校验通过！"); });
            logger().info("文件校验通过！");
            return;
        }
        s_->ui_.post([s = s_] { s->view_.set_text("progress-label", "文件校验失败！"); });
        logger().error("文件校验失败，可能下载的文件已损坏，请重试！");
    }

    DifferenceHooks difference_hooks() override;
    void difference_ended(const DifferenceOutcome& outcome) override;

    void download_started(const VersionResponseData& release) override {
        // Only the completed count restarts here, since the total comes with download_size(). The
        // closure loads the total when it runs, so a size that arrives before then is already
        // shown.
        s_->progress_.completed = 0;
        s_->ui_.post([s = s_] {
            s->view_.set_displayed("progress-container", true);
            s->view_.set_progress("download-progress", s->progress_.total.load(), 0);
        });
        // The address in the record may carry credentials in its query: the log shows it without.
        VersionResponseData shown = release;
        // Changed on a copy: the release that the flow holds keeps its full address.
        shown.url = redact_url(shown.url);
        logger().info("开始下载更新包: {}", shown.to_string());
    }
    void download_size(std::uint64_t total) override {
        s_->progress_.total = total;
        s_->progress_.completed = 0;
        s_->report_progress();
    }
    void download_progress(std::uint64_t written) override {
        // Stored before the report: even when report_progress() returns early, the closure already
        // on its way reads this value.
        s_->progress_.completed = written;
        s_->report_progress();
    }
    void download_ended(const std::exception* failed) override {
        if (failed) {
            logger().error("下载过程中发生错误: {}", describe_failure(*failed));
            // The text is made now, because the exception belongs to the caller and may be gone
            // when the closure runs.
            s_->ui_.post([s = s_, text = std::string("下载失败: ") + describe_failure(*failed)] {
                s->view_.stop_progress("download-progress");
                s->app_.toast(text, view::ToastKind::information);
            });
            return;
        }
        logger().info("下载完成！");
        s_->ui_.post([s = s_, total = s_->progress_.total.load()] {
            s->app_.toast("下载完成！", view::ToastKind::information);
            s->view_.set_text("progress-label", "下载完成: " + HomeScreen::_format_size(static_cast<double>(total)));
        });
    }

    // Files of a Nerio.exe still running could not be replaced: no half-updated installation.
    void nerio_still_running() override {
        logger().error("解压时出错: Nerio.exe 仍在运行，无法关闭，已取消解压");
        s_->ui_.post([s = s_] { s->app_.toast("解压失败", view::ToastKind::error); });
    }
    void looking_for_tool() override { logger().info("解压更新文件"); }
    void tool_missing() override {
        logger().info("解压工具丢失，请手动解压{}到当前文件夹",
                      path_to_utf8(std::filesystem::path(TEMP_DOWNLOAD_FILE).make_preferred()));
        s_->ui_.post([s = s_] { s->app_.toast("解压失败", view::ToastKind::error); });
    }
    void launched(const std::string& /*command*/) override {
        // Success shows no toast: the app itself ends, while the extraction tool that was just
        // started goes on.
        s_->ui_.post([s = s_] { s->app_.exit_app(); });
    }
    void launch_failed(const std::string& why) override {
        logger().error("解压时出错: {}", why);
        s_->ui_.post([s = s_] { s->app_.toast("解压失败", view::ToastKind::error); });
    }

private:
    // Posted changes capture the screen, never this observer: they run after the flow has ended.
    HomeScreen* const s_;
};

// on_plan and on_progress capture this, so the observer must outlive their calls, while the
// closures they post take only the screen. before_close and after_close stay unset, as this screen
// shows nothing for them.
DifferenceHooks HomeUpdate::difference_hooks() {
    DifferenceHooks hooks;
    hooks.on_step = [](const std::string& text) { logger().info("{}", text); };
    hooks.on_plan = [this](const DifferencePlan& plan) {
        logger().info("增量更新: {} 个文件，共 {}（完整包 {}）", plan.files.size(),
                      plan.bytes > 0 ? HomeScreen::_format_size(static_cast<double>(plan.bytes)) : "大小未知",
                      HomeScreen::_format_size(static_cast<double>(plan.package_bytes)));
        // A plan of unknown size starts with a total of 0, which on_progress then raises.
        s_->progress_.total = plan.bytes;
        s_->progress_.completed = 0;
        s_->ui_.post([s = s_] {
            s->view_.set_displayed("progress-container", true);
            s->view_.set_progress("download-progress", s->progress_.total.load(), 0);
        });
    };
    hooks.on_progress = [this](std::uint64_t held) {
        // A file whose size the mirror did not announce: the total grows with what arrives.
        if (held > s_->progress_.total) s_->progress_.total = held;
        // The total is raised first, so the count stored here does not exceed it: with a total of
        // 1000 and 1500 bytes held, the label reads the same size on both sides.
        s_->progress_.completed = held;
        s_->report_progress();
    };
    hooks.on_staged = [] { logger().info("文件下载完成，均已通过校验"); };
    return hooks;
}

void HomeUpdate::difference_ended(const DifferenceOutcome& outcome) {
    switch (outcome.result) {
        case DifferenceOutcome::Result::not_bound:
            return;
        // No toast here: the user loses nothing, and the full download that follows reports for
        // itself.
        case DifferenceOutcome::Result::fell_back:
            logger().info("增量更新不可用，改为下载完整更新包: {}", outcome.reason);
            return;
        case DifferenceOutcome::Result::nerio_running:
            logger().error("更新时出错: Nerio.exe 仍在运行，无法关闭，已取消更新");
            s_->ui_.post([s = s_] { s->app_.toast("更新失败", view::ToastKind::error); });
            return;
        case DifferenceOutcome::Result::interrupted:
            logger().error("增量更新未能完成: {}（下次启动更新程序时将继续完成更新）", outcome.reason);
            s_->ui_.post([s = s_] {
                s->view_.stop_progress("download-progress");
                s->app_.toast("增量更新未能完成", view::ToastKind::error);
            });
            return;
        case DifferenceOutcome::Result::applied:
            logger().info("增量更新完成，请重新启动 Nerio");
            // The bar is set to its end whatever the last report drew. Unlike after launched(),
            // the app stays open, so the installed version is read again to show the new one.
            s_->ui_.post([s = s_, total = s_->progress_.total.load()] {
                s->view_.set_progress("download-progress", total, total);
                s->view_.set_text("progress-label", "增量更新完成");
                s->app_.toast("✅ 增量更新完成，请重新启动 Nerio", view::ToastKind::information);
                s->get_local_version();
            });
            return;
    }
}

// Runs on the worker started by on_update_pressed(), which catches what is thrown here. The result
// of run_update() is not used, because the observer has already shown how the flow went.
void HomeScreen::update() {
    HomeUpdate observer(*this);
    UpdateFlowOptions options;
    // The terminal UI keeps a package that fails its check, closes Nerio.exe before it looks for
    // the package and the tool, lets the check speak after a failed download, and names the tool
    // without its extension.
    options.close_before_looking = true;
    options.stop_after_failed_download = false;
    options.tool_form = ToolForm::without_extension;
    options.processes = processes_;
    run_update(options, observer);
}

}  // namespace nerio
