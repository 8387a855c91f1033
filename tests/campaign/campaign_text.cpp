// Hostile text: service replies, release notes, manifest names, Nerio's own files and the
// announcement document carry terminal controls (screen clears, window titles, blinking,
// bidirectional overrides, C1 controls). Wherever the program shows them — piped, on a terminal,
// in the full-screen UI — they arrive as visible stand-ins and never act on the terminal.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "tmux_support.h"
#include "util/base/json_text.h"

namespace nerio::testing {
namespace {

using namespace std::chrono_literals;

// The sequences planted, as they would act, and what must be shown instead.
const std::string kClear = "\x1b[2J";
const std::string kTitle = "\x1b]0;PWNED\x07";
const std::string kBlink = "\x1b[5m";
const std::string kOverride = "\u202E";
const std::string kC1 =
    "\u009B"
    "31m";
const std::string kClearShown = "\u241B[2J";
const std::string kTitleShown = "\u241B]0;PWNED\u2407";

// Nothing of what was planted acts: no planted sequence, no bell, no override, no C1 control.
void expect_inert(const std::string& what, const std::string& raw) {
    for (const auto& planted : {kClear, kTitle, std::string("\x1b]"), kBlink, kOverride,
                                std::string("\u009B"), std::string("\x07")}) {
        EXPECT_EQ(raw.find(planted), std::string::npos)
            << what << " lets through " << Json(planted).dump();
    }
}

// On a terminal the console writes its own sequences only: colours, the cursor, line erasing.
void expect_only_own_sequences(const std::string& what, const std::string& raw) {
    for (std::size_t at = raw.find('\x1b'); at != std::string::npos;
         at = raw.find('\x1b', at + 1)) {
        std::size_t end = at + 1;
        ASSERT_LT(end, raw.size()) << what;
        ASSERT_EQ(raw[end], '[') << what << ": not a CSI at " << at;
        ++end;
        while (end < raw.size() && (std::isdigit(static_cast<unsigned char>(raw[end])) ||
                                    raw[end] == ';' || raw[end] == '?'))
            ++end;
        ASSERT_LT(end, raw.size());
        const std::string sequence = raw.substr(at, end + 1 - at);
        const char final = raw[end];
        const bool own = final == 'm' || sequence == "\x1b[?25l" || sequence == "\x1b[?25h" ||
                         sequence == "\x1b[2K" || sequence == "\x1b[1A";
        EXPECT_TRUE(own) << what << " wrote " << Json(sequence).dump();
    }
}

class HostileText : public ::testing::Test {
  protected:
    void SetUp() override {
        package = make_zip({{"Nerio.exe", "4.1.0"}});
        local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
        install.write("version.json", "{\r\n    \"version\": \"4.0.0\",\r\n    \"channel\": " +
                                          Json("stable" + kBlink).dump() +
                                          ",\r\n    \"Proxys\": []\r\n}");
        install.write("data/globals.json", "{}");
    }
    void reply(const std::string& version_name, const std::string& notes,
               const std::string& channel = "stable" + kBlink) {
        local.put("mirrorchyan.json", Json{{"channels",
                                            {{channel,
                                              {{"version_name", version_name},
                                               {"sha256", sha256_hex(package)},
                                               {"release_note", notes}}}}}}
                                          .dump());
    }
    // Runs the command piped and on a terminal; nothing planted acts in either, the terminal
    // gets the console's own sequences only, and piped output none at all. Returns what each
    // showed, escape sequences removed ("piped", "terminal"), with its status.
    std::vector<std::pair<std::string, RunResult>> both_ways(const std::vector<std::string>& args) {
        std::vector<std::pair<std::string, RunResult>> shown;
        for (const bool terminal : {false, true}) {
            auto r = terminal ? run_in_terminal(install.program(), args, install.dir(), {}, {}, 30)
                              : install.run(args);
            const std::string what = args[0] + (terminal ? " on a terminal" : " piped");
            expect_inert(what, r.out + r.err);
            if (terminal) {
                expect_only_own_sequences(what, r.out);
            } else {
                EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << what;
            }
            r.out = strip_ansi(r.out);
            shown.emplace_back(what, std::move(r));
        }
        return shown;
    }
    LocalService local{true};
    Installation install;
    std::string package;
};

TEST_F(HostileText, UpdateReplyAndReleaseNotes) {
    struct Case {
        std::string version_name, notes, shown;
    };
    const Case cases[] = {
        // A version text that is no version: shown as it came, then the update stops.
        {"v9.9.9" + kClear, "", "v9.9.9" + kClearShown},
        // A newer release whose notes carry a title, an override and a C1 control.
        {"v4.1.0", "# 更新" + kTitle + "\n\n- 第一项 " + kOverride + "txt.exe\n- " + kC1,
         "更新" + kTitleShown},
    };
    for (const auto& c : cases) {
        reply(c.version_name, c.notes);
        for (const auto& [what, r] : both_ways({"update"})) {
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_NE(r.out.find(c.shown), std::string::npos) << what << "\n" << r.out;
        }
    }
}

TEST_F(HostileText, ManifestNamesInTheCheckAndTheRepair) {
    // A name with control characters can name no file on Windows: refused, shown inert with the
    // reason. One with an override and a C1 control can: missing, and since the mirror fails, the
    // repair's failure shows it too.
    const std::string refused = "lib/evil" + kTitle + ".dll";
    const std::string odd = "lib/odd" + kOverride + kC1 + ".dll";
    local.put("resources/hash.json",
              Json{{refused, sha256_hex("good")}, {odd, sha256_hex("good")}}.dump());
    for (const auto& [what, r] : both_ways({"check", "--repair"})) {
        EXPECT_NE(r.out.find("lib/evil" + kTitleShown), std::string::npos) << what << "\n" << r.out;
        EXPECT_NE(r.out.find("文件名含有 Windows 不允许的字符"), std::string::npos) << what << "\n"
                                                                                    << r.out;
        EXPECT_NE(r.out.find("❌ 修复失败: lib/odd"), std::string::npos) << what << "\n" << r.out;
    }
}

TEST_F(HostileText, SettingsFromNerioFilesAndTheAnnouncementDocument) {
    // A proxy entry planted through the announcement document, stored by the update's refresh.
    reply("v4.0.0", "");
    local.put("resources/announcement.json", Json{{"Announcement", Json::array()},
                                                  {"Proxys", {"https://x/" + kTitle, kClear + kC1}}}
                                                 .dump());
    ASSERT_EQ(install.run({"update"}).status, 0);
    ASSERT_NE(install.read("version.json").find("PWNED"), std::string::npos)
        << "the entry was planted";
    for (const auto& [what, r] : both_ways({"settings", "--show-only"})) {
        EXPECT_NE(r.out.find("stable\u241B[5m"), std::string::npos) << what << "\n" << r.out;
        EXPECT_NE(r.out.find("https://x/" + kTitleShown), std::string::npos) << what << "\n"
                                                                             << r.out;
    }
}

TEST_F(HostileText, TheFullScreenUi) {
    install.write("version.json", R"({"version": "4.0.0", "channel": "stable", "Proxys": []})");
    reply("v9.9.9", "notes " + kTitle + " " + kClear, "stable");
    TmuxSession tui(install.program(), {}, install.dir());
    ASSERT_TRUE(tui.wait_for("最新的版本: v9.9.9")) << tui.screen();
    ASSERT_TRUE(tui.wait_for("notes " + kTitleShown + " " + kClearShown)) << tui.screen();
    tui.send({"q"});
    EXPECT_EQ(tui.wait_for_exit(), 0);
    const auto raw = tui.raw_output();
    EXPECT_EQ(raw.find(kTitle), std::string::npos);
    EXPECT_EQ(raw.find("\x1b]0;PWNED"), std::string::npos);
}

}  // namespace
}  // namespace nerio::testing
