// The update check of the `update` command: local information, the update query, the remaining
// time of the CDK and the announcement refresh.
#include "cli/nerio_cli.h"

#include "cli/styles.h"
#include "console/live.h"
#include "console/markdown.h"
#include "console/widgets.h"
#include "const/constants.h"
#include "const/paths.h"
#include "settings/nerio_files.h"
#include "settings/settings.h"
#include "util/update/difference_update.h"
#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/platform/fs.h"
#include "util/remote/local_version.h"
#include "util/remote/remaining_time.h"
#include "util/base/size_text.h"
#include "util/remote/version_order.h"

namespace nerio {

using console::Style;
using console::Text;
using namespace cli_style;

// Both consoles are kept as references, so they must outlive this object.
NerioCLI::NerioCLI(console::Console& console, console::Console& default_console)
    : console_(console), default_console_(default_console) {}

void NerioCLI::say(const Text& text) { console_.print(text); }

void NerioCLI::say_after_blank(const Text& text) {
    console_.print(Text());
    console_.print(text);
}

Text NerioCLI::_format_size(double size_bytes) { return Text(format_size(size_bytes), cyan); }

namespace {

// The application folder; and the working folder too when it is another one, since Nerio's files
// (version.json, data/globals.json) are read there: started elsewhere, the installed version
// reads "0.0.0".
Text folders_text() {
    // The second folder is added only when it is known and differs from the first. If the working
    // folder cannot be read, the application folder stands alone.
    const auto app = std::filesystem::path(APP_PATH);
    Text text(path_to_utf8(std::filesystem::path(app).make_preferred()), blue);
    std::error_code ec;
    const auto working = std::filesystem::current_path(ec);
    if (ec) return text;
    std::error_code same_error;
    // Compares the folders themselves, not their spelling, so a symbolic link to the application
    // folder counts as the same. If the comparison fails, both are shown.
    if (std::filesystem::equivalent(working, app, same_error) && !same_error) return text;
    return text.append("（工作目录: ")
        .append(path_to_utf8(std::filesystem::path(working).make_preferred()), yellow)
        .append("）");
}

}  // namespace

// Stores the installed version that _get_remote_version compares with, so it belongs before that
// call.
void NerioCLI::get_local_version() {
    // The qualifier picks the free function; the bare name would find this method itself.
    local_version = nerio::get_local_version();
    console::Table table(console::Table::Frame::none, false, 2);
    table.add_column({}).add_column({});
    table.add_row({Text("已安装版本:", bold), Text(*local_version, green)});
    table.add_row({Text("当前目录:", bold), folders_text()});
    table.add_row({Text("更新渠道:", bold),
                   Text(get_mirrorchyan_cdk().empty() ? "GitHub + 代理" : "Mirror 酱", yellow)});
    say_after_blank(Text("📌 本地信息", bold));
    console_.print(table);
}

// True only when a newer version exists and its notes were printed. A failed query, an error reply
// and an up-to-date installation all give false, told apart only by the message. Once the query
// has succeeded, version_response stays filled even when the result is false.
bool NerioCLI::_get_remote_version() {
    std::optional<console::Status> status;
    status.emplace(console_, Text("🔍 正在获取最新版本信息...", success));
    try {
        version_response = get_remote_version();
    } catch (const std::exception& ex) {
        // The spinner has to go before the message is printed; the success path does the same
        // after the try.
        status.reset();
        say_after_blank(labelled("❌ 获取版本信息失败:", failure, describe_failure(ex)));
        return false;
    }
    status.reset();

    const auto& reply = *version_response;
    // The query can succeed and still carry an error code in its reply, which raises no exception
    // and is therefore tested separately.
    if (const auto remark = error_remark(reply.code)) {
        say_after_blank(labelled("❌ 版本获取失败:", failure, *remark));
        return false;
    }
    // The placeholder for an empty name is not just for display: it also goes into the version
    // comparison below.
    const std::string latest = reply.data.version_name.empty() ? "未知" : reply.data.version_name;
    say_after_blank(Text("📡 远程版本信息", bold));
    say(Text("最新版本:", bold).append(" ").append(latest, green));
    // Zero means the reply gave no expiry time, so the line is left out.
    if (reply.data.cdk_expired_time != 0) {
        say(Text("Mirror 酱 CDK 剩余时间:", bold)
                .append(" ")
                .append(_check_remaining_time(reply.data.cdk_expired_time).styled(orange)));
    }

    // Falls back to NO_VERSION when get_local_version has not run on this object.
    const std::string installed = local_version.value_or(std::string(NO_VERSION));
    bool newer = false;
    // The comparison may throw as well. It is caught here so that the failure becomes a message
    // and counts as no update.
    try {
        newer = is_newer_version(latest, installed);
    } catch (const std::exception& ex) {
        say_after_blank(labelled("❌ 获取版本信息失败:", failure, describe_failure(ex)));
        return false;
    }
    if (!newer) {
        say_after_blank(Text("✅ 当前已是最新版本", success).append(" (" + installed + ")"));
        return false;
    }
    default_console_.print(Text());
    default_console_.print(Text("🎉 发现新版本！", success));
    default_console_.print(
        Text("  当前版本: ").append(installed, yellow).append(" → 最新版本: ").append(latest, green));
    say_after_blank(Text("📄 更新内容", bold));
    console_.print(console::Markdown(reply.data.release_note.empty() ? "无更新内容描述" : reply.data.release_note));
    return true;
}

// Expiry is tested first, then the seven-day limit: with 6 days left the text is orange with a
// warning, with 7 it is plain green.
Text NerioCLI::_check_remaining_time(long long expired_timestamp) {
    const auto left = remaining_time(expired_timestamp);
    if (left.expired) return Text(left.text(), red);
    if (left.days < 7) return Text(left.text() + " (即将过期)", orange);
    return Text(left.text(), green);
}

// Refreshes the announcement data kept in VERSION_FILE. A failure in fetching, checking or writing
// ends in one message and is not passed on, so the caller carries on either way.
void NerioCLI::update_announcement() {
    say(Text("📢 更新公告信息", step));
    try {
        const Json document = get(ANNOUNCEMENT_URL);
        // Thrown inside the try so that a reply of the wrong shape is reported like a failed
        // download, and before the local file is touched.
        if (!document.is_object())
            throw NerioError("the announcement document is not a JSON object",
                             Failure{Failure::Kind::bad_reply});
        // Sets just these two keys in the object it is given. A key absent from the document is
        // overwritten with an empty value, so an announcement withdrawn by the server does not
        // linger locally.
        update_nerio_object(std::filesystem::path(VERSION_FILE), [&](Json& version) {
            const auto announcement = document.find("Announcement");
            version["Announcement"] = announcement != document.end() ? *announcement : Json::array();
            const auto proxys = document.find("Proxys");
            version["Proxys"] = proxys != document.end() ? *proxys : Json("");
        });
    } catch (const std::exception& ex) {
        say(labelled("❌ 获取公告信息失败:", failure, describe_failure(ex)));
        return;
    }
    say(Text("✅ 公告信息已更新", success));
}

// Prints the banner and hands on install_update's result unchanged; the caller needs it to know
// whether the process must end for the extraction.
bool NerioCLI::update_flow() {
    console_.print(console::Panel(Text("🚀 Nerio 更新流程 (v" + std::string(VERSION) + ")", success), green));
    return install_update();
}

void NerioCLI::print_closing_lines() {
    const std::string rule(50, '=');
    say_after_blank(Text(rule));
    say(Text("🎉 更新流程所有步骤完成！", success));
    say(Text(rule));
}

}  // namespace nerio
