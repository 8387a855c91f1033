// The `settings` command: the current settings, and a menu to change the CDK and the channel.
#include <filesystem>
#include <string>

#include "cli/nerio_cli.h"
#include "cli/styles.h"
#include "const/constants.h"
#include "console/prompt.h"
#include "console/widgets.h"
#include "const/constants.h"
#include "settings/settings.h"

namespace nerio {

using console::Style;
using console::Text;
using namespace cli_style;

// Prints the current settings, then loops over the menu unless show_only is set. A change goes to
// its setter as soon as it is answered, so option 3 stores nothing: it prints a closing line and
// returns.
void NerioCLI::settings_manage(bool show_only) {
    console_.print(console::Panel(Text("⚙️ Nerio 配置管理", step), blue));

    console::Table table(console::Table::Frame::heavy_head, true, 1, Style::parse("bold cyan"));
    table.add_column({Text("配置项")}).add_column({Text("当前值")});
    // The table and the success message below tell only whether a CDK is set and do not print its
    // text.
    table.add_row({Text("Mirror 酱 CDK", bold), Text(get_mirrorchyan_cdk().empty() ? "未设置" : "***已设置***", yellow)});
    // The list in brackets is fixed text, while the prompt below takes its choices from CHANNELS:
    // a new channel needs a change here too.
    table.add_row({Text("更新通道", bold), Text(get_channel(), green).append(" (stable/beta)")});
    const auto proxys = get_proxys();
    std::string lines;
    // The line break goes before each entry but the first, so two proxies a and b fill one cell as
    // a, break, b, with no blank line at the end.
    for (std::size_t i = 0; i < proxys.size(); ++i) lines += (i ? "\n" : "") + proxys[i];
    table.add_row({Text("代理列表", bold), Text(proxys.empty() ? "无" : lines, blue)});
    console_.print(table);
    if (show_only) return;

    // Without Nerio's files in the working folder the store keeps changes for this run only: the
    // user hears it once, before changing anything, rather than finding them gone next time.
    if (!can_save_settings()) {
        // With an error code exists() returns false instead of throwing, so a file that cannot be
        // examined counts as missing.
        std::error_code ec;
        const bool globals = std::filesystem::exists(std::filesystem::path(GLOBALS_FILE), ec);
        const bool version = std::filesystem::exists(std::filesystem::path(VERSION_FILE), ec);
        // The CDK lives in data/globals.json, the channel in version.json.
        const std::string what = !globals && !version ? "设置" : !globals ? "CDK" : "更新通道";
        std::string names;
        if (!globals) names += GLOBALS_FILE;
        // The separator is added only when the first name is already there, that is, when both
        // files are missing.
        if (!version) names += std::string(names.empty() ? "" : "、") + std::string(VERSION_FILE);
        console_.print(Text());
        say(labelled("⚠️  本次修改的" + what + "不会保存:", warning,
                     "工作目录中没有 Nerio 的 " + names +
                         "，修改只在本次运行中有效。请在 Nerio 的文件夹中运行本程序"));
    }

    while (true) {
        console_.print(Text());
        say(Text("请选择操作（输入编号）:", hint));
        say(Text("1. 修改 Mirror 酱 CDK"));
        say(Text("2. 切换更新通道"));
        say(Text("3. 保存配置并退出"));
        console::PromptSpec menu{Text("请输入选项", bold), {"1", "2", "3"}, false, "3", true, false};
        const auto choice = console::ask(console_, menu);
        if (!choice) return;  // end of input: nothing more can be asked
        if (*choice == "1") {
            console::PromptSpec cdk_prompt{Text("请输入新的 Mirror 酱 CDK", bold).append("（为空则清空）"),
                                           {}, true, std::nullopt, true, true};
            const auto cdk = console::ask(console_, cdk_prompt);
            // No value is the end of input and leaves the CDK as it was; an empty answer is a
            // value and goes on to the setter, as the prompt's way to clear the CDK.
            if (!cdk) return;
            std::string why;
            if (set_mirrorchyan_cdk(*cdk, &why)) {
                say(Text("✅ CDK 已更新", success).append(": ").append(cdk->empty() ? "未设置" : "***已设置***"));
            } else {
                say(Text("❌ CDK 保存失败", failure).append(": ").append(why));
            }
        } else if (*choice == "2") {
            console::PromptSpec channel_prompt{Text("请选择更新通道", bold),
                                               {CHANNELS.begin(), CHANNELS.end()}, true, get_channel(), true, false};
            const auto channel = console::ask(console_, channel_prompt);
            if (!channel) return;
            set_channel(*channel);
            say(Text("✅ 更新通道已切换为", success).append(": ").append(*channel, green));
        } else {
            say(Text("✅ 配置已保存，退出管理", success));
            return;
        }
    }
}

}  // namespace nerio
