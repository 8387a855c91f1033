#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "cli/nerio_cli.h"
#include "console/inert.h"
#include "console/live.h"
#include "console/markdown.h"
#include "console/prompt.h"
#include "console/widgets.h"
#include "text_cases.h"
#include "util/base/size_text.h"

namespace nerio::console {
namespace {

std::vector<std::string> plain(const std::vector<Text>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.plain());
    return out;
}

// A console writing into memory.
struct MemoryConsole {
    explicit MemoryConsole(bool terminal, int width = 40) {
        file = ::open_memstream(&buffer, &size);
        console.emplace(Console::Options{file, terminal, width, false});
    }
    ~MemoryConsole() {
        console.reset();
        std::fclose(file);
        std::free(buffer);
    }
    std::string text() {
        std::fflush(file);
        return std::string(buffer, size);
    }
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file = nullptr;
    std::optional<Console> console;
};

TEST(CellWidth, CountsWideCharactersAndEmoji) {
    for (const auto& [text, width] : testing::cell_width_cases()) EXPECT_EQ(cell_width(text), width) << text;
}

TEST(Wrap, BreaksAtBlanksAndAnywhereInCjk) {
    for (const auto& c : testing::wrap_cases()) EXPECT_EQ(plain(wrap(Text(c.text), c.width)), c.lines) << c.text;
    // Styles travel with their characters across the break.
    const auto lines = wrap(Text("aaa ").append("bbb", Style::parse("red")), 3);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].segments.at(0).style.color, 1);
}

TEST(Panel, RoundedAndAsWideAsAsked) {
    const auto lines = plain(Panel(Text("标题 ok")).render(14));
    EXPECT_EQ(lines, (std::vector<std::string>{"╭────────────╮", "│            │", "│ 标题 ok    │",
                                               "│            │", "╰────────────╯"}));
}

TEST(TableLayout, HeavyHeadFrameAndUnframedPadding) {
    Table framed(Table::Frame::heavy_head);
    framed.add_column(Column(Text("状态"), Align::center)).add_column(Column(Text("n"), Align::right));
    framed.add_row({Text("✅ 通过"), Text("12")});
    EXPECT_EQ(plain(framed.render(80)), (std::vector<std::string>{
                                            "┏━━━━━━━━━┳━━━━┓",
                                            "┃  状态   ┃  n ┃",
                                            "┡━━━━━━━━━╇━━━━┩",
                                            "│ ✅ 通过 │ 12 │",
                                            "└─────────┴────┘",
                                        }));
    Table bare(Table::Frame::none, false, 2);
    bare.add_column({}).add_column({});
    bare.add_row({Text("已安装版本:"), Text("4.0.0")});
    bare.add_row({Text("x"), Text("yy")});
    EXPECT_EQ(plain(bare.render(80)), (std::vector<std::string>{"  已安装版本:    4.0.0  ", "  x              yy     "}));
}

TEST(TableLayout, NarrowConsolesWrapTheWidestColumn) {
    Table t;
    t.add_column(Column(Text("文件名"))).add_column(Column(Text("状态")));
    t.add_row({Text("very/long/path/name/of/a/file.dll"), Text("哈希不匹配")});
    for (const auto& line : t.render(30)) EXPECT_LE(line.cell_width(), 30) << line.plain();
    // The long name breaks; the short status keeps its line.
    const auto lines = plain(t.render(30));
    EXPECT_GT(lines.size(), 6u);
    EXPECT_NE(lines.at(3).find("哈希不匹配"), std::string::npos) << lines.at(3);
}

TEST(MarkdownLayout, BlocksInPlainText) {
    const auto lines = plain(Markdown("# 标题\n\n段落 **粗体** 与 `代码` [链接](https://x.example)\n\n"
                                      "- 一\n- 二\n\n1. a\n2. b\n\n> 引用\n\n---\n\n```\ncode\n```\n\n"
                                      "| 列 | n |\n|---|--:|\n| 值 | 1 |\n\n[bold]literal[/bold] ~~gone~~")
                             .render(30));
    const std::vector<std::string> expected = {
        "┏━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓",
        "┃            标题            ┃",
        "┗━━━━━━━━━━━━━━━━━━━━━━━━━━━━┛",
        "",
        "段落 粗体 与 代码 链接",
        "(https://x.example)",
        "",
        " • 一",
        " • 二",
        "",
        "1. a",
        "2. b",
        "",
        "▌ 引用",
        "",
        "──────────────────────────────",
        "",
        " code                         ",
        "",
        "┏━━━━┳━━━┓",
        "┃ 列 ┃ n ┃",
        "┡━━━━╇━━━┩",
        "│ 值 │ 1 │",
        "└────┴───┘",
        "",
        "[bold]literal[/bold] gone",
    };
    EXPECT_EQ(lines, expected);
}

TEST(MarkdownLayout, SurvivesDeepNestingAndEmptyText) {
    EXPECT_NO_THROW(Markdown(std::string(20000, '>') + " deep").render(40));
    EXPECT_NO_THROW(Markdown(std::string(5000, '*') + "x" + std::string(5000, '*')).render(40));
    EXPECT_TRUE(plain(Markdown("").render(40)).empty());
}

TEST(Output, ColoursOnlyOnATerminalWithoutNoColor) {
    ::unsetenv("NO_COLOR");
    ::setenv("TERM", "xterm-256color", 1);
    {
        MemoryConsole tty(true);
        tty.console->print(Text("ok", Style::parse("bold green")).append(" ").append("x", Style::parse("orange1")));
        EXPECT_EQ(tty.text(), "\x1b[1;32mok\x1b[0m \x1b[38;5;214mx\x1b[0m\n");
    }
    {
        MemoryConsole pipe(false);
        pipe.console->print(Text("ok", Style::parse("bold green")));
        EXPECT_EQ(pipe.text(), "ok\n");
    }
    ::setenv("NO_COLOR", "1", 1);
    {
        MemoryConsole tty(true);
        tty.console->print(Text("ok", Style::parse("bold green")));
        EXPECT_EQ(tty.text(), "ok\n");
    }
    ::unsetenv("NO_COLOR");
    ::setenv("TERM", "xterm", 1);
    {
        MemoryConsole tty(true);
        tty.console->print(Text("x", Style::parse("orange1")));
        EXPECT_EQ(tty.text(), "\x1b[33mx\x1b[0m\n") << "orange falls back to yellow on 8 colours";
    }
}

TEST(Output, LiveAreaOnlyOnATerminalAndRemovedAtTheEnd) {
    {
        MemoryConsole pipe(false);
        { const Status status(*pipe.console, Text("working")); }
        EXPECT_EQ(pipe.text(), "");
    }
    MemoryConsole tty(true);
    {
        const Status status(*tty.console, Text("working"), Status::Spinner::line);
        tty.console->print(Text("above"));
    }
    const auto out = tty.text();
    EXPECT_NE(out.find("\x1b[?25l"), std::string::npos);
    EXPECT_NE(out.find("working"), std::string::npos);
    EXPECT_NE(out.find("above\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 6), "\x1b[?25h") << "the cursor comes back last";
}

TEST(ProgressDisplay, ColumnsAndTimeFormat) {
    EXPECT_EQ(Progress::format_remaining(std::nullopt), "-:--:--");
    EXPECT_EQ(Progress::format_remaining(3725.2), "1:02:06");
    EXPECT_EQ(Progress::format_remaining(0.0), "0:00:00");
    EXPECT_EQ(Progress::bar(0.5, 10, false).plain(), "━━━━━╺━━━━");
    EXPECT_EQ(Progress::bar(0.55, 10, false).plain(), "━━━━━╸━━━━");
    EXPECT_EQ(Progress::bar(1.0, 4, true).plain(), "━━━━");

    MemoryConsole tty(true, 100);
    Progress progress(*tty.console, ProgressLook{});
    progress.set_description(Text("下载中..."));
    progress.set_total(200);
    progress.set_completed(50);
    const auto line = progress.frame(100).at(0).plain();
    EXPECT_EQ(line.rfind("下载中... ", 0), 0u);
    EXPECT_NE(line.find("  25% -:--:--"), std::string::npos) << line;
    EXPECT_EQ(cell_width(line), cell_width("下载中... ") + 40 + 13);
    progress.set_total(0);
    EXPECT_NE(progress.frame(100).at(0).plain().find("  --% -:--:--"), std::string::npos) << "no share without a size";

    // A description made when drawn shows the counts of that frame, until a plain one replaces it.
    progress.set_description(Progress::DescriptionMaker([](std::uint64_t completed, std::uint64_t total) {
        return Text(std::to_string(completed) + " of " + std::to_string(total));
    }));
    progress.set_total(200);
    progress.set_completed(120);
    EXPECT_EQ(progress.frame(100).at(0).plain().rfind("120 of 200 ", 0), 0u);
    progress.set_completed(130);
    EXPECT_EQ(progress.frame(100).at(0).plain().rfind("130 of 200 ", 0), 0u);
    progress.set_description(Text("完成"));
    progress.set_completed(140);
    EXPECT_EQ(progress.frame(100).at(0).plain().rfind("完成 ", 0), 0u);
}

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(ProgressDisplay, FitsTheWidthBarFirstThenTheDescription) {
    MemoryConsole tty(true, 100);
    Progress progress(*tty.console, ProgressLook{});
    const std::string description = "下载中: 123.45 MB / 456.78 MB";  // 29 cells
    progress.set_description(Text(description));
    progress.set_total(1000);
    progress.set_completed(270);
    struct Case {
        int width;
        bool whole_description;
        int bar_cells;
    };
    // Percentage (5) and time remaining (8) always show, one cell short of the edge.
    const Case cases[] = {
        {120, true, 40},  // everything at its size
        {80, true, 36},   // the bar gives way first: 79 - 13 - 30 = 36 cells of it
        {54, true, 10},   // down to its least
        {52, true, 0},    // then it goes, and the description stays whole
        {40, true, 0},    // then the percentage, the description naming the counts itself
        {35, false, 0},   // only then is the description cut, and the percentage is back
        {14, false, 0},   // down to nothing; percentage and time remaining still show
    };
    for (const auto& c : cases) {
        const auto line = progress.frame(c.width).at(0).plain();
        EXPECT_LE(cell_width(line), c.width - 1) << c.width << ": " << line;
        EXPECT_NE(line.find(c.width == 40 ? " -:--:--" : "  27% -:--:--"), std::string::npos)
            << c.width << ": " << line;
        EXPECT_EQ(line.find("27%") == std::string::npos, c.width == 40) << c.width << ": " << line;
        EXPECT_EQ(line.find(description) != std::string::npos, c.whole_description) << c.width << ": " << line;
        EXPECT_EQ(static_cast<int>(count_of(line, "━") + count_of(line, "╸") + count_of(line, "╺")), c.bar_cells)
            << c.width << ": " << line;
        if (c.width == 35) {
            EXPECT_EQ(line.rfind("下载中: 123.45", 0), 0u) << "cut at its end: " << line;
            EXPECT_NE(line.find("…"), std::string::npos) << line;
        }
    }
}

// A byte download at 40 and 120 columns: the description keeps its place, the speed shows where
// there is room for it, and the line never passes the edge.
TEST(ProgressDisplay, SpeedColumnAt40And120Columns) {
    MemoryConsole tty(true, 120);
    ProgressLook look;
    look.speed = true;
    look.size_format = [](double bytes) { return format_size(bytes); };
    Progress progress(*tty.console, look);
    const std::string description = "下载中: 12.34 MB / 56.78 MB";  // 27 cells
    progress.set_description(Text(description));
    progress.set_total(56780);
    progress.set_completed(0);
    const auto before = progress.frame(120).at(0).plain();
    EXPECT_NE(before.find("-- B/s"), std::string::npos) << "nothing moved yet: " << before;
    // Samples are taken at most every 50 ms: the count is given again until a second one is.
    progress.set_completed(1000);
    std::string wide;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
        progress.set_completed(12340);
        wide = progress.frame(120).at(0).plain();
        if (wide.find("-- B/s") == std::string::npos) break;
        std::this_thread::yield();
    }
    EXPECT_EQ(wide.rfind(description + " ", 0), 0u) << wide;
    EXPECT_EQ(static_cast<int>(count_of(wide, "━") + count_of(wide, "╸") + count_of(wide, "╺")), 40)
        << wide;
    EXPECT_NE(wide.find(" KB/s "), std::string::npos) << wide;
    EXPECT_NE(wide.find("  21% "), std::string::npos) << wide;
    EXPECT_LE(cell_width(wide), 119);
    const auto narrow = progress.frame(40).at(0).plain();
    EXPECT_EQ(narrow.rfind(description + " ", 0), 0u) << "the description stays whole: " << narrow;
    EXPECT_EQ(narrow.find("/s"), std::string::npos) << "no room for the speed: " << narrow;
    EXPECT_NE(narrow.find(" 0:00:"), std::string::npos) << "the time remaining stays: " << narrow;
    EXPECT_LE(cell_width(narrow), 39) << narrow;
    // Counting items, there is no speed to show.
    progress.set_counting_bytes(false);
    EXPECT_EQ(progress.frame(120).at(0).plain().find("/s"), std::string::npos);
}

// The line after a finished download: the size, the time and the mean speed; bytes held from
// before are shown apart and are not counted in the speed.
TEST(ProgressDisplay, SummaryOfAFinishedTransfer) {
    MemoryConsole pipe(false, 80);
    ProgressLook look;
    look.size_format = [](double bytes) { return format_size(bytes); };
    Progress fresh(*pipe.console, look);
    fresh.set_total(2048);
    fresh.start();
    fresh.set_completed(1024);
    fresh.set_completed(2048);
    const auto whole = fresh.summary().plain();
    EXPECT_EQ(whole.rfind("共 2.00 KB，用时 0:00:0", 0), 0u) << whole;
    EXPECT_NE(whole.find("，平均 "), std::string::npos) << whole;
    EXPECT_EQ(whole.find("本次"), std::string::npos) << whole;

    Progress resumed(*pipe.console, look);
    resumed.set_total(4096);
    resumed.start();
    resumed.resume_from(3072);
    resumed.set_completed(4096);
    EXPECT_EQ(resumed.summary().plain().rfind("共 4.00 KB（本次 1.00 KB），用时 ", 0), 0u)
        << resumed.summary().plain();
    // A new attempt from zero fetched more than the file: the size alone, the speed over all of it.
    resumed.set_completed(0);
    resumed.set_completed(4096);
    EXPECT_EQ(resumed.summary().plain().rfind("共 4.00 KB，用时 ", 0), 0u)
        << resumed.summary().plain();
}

// The live area leaves the cursor at the start of its last line: what the terminal echoes there
// (the "^C" of an interrupt) overwrites the line instead of wrapping below it.
TEST(Output, TheLiveAreaLeavesTheCursorAtTheStartOfItsLine) {
    MemoryConsole tty(true, 30);
    Progress progress(*tty.console, ProgressLook{});
    progress.set_description(Text("x"));
    progress.set_total(10);
    progress.start();
    const auto drawn = tty.text();
    ASSERT_NE(drawn.find("━"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.back(), '\r') << drawn;
    progress.stop();
}

// Without a terminal an address or a path is never broken: one longer than the line stands on a
// line of its own, whole; other text still wraps, and on a terminal nothing changes.
TEST(Wrap, AddressesAndPathsStayWholeWithoutATerminal) {
    const std::string url = "https://example.com/" + std::string(90, 'a') + "/NerioSuite.zip";
    const std::string path = "C:\\Nerio\\资源\\说明.txt";
    const auto lines = plain(wrap(Text("下载失败 " + url + " 结束"), 40, true));
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "下载失败");
    EXPECT_EQ(lines[1], url);
    EXPECT_EQ(lines[2], "结束");
    const auto with_path = plain(wrap(Text("请手动解压 " + path + " 到当前文件夹"), 20, true));
    EXPECT_NE(std::find(with_path.begin(), with_path.end(), path), with_path.end())
        << ::testing::PrintToString(with_path);
    // A long word that names no place is still broken; without the flag an address is too.
    EXPECT_EQ(plain(wrap(Text(std::string(50, 'x')), 40, true)).size(), 2u);
    EXPECT_EQ(plain(wrap(Text(url), 40)).size(), 4u);

    MemoryConsole pipe(false, 40);
    pipe.console->print(Text("解压命令: \"" + url + "\" x -y"));
    EXPECT_EQ(pipe.text(), "解压命令:\n\"" + url + "\"\nx -y\n");
}

TEST(ProgressDisplay, UnknownSizeShowsAMovingIndicator) {
    const ProgressLook look;
    const auto lit = [&](const Text& bar) {
        std::string cells;
        for (const auto& c : to_cells(bar)) cells += c.style == look.bar_done ? '#' : '.';
        return cells;
    };
    const auto a = lit(Progress::pulse(20, std::chrono::milliseconds(100), look));
    const auto b = lit(Progress::pulse(20, std::chrono::milliseconds(300), look));
    EXPECT_EQ(a.size(), 20u);
    EXPECT_NE(a.find('#'), std::string::npos) << a;
    EXPECT_NE(a, b) << "it moves";

    MemoryConsole tty(true, 100);
    Progress progress(*tty.console, look);
    progress.set_description(Text("下载中: 1.00 MB"));
    progress.set_total(0);
    progress.set_completed(1048576);
    const auto line = progress.frame(100).at(0);
    EXPECT_NE(line.plain().find("  --% -:--:--"), std::string::npos) << line.plain();
    bool any_lit = false;
    for (const auto& c : to_cells(line)) any_lit |= c.text == "━" && c.style == look.bar_done;
    EXPECT_TRUE(any_lit) << "not an empty bar";
}

// Outside text never acts on the terminal: each control character, bidirectional override and
// invisible code point outside an emoji sequence becomes a visible stand-in as it enters a
// segment; line breaks stay.
TEST(InertText, ControlsAndOverridesBecomeVisible) {
    const std::pair<std::string, std::string> cases[] = {
        {"v9.9.9\x1b[2J", "v9.9.9\u241b[2J"},
        {"\x1b]0;PWNED\x07", "\u241b]0;PWNED\u2407"},
        {"a\x9b" "31m", "a\x9b" "31m"},  // a lone byte that is not UTF-8 is left to the renderer ("\uFFFD")
        {"C1 \u009b31m and \u0085", "C1 \uFFFD31m and \uFFFD"},
        {"evil\u202Etxt.exe \u2066x\u2069 \u200F", "evil\uFFFDtxt.exe \uFFFDx\uFFFD \uFFFD"},
        {"del\x7f bell\x07 nul", "del\u2421 bell\u2407 nul"},
        {"tab\there", "tab here"},
        {"line\r\nnext\nlast\rover", "line\nnext\nlast\u240dover"},
        {"中文 ✨ plain", "中文 ✨ plain"},
        // What shows nothing yet changes what one sees: zero-width spaces and joiners, the byte
        // order mark, a variation selector or tag alone.
        {"files/zw\u200bsp\u200d.dat", "files/zw\uFFFDsp\uFFFD.dat"},
        {"a\u2060b\uFEFFc\u00ADd\u3164e", "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe"},
        {"x\uFE0F.dat y\U000E0041", "x\uFFFD.dat y\uFFFD"},
        // Emoji sequences stay whole: joined pictographs, a presentation selector, a keycap, a flag.
        {"👨\u200D👩\u200D👧 ❤\uFE0F 1\uFE0F\u20E3 🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
         "👨\u200D👩\u200D👧 ❤\uFE0F 1\uFE0F\u20E3 🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
        {"a\u200D👩 👩\u200Db", "a\uFFFD👩 👩\uFFFDb"},
    };
    for (const auto& [raw, shown] : cases) {
        EXPECT_EQ(nerio::inert_text(raw), shown) << raw;
        EXPECT_EQ(Text(raw).plain(), shown) << raw;
        EXPECT_EQ(Text().append(raw, Style::parse("red")).plain(), shown) << raw;
    }
    EXPECT_EQ(nerio::inert_text("a\nb", false), "a\u240ab");
    EXPECT_TRUE(nerio::is_inert("plain 中文\n"));
    EXPECT_FALSE(nerio::is_inert("x\x1b"));

    // Through a terminal console with colours: the only escape sequences are the console's own.
    ::setenv("TERM", "xterm-256color", 1);
    ::unsetenv("NO_COLOR");
    MemoryConsole tty(true, 60);
    tty.console->print(Text("名称: ", Style::parse("bold")).append("x\x1b[2J\x1b]0;T\x07\u202E", Style::parse("green")));
    const auto out = tty.text();
    EXPECT_EQ(out, "\x1b[1m名称: \x1b[0m\x1b[32mx\u241b[2J\u241b]0;T\u2407\uFFFD\x1b[0m\n");
}

TEST(FormatSize, UnitsAndTwoDecimals) {
    const std::pair<double, const char*> cases[] = {
        {0, "0.00 B"}, {1023, "1023.00 B"}, {1024, "1.00 KB"}, {1536, "1.50 KB"},
        {1048576, "1.00 MB"}, {5.5 * 1073741824.0, "5.50 GB"}, {1099511627776.0, "1.00 TB"},
        {1125899906842624.0 * 3, "3.00 PB"}, {1125899906842624.0 * 2048, "2048.00 PB"},
    };
    for (const auto& [bytes, text] : cases) {
        const auto shown = NerioCLI::_format_size(bytes);
        EXPECT_EQ(shown.plain(), text);
        EXPECT_EQ(shown.segments.at(0).style.color, 6) << "cyan";
    }
}

TEST(Prompt, DefaultsTrimmingChoicesAndEndOfInput) {
    MemoryConsole out(false);
    PromptSpec menu{Text("请输入选项"), {"1", "2", "3"}, false, "3", true, false};
    std::istringstream enter("\n");
    EXPECT_EQ(ask(*out.console, menu, enter), "3");
    std::istringstream spaced(" 2 \n");
    EXPECT_EQ(ask(*out.console, menu, spaced), "2");
    std::istringstream wrong("4\na\n1 2\n   \n1\n");
    EXPECT_EQ(ask(*out.console, menu, wrong), "1");
    const auto shown = out.text();
    EXPECT_EQ(shown.rfind("请输入选项 (3): ", 0), 0u) << shown;
    std::size_t notices = 0;
    for (auto at = shown.find("请输入可用选项之一"); at != std::string::npos; at = shown.find("请输入可用选项之一", at + 1)) ++notices;
    EXPECT_EQ(notices, 4u);
    std::istringstream ended("");
    EXPECT_EQ(ask(*out.console, menu, ended), std::nullopt);

    MemoryConsole out2(false);
    PromptSpec channel{Text("请选择更新通道"), {"stable", "beta"}, true, "stable", true, false};
    std::istringstream caps("BETA\nbeta\n");
    EXPECT_EQ(ask(*out2.console, channel, caps), "beta");
    EXPECT_EQ(out2.text().rfind("请选择更新通道 [stable/beta] (stable): ", 0), 0u);

    PromptSpec free_text{Text("CDK"), {}, true, std::nullopt, true, true};
    std::istringstream blanks("   \n");
    EXPECT_EQ(ask(*out2.console, free_text, blanks), "");
    std::istringstream padded("\u3000 key \t\n");
    EXPECT_EQ(ask(*out2.console, free_text, padded), "key");
}

}  // namespace
}  // namespace nerio::console
