#include "component/home_screen.h"

#include "component/log_sink.h"
#include "const/constants.h"
#include "const/paths.h"
#include "settings/settings.h"
#include "util/update/difference_update.h"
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

std::string HomeScreen::update_channel_text() {
    return std::string("更新渠道: ") +
           (get_mirrorchyan_cdk().empty() ? "GitHub + 代理" : "Mirror 酱");
}

HomeScreen::HomeScreen(view::ScreenView& view, view::LogView& logger, view::AppControl& app,
                       view::UiThread& ui, ProcessTable* processes)
    : view_(view), logger_(logger), app_(app), ui_(ui), processes_(processes) {}

HomeScreen::~HomeScreen() {
    if (log_sink_) {
        auto& sinks = nerio::logger().sinks();
        const auto sink = std::static_pointer_cast<spdlog::sinks::sink>(log_sink_);
        std::erase(sinks, sink);
    }
}

void HomeScreen::on_mount() {
    get_local_version();
    // The panel becomes the logger's destination before the fetch starts: its first record shows.
    auto sink = std::make_shared<view::LogPanelSink>(ui_, logger_);
    nerio::logger().sinks().push_back(sink);
    log_sink_ = sink;
    start_fetch();
}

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

std::optional<VersionResponseBody> HomeScreen::version_response() const {
    std::lock_guard lock(mutex_);
    return version_response_;
}

std::optional<std::string> HomeScreen::local_version() const {
    std::lock_guard lock(mutex_);
    return local_version_;
}

void HomeScreen::get_local_version() {
    const std::string version = nerio::get_local_version();
    {
        std::lock_guard lock(mutex_);
        local_version_ = version;
    }
    view_.set_text("installed-version", "已安装的版本: " + version);
}

std::future<bool> HomeScreen::start_fetch() {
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
    if (const auto remark = error_remark(code)) {
        ui_.post([this, text = std::string(*remark)] { app_.toast(text, view::ToastKind::error); });
    }
}

std::string HomeScreen::check_remaining_time(long long expired_timestamp) {
    return remaining_time(expired_timestamp).text();
}

std::string HomeScreen::_format_size(double size_bytes) { return format_size(size_bytes); }

bool HomeScreen::_get_remote_version() {
    try {
        logger().info("正在获取最新版本信息...");
        const VersionResponseBody reply = get_remote_version();
        {
            std::lock_guard lock(mutex_);
            version_response_ = reply;
        }
        check_code(reply.code);
        const std::string latest =
            reply.data.version_name.empty() ? "获取失败" : reply.data.version_name;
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
    if (update_running_.exchange(true)) return;  // the button ignores presses while a flow runs
    view_.set_available("update-button", false);
    start([this] {
        update();
        ui_.post([this] { view_.set_available("update-button", true); });
        update_running_ = false;
    });
}

void HomeScreen::update() {
    // One update at a time, this one or another program's.
    const auto lock = enter_update();
    if (lock.held_elsewhere) {
        logger().error("{}", ANOTHER_UPDATE_RUNNING);
        ui_.post(
            [this] { app_.toast(std::string(ANOTHER_UPDATE_RUNNING), view::ToastKind::error); });
        return;
    }
    // The button stays shown once a newer release was found, but a later fetch may have found an
    // older one (a release withdrawn): that one is never installed.
    if (const auto reply = version_response()) {
        bool newer = false;
        try {
            newer = is_newer_version(reply->data.version_name,
                                     local_version().value_or(std::string(NO_VERSION)));
        } catch (const std::exception&) {
            newer = false;
        }
        if (!newer) {
            logger().info("没有比已安装版本更新的版本，未更新");
            ui_.post([this] {
                app_.toast("没有比已安装版本更新的版本，未更新", view::ToastKind::information);
            });
            return;
        }
    }
    if (!pre_check()) {
        if (difference_update()) return;
        download();
        if (!hash_check()) return;
    }
    unzip();
}

bool HomeScreen::pre_check() {
    std::error_code ec;
    if (!std::filesystem::exists(TEMP_DOWNLOAD_FILE, ec)) return false;
    logger().info("检测到已有下载的更新包，正在进行校验...");
    return hash_check();
}

void HomeScreen::report_progress() {
    if (progress_.pending.exchange(true))
        return;  // an update is on its way and reads the latest values
    ui_.post([this] {
        progress_.pending = false;
        const auto total = progress_.total.load();
        const auto completed = progress_.completed.load();
        view_.set_progress("download-progress", total, completed);
        if (completed > 0) {
            view_.set_text("progress-label",
                           "下载中: " + _format_size(static_cast<double>(completed)) + " / " +
                               _format_size(static_cast<double>(total)));
        }
    });
}

bool HomeScreen::difference_update() {
    const auto reply = version_response();
    if (!reply) return false;
    DifferenceHooks hooks;
    hooks.on_step = [](const std::string& text) { logger().info("{}", text); };
    hooks.on_plan = [this](const DifferencePlan& plan) {
        logger().info("增量更新: {} 个文件，共 {}（完整包 {}）", plan.files.size(),
                      plan.bytes > 0 ? _format_size(static_cast<double>(plan.bytes)) : "大小未知",
                      _format_size(static_cast<double>(plan.package_bytes)));
        progress_.total = plan.bytes;
        progress_.completed = 0;
        ui_.post([this] {
            view_.set_displayed("progress-container", true);
            view_.set_progress("download-progress", progress_.total.load(), 0);
        });
    };
    hooks.on_progress = [this](std::uint64_t held) {
        // A file whose size the mirror did not announce: the total grows with what arrives.
        if (held > progress_.total) progress_.total = held;
        progress_.completed = held;
        report_progress();
    };
    hooks.on_staged = [] { logger().info("文件下载完成，均已通过校验"); };
    const auto outcome = update_by_difference(reply->data, hooks, processes_);
    switch (outcome.result) {
        case DifferenceOutcome::Result::not_bound:
            return false;
        case DifferenceOutcome::Result::fell_back:
            logger().info("增量更新不可用，改为下载完整更新包: {}", outcome.reason);
            return false;
        case DifferenceOutcome::Result::nerio_running:
            logger().error("更新时出错: Nerio.exe 仍在运行，无法关闭，已取消更新");
            ui_.post([this] { app_.toast("更新失败", view::ToastKind::error); });
            return true;
        case DifferenceOutcome::Result::interrupted:
            logger().error("增量更新未能完成: {}（下次启动更新程序时将继续完成更新）",
                           outcome.reason);
            ui_.post([this] {
                view_.stop_progress("download-progress");
                app_.toast("增量更新未能完成", view::ToastKind::error);
            });
            return true;
        case DifferenceOutcome::Result::applied:
            break;
    }
    logger().info("增量更新完成，请重新启动 Nerio");
    ui_.post([this, total = progress_.total.load()] {
        view_.set_progress("download-progress", total, total);
        view_.set_text("progress-label", "增量更新完成");
        app_.toast("✅ 增量更新完成，请重新启动 Nerio", view::ToastKind::information);
        get_local_version();
    });
    return true;
}

void HomeScreen::download() {
    const auto reply = version_response();
    if (!reply) {
        logger().info("没有获取到版本信息，无法下载");
        ui_.post(
            [this] { app_.toast("没有获取到版本信息，无法下载", view::ToastKind::information); });
        return;
    }
    progress_.completed = 0;
    ui_.post([this] {
        view_.set_displayed("progress-container", true);
        view_.set_progress("download-progress", progress_.total.load(), 0);
    });
    // The address in the record may carry credentials in its query: the log shows it without.
    VersionResponseData shown = reply->data;
    shown.url = redact_url(shown.url);
    logger().info("开始下载更新包: {}", shown.to_string());
    try {
        download_update(
            reply->data, DOWNLOAD_TIMEOUT,
            [this](std::uint64_t total) {
                progress_.total = total > 0 ? total : 0;
                progress_.completed = 0;
                report_progress();
            },
            [this](std::uint64_t written) {
                progress_.completed = written;
                report_progress();
            });
        logger().info("下载完成！");
        ui_.post([this, total = progress_.total.load()] {
            app_.toast("下载完成！", view::ToastKind::information);
            view_.set_text("progress-label",
                           "下载完成: " + _format_size(static_cast<double>(total)));
        });
    } catch (const std::exception& ex) {
        logger().error("下载过程中发生错误: {}", describe_failure(ex));
        ui_.post([this, text = std::string("下载失败: ") + describe_failure(ex)] {
            view_.stop_progress("download-progress");
            app_.toast(text, view::ToastKind::information);
        });
    }
}

bool HomeScreen::hash_check() {
    ui_.post([this] { view_.set_text("progress-label", "正在校验文件完整性..."); });
    logger().info("正在校验文件完整性...");
    bool passed = false;
    try {
        const auto reply = version_response();
        if (!reply) throw NerioError("no release to check against");
        passed = nerio::hash_check(reply->data);
    } catch (const std::exception&) {
        passed = false;  // an error during the check counts as a failed check
    }
    if (passed) {
        ui_.post([this] { view_.set_text("progress-label", "文件校验通过！"); });
        logger().info("文件校验通过！");
        return true;
    }
    ui_.post([this] { view_.set_text("progress-label", "文件校验失败！"); });
    logger().error("文件校验失败，可能下载的文件已损坏，请重试！");
    return false;
}

void HomeScreen::unzip() {
    const bool ended = processes_ ? (close_nerio(*processes_), wait_for_nerio_exit(*processes_))
                                  : (close_nerio(), wait_for_nerio_exit());
    // Files of a Nerio.exe still running could not be replaced: no half-updated installation.
    if (!ended) {
        logger().error("解压时出错: Nerio.exe 仍在运行，无法关闭，已取消解压");
        ui_.post([this] { app_.toast("解压失败", view::ToastKind::error); });
        return;
    }
    std::error_code ec;
    if (!std::filesystem::exists(TEMP_DOWNLOAD_FILE, ec)) return;
    try {
        logger().info("解压更新文件");
        if (!extraction_tool_exists()) {
            logger().info("解压工具丢失，请手动解压{}到当前文件夹",
                          path_to_utf8(std::filesystem::path(TEMP_DOWNLOAD_FILE).make_preferred()));
            ui_.post([this] { app_.toast("解压失败", view::ToastKind::error); });
            return;
        }
        launch_extraction(ToolForm::without_extension);
        ui_.post([this] { app_.exit_app(); });
    } catch (const std::exception& ex) {
        logger().error("解压时出错: {}", describe_failure(ex));
        ui_.post([this] { app_.toast("解压失败", view::ToastKind::error); });
    }
}

}  // namespace nerio
