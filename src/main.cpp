// The program's entry: the logger without a destination, the consoles, the constants, then the
// command line. With a sub-command the command-line front end runs it; without one, the
// terminal UI starts.
#include <spdlog/sinks/null_sink.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "cli/interrupt.h"
#include "cli/nerio_cli.h"
#include "console/console.h"
#include "console/terminal.h"
#include "const/constants.h"
#include "const/paths.h"
#include "util/platform/fs.h"
#include "util/base/failure_cause.h"
#include "util/base/log.h"
#include "util/platform/own_program.h"
#include "util/process/nerio_control.h"

namespace {

struct ParsedArgs {
    std::optional<std::string> command;  // "update", "check", "settings"; absent: the terminal UI
    bool repair = false;                 // check -r/--repair
    bool show_only = false;              // settings -s/--show-only
    std::string help;                    // the program's help, for a run that cannot start the UI
};

const char* const NO_TERMINAL_MESSAGE =
    "全屏界面需要在终端中运行（标准输入和输出都须是终端）；命令行用法：nerio-updater update、check "
    "或 settings，详见 --help";

const char* const kCommandsHelp =
    "可用命令：update（更新）、check（完整性检查）、settings（配置管理）, 对每个命令使用 -h 查看详细帮助";

// The help goes out whole or, when its reader has gone already, not at all: the process ends with
// status 0 either way, as every command-line run whose reader goes away does (never of SIGPIPE).
[[noreturn]] void print_help(const std::string& text) {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::cout << text << std::flush;
    std::exit(0);
}

// A help flag given a value ("--help=x", "update --help=x") is a syntax error like every other
// flag given one.
bool help_given_a_value(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--") break;
        if (arg.rfind("--help=", 0) == 0) return true;
    }
    return false;
}

// Parses the process's arguments. A help request prints the help and ends the process with
// status 0; a syntax error prints the usage and the message on the error stream and ends it with
// status 2, before anything runs.
ParsedArgs parse_cli_args(int argc, char** argv) {
    ParsedArgs parsed;
    const std::string package =
        std::filesystem::path("temp/NerioUpdate.zip").make_preferred().string();
    CLI::App app("Nerio 辅助工具（CLI 版 v" + std::string(nerio::VERSION) + "）- 支持更新、完整性检查、配置管理",
                 "Nerio CLI Tool");
    app.footer(
        "不带子命令运行时打开全屏界面（标准输入和输出须是终端）。\n"
        "请在 Nerio 的文件夹中运行：version.json 与 data/globals.json 从工作目录读取，"
        "在其他目录运行时已安装版本显示为 0.0.0，设置也不会保存。\n"
        "update 解压前、check --repair 修复前都会关闭正在运行的 Nerio.exe。\n"
        "下载的更新包保存在程序所在文件夹的 " +
        package +
        "，解压后仍保留；下次更新时校验通过即直接使用。\n\n"
        "作者: " +
        std::string(nerio::AUTHOR));
    app.require_subcommand(0, 1);
    auto* update = app.add_subcommand("update", "检查并更新 Nerio 到最新版本");
    // A sub-command's footer replaces the one it inherits: the epilog is given again.
    const std::string epilog = "作者: " + std::string(nerio::AUTHOR);
    update->footer("解压前会关闭正在运行的 Nerio.exe；更新包保存在程序所在文件夹的 " + package +
                   "，解压后仍保留。\n\n" + epilog);
    auto* check = app.add_subcommand("check", "检查 Nerio 文件完整性，支持自动修复");
    check->footer("使用 --repair 时，修复前会关闭正在运行的 Nerio.exe。\n\n" + epilog);
    // A flag takes no value: "--repair=0" must not quietly check without repairing.
    check->add_flag("-r,--repair", parsed.repair, "自动下载并修复异常文件（无需手动确认）")->disable_flag_override();
    auto* settings = app.add_subcommand("settings", "查看或修改 Nerio 配置（CDK/更新通道等）");
    settings->add_flag("-s,--show-only", parsed.show_only, "仅显示当前配置，不进入交互修改模式")
        ->disable_flag_override();
    for (auto* sub : {update, check, settings}) sub->group(kCommandsHelp);

    // Not CLI11_PARSE: its error handling would bypass ours (usage on the error stream, status 2).
    const auto fail = [&](const CLI::ParseError& error) {
        const CLI::App* failed = &app;
        for (auto* sub : app.get_subcommands()) failed = sub;
        const std::string name =
            failed == &app ? app.get_name() : app.get_name() + " " + failed->get_name();
        std::cerr << CLI::Formatter().make_usage(failed, name);
        std::cerr << app.get_name() << ": error: " << error.what() << "\n";
        std::exit(2);
    };
    try {
        app.parse(argc, argv);
        // CLI11 still lets a flag take the value it would have anyway ("--repair=true").
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg(argv[i]);
            if (arg == "--") break;
            for (const std::string_view flag : {"--repair=", "--show-only="}) {
                if (arg.substr(0, flag.size()) == flag) {
                    throw CLI::ArgumentMismatch::FlagOverride(std::string(flag.substr(0, flag.size() - 1)));
                }
            }
        }
    } catch (const CLI::CallForHelp&) {
        if (help_given_a_value(argc, argv)) fail(CLI::ArgumentMismatch::FlagOverride("--help"));
        const CLI::App* asked = &app;
        for (auto* sub : app.get_subcommands()) asked = sub;
        print_help(asked == &app ? app.help() : asked->help(app.get_name()));
    } catch (const CLI::CallForAllHelp&) {
        if (help_given_a_value(argc, argv)) fail(CLI::ArgumentMismatch::FlagOverride("--help"));
        print_help(app.help("", CLI::AppFormatMode::All));
    } catch (const CLI::ParseError& error) {
        fail(error);
    }
    for (auto* sub : app.get_subcommands()) parsed.command = sub->get_name();
    parsed.help = app.help();
    return parsed;
}

}  // namespace

int main(int argc, char** argv) {
    // The logging facility's default destination goes first: records of a command-line run go
    // nowhere.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("default", std::make_shared<spdlog::sinks::null_sink_mt>()));
    nerio::logger();
    nerio::console::Console console(nerio::console::Console::Options{stdout, std::nullopt, std::nullopt, false, nerio::output_closed});
    nerio::console::Console default_console(nerio::console::Console::Options{stdout, std::nullopt, std::nullopt, true, nerio::output_closed});
    nerio::init_app_path(argc > 0 ? argv[0] : "");

    nerio::console::route_standard_streams();
    // What an earlier update set aside (Windows) goes now that it no longer runs.
    nerio::remove_own_program_leftover();
    const ParsedArgs args = parse_cli_args(argc, argv);
    // An update cut off while its files were moved into place is finished before anything reads
    // the installation: no run ever sees it half old, half new.
    nerio::NerioCLI::finish_interrupted_update(console);
    if (!args.command) {
        // A run without a terminal (a scheduled task, a pipe) has nobody to show a full-screen UI
        // to, and would wait for keys for ever: it says so and ends like a syntax error.
        if (!nerio::interactive_terminal()) {
            std::cerr << NO_TERMINAL_MESSAGE << "\n\n" << args.help << std::flush;
            return 2;
        }
        if (const auto why = nerio::full_screen_unavailable()) {
            std::cerr << *why << "\n";
            return 1;
        }
        // Never destroyed: the process ends right after the terminal is given back, without
        // waiting for background work that may still wait on the network.
        auto* app = new nerio::NerioUpdaterApp;
        const int status = app->run(argc > 0 ? argv[0] : "nerio-updater");
        // Leave no half-written file behind, and the console as it was found.
        nerio::remove_unfinished_files();
        nerio::console::restore_console_modes();
        std::fflush(stdout);
        std::_Exit(status);
    }
    nerio::handle_interrupts({&console, &default_console});
    nerio::NerioCLI cli(console, default_console);
    // The one boundary of a command: what a step did not turn into its own message still becomes
    // a message, never an abort.
    try {
        if (*args.command == "update") {
            cli.update_flow();
        } else if (*args.command == "check") {
            cli.integrity_check(args.repair);
        } else {
            cli.settings_manage(args.show_only);
        }
    } catch (const std::exception& ex) {
        console.print(nerio::console::Text("❌ 运行出错: " + nerio::describe_failure(ex),
                                           nerio::console::Style::parse("bold red")));
    }
    std::fflush(stdout);
    return 0;
}
