// The `check` command of the real program in temporary installations.
#include <gtest/gtest.h>

#include <optional>

#include "e2e_support.h"
#include "util/base/json_text.h"

namespace nerio::testing {
namespace {

// Each test gets its own release service and installation. It writes the installed files, puts the
// originals on the mirror, lists them in hash.json, runs the program, and then judges the output
// and the files left on disk.
class CheckCommand : public ::testing::Test {
  protected:
    // The manifest from (name, content-or-digest) pairs: the digest of the given content.
    void manifest(const std::vector<std::pair<std::string, std::string>>& files) {
        Json doc = Json::object();
        for (const auto& [name, content] : files) doc[name] = sha256_hex(content);
        local.put("resources/hash.json", doc.dump());
    }
    // Takes out the line breaks, so that a text wrapped in a table cell or at the edge of the
    // output can still be found by one search.
    std::string joined(const std::string& out) const {
        std::string s = out;
        std::erase(s, '\n');
        return s;
    }
    // The finished share of the bar in the last frame whose text shows `text`: the bar's cells
    // drawn in its finished colour (green) against all of its cells (green and cyan).
    static std::optional<double> bar_share_where(const std::string& raw, const std::string& text) {
        std::optional<double> share;
        std::size_t start = 0;
        while (start < raw.size()) {
            // The bar is redrawn in place after a carriage return, so these part the frames. What
            // follows the last one counts as a frame too.
            auto end = raw.find('\r', start);
            if (end == std::string::npos) end = raw.size();
            const std::string frame = raw.substr(start, end - start);
            start = end + 1;
            // Colour codes can stand in the middle of the text, so they are removed for this
            // search, while the cells below are counted in the raw frame.
            if (strip_ansi(frame).find(text) == std::string::npos) continue;
            int done = 0, all = 0;
            std::string style;
            for (std::size_t i = 0; i < frame.size();) {
                if (frame.compare(i, 2, "\x1b[") == 0) {
                    const auto m = frame.find('m', i);
                    if (m == std::string::npos) break;
                    // Keeps the parameters of the latest colour sequence: "\x1b[32m" leaves "32",
                    // which holds until the next sequence.
                    style = frame.substr(i + 2, m - i - 2);
                    i = m + 1;
                    continue;
                }
                bool glyph = false;
                // Each of these characters takes three bytes in UTF-8, hence the length of the
                // comparison and the step of three below. Half cells count like whole ones.
                for (const char* g : {"━", "╸", "╺"}) glyph = glyph || frame.compare(i, 3, g) == 0;
                if (glyph && (style == "32" || style == "36")) {
                    ++all;
                    if (style == "32") ++done;
                    i += 3;
                    continue;
                }
                ++i;
            }
            // Later frames overwrite earlier ones, and a frame without coloured cells changes
            // nothing. The result is empty when no matching frame had a bar.
            if (all > 0) share = static_cast<double>(done) / all;
        }
        return share;
    }
    LocalService local{true};
    Installation install;
};

TEST_F(CheckCommand, RepairClosesARunningNerioFirst) {
    // The file has to differ from the manifest, because Nerio.exe is closed only when there is
    // something to repair.
    install.write("data/config.json", "changed");
    local.put("mirror/data/config.json", "original config");
    manifest({{"data/config.json", "original config"}});
    const auto run = run_beside_nerio(install.program(), {"check", "--repair"}, install.dir());
    if (!run)
        GTEST_SKIP()
            << "closing a running Nerio.exe needs a PID namespace of the test's own (run as root)";
    EXPECT_EQ(run->result.status, 0);
    // The repair is announced before the program is closed, and the order check fails if the two
    // messages change places.
    EXPECT_LT(expect_found(run->result.out, "📥 开始修复 1 个异常文件"),
              expect_found(run->result.out, "✅ 已关闭 Nerio.exe"));
    expect_found(run->result.out, "✅ 修复成功: data/config.json");
    // This comes from the record of the run, not from the program's own output, so it shows what
    // really became of the process.
    EXPECT_EQ(run->nerio, "closed");
    EXPECT_EQ(install.read("data/config.json"), "original config");
}

// On a terminal, a repair shows the bytes of the file under way, as the package download does.
TEST_F(CheckCommand, OnATerminalARepairShowsItsBytes) {
    install.write("data/config.json", "changed");
    const std::string original(5000, 'c');
    local.put("mirror/data/config.json", original);
    manifest({{"data/config.json", original}});
    FaultRule slow;
    slow.path_prefix = "/Nerio/";
    // The mirror sends 1000 of the 5000 bytes and then holds still for 800 ms, long enough for a
    // frame with exactly that count to be drawn.
    slow.stall_after_bytes = 1000;
    slow.stall_ms = 800;
    local->set_faults({slow});
    const auto r =
        run_in_terminal(install.program(), {"check", "--repair"}, install.dir(), {}, {}, 60);
    EXPECT_EQ(r.status, 0);
    const auto shown = strip_ansi(r.out);
    // 5000 / 1024 gives 4.88 KB, while 1000 is below 1024 and stays in bytes.
    EXPECT_NE(shown.find("修复: data/config.json 1000.00 B / 4.88 KB"), std::string::npos) << shown;
    EXPECT_NE(shown.find("✅ 修复成功: data/config.json"), std::string::npos) << shown;
    EXPECT_EQ(install.read("data/config.json"), original);
    // The bar counts what its text counts: a fifth of the file's bytes, not none of one file.
    const auto share = bar_share_where(r.out, "1000.00 B / 4.88 KB");
    ASSERT_TRUE(share) << shown;
    // 1000 of 5000 bytes is 0.2. The tolerance allows for the rounding to whole cells.
    EXPECT_NEAR(*share, 0.2, 0.05) << shown;
}

// Without a length the bar counts files, and its text says which file of how many.
TEST_F(CheckCommand, OnATerminalARepairWithoutSizesCountsFiles) {
    for (const char* name : {"a.dll", "b.dll"}) install.write(name, "changed");
    const std::string a(5000, 'a'), b(3000, 'b');
    local.put("mirror/a.dll", a);
    local.put("mirror/b.dll", b);
    manifest({{"a.dll", a}, {"b.dll", b}});
    FaultRule slow;
    // Only b.dll is slowed and sent without a length; a.dll arrives in the normal way and is
    // finished by the time the stall begins.
    slow.path_prefix = "/Nerio/b.dll";
    slow.no_content_length = true;
    slow.stall_after_bytes = 1000;
    slow.stall_ms = 800;
    local->set_faults({slow});
    const auto r = run_in_terminal(install.program(), {"check", "--repair"}, install.dir(), {}, {}, 60);
    EXPECT_EQ(r.status, 0);
    const auto shown = strip_ansi(r.out);
    EXPECT_NE(shown.find("修复: b.dll (2/2) 1000.00 B"), std::string::npos) << shown;
    const auto share = bar_share_where(r.out, "修复: b.dll (2/2) 1000.00 B");
    ASSERT_TRUE(share) << shown;
    // With a.dll done and b.dll under way, one file of two gives a share of 0.5, whatever part of
    // b.dll has arrived.
    EXPECT_NEAR(*share, 0.5, 0.05) << "one file of two done: " << shown;
    EXPECT_EQ(install.read("b.dll"), b);
}

// Ctrl+C while a repair is under way ends quietly and leaves the installation as it was: the old
// file in place and nothing half-written beside it.
TEST_F(CheckCommand, CtrlCDuringARepairLeavesNothingHalfWritten) {
    install.write("data/config.json", "changed");
    // At the 20000 bytes per second set below, 400000 bytes take about 20 seconds, so the
    // interrupt falls in the middle of the transfer.
    const std::string original(400000, 'c');
    local.put("mirror/data/config.json", original);
    manifest({{"data/config.json", original}});
    FaultRule slow;
    slow.path_prefix = "/Nerio/";
    slow.rate_bytes_per_sec = 20000;
    local->set_faults({slow});
    // The progress text serves as the prompt: Ctrl+C is typed once the repair is first seen under
    // way.
    const auto r = run_in_terminal(install.program(), {"check", "--repair"}, install.dir(),
                                   {"\x03"}, {"修复: "});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(strip_ansi(r.out).find("✅ 修复成功"), std::string::npos) << r.out;
    EXPECT_EQ(install.read("data/config.json"), "changed");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(install / "data")) {
        left.push_back(entry.path().filename().string());
    }
    // The whole folder is compared, so a temporary file left under any name makes the test fail.
    EXPECT_EQ(left, std::vector<std::string>{"config.json"});
}

TEST_F(CheckCommand, ReportsEveryStateAndRepairsWithRepair) {
    install.write("Nerio.exe", "good exe");
    install.write("data/config.json", "changed");
    // Makes folder.dll a folder, so the file of that name in the manifest cannot be read and
    // counts as an error, not as missing.
    install.write("folder.dll/inner", "x");
    local.put("mirror/data/config.json", "original config");
    local.put("mirror/lib/新 文件.dll", "brand new");
    local.put("mirror/folder.dll", "never fetched");
    // Five entries cover each outcome: Nerio.exe passes, config.json differs, the file in lib is
    // missing, and the last two are errors. The table must therefore say 1, 2 and 2.
    manifest({{"Nerio.exe", "good exe"},
              {"data/config.json", "original config"},
              {"lib/新 文件.dll", "brand new"},
              {"folder.dll", "x"},
              {"../outside.txt", "x"}});

    auto r = install.run({"check"});
    EXPECT_EQ(r.status, 0);
    std::size_t last = 0;
    for (const std::string line :
         {"📋 Nerio 文件完整性检查", "✅ 步骤1完成: 成功获取 5 个文件的哈希信息",
          "\n步骤2/3: 校验 5 个文件完整性\n", "\n步骤3/3: 校验结果汇总\n", "状态", "文件数量",
          "✅ 校验通过", "❌ 校验失败/缺失", "⚠️  校验错误", "\n❌ 异常文件详情\n"}) {
        // Each text must start no earlier than the one before it, which checks the order of the
        // steps as well as their presence.
        const auto at = expect_found(r.out, line);
        EXPECT_GE(at, last) << line;
        last = at;
    }
    const auto flat = joined(r.out);
    EXPECT_NE(flat.find("│   ✅ 校验通过    │    1     │"), std::string::npos) << r.out;
    EXPECT_NE(flat.find("│ ❌ 校验失败/缺失 │    2     │"), std::string::npos) << r.out;
    EXPECT_NE(flat.find("│   ⚠️  校验错误   │    2     │"), std::string::npos)
        << r.out;
    for (const char* row : {"data/config.json", "哈希不匹配", "lib/新 文件.dll", "文件缺失",
                            "folder.dll", "校验错误: ", "../outside.txt", "路径超出应用目录"}) {
        EXPECT_NE(flat.find(row), std::string::npos) << row;
    }
    EXPECT_EQ(r.out.find("启动自动修复"), std::string::npos);
    // A check without repair downloads none of the files, even though the mirror has them.
    EXPECT_TRUE(local->requests().size() == 1) << "only the manifest was fetched";

    // Runs on the same installation, which the first run left unchanged, so the same two files
    // need repair.
    r = install.run({"check", "--repair"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "\n⚠️  启动自动修复...\n");
    expect_found(r.out, "\n📥 开始修复 2 个异常文件\n");
    expect_found(r.out, "\n✅ 修复成功: data/config.json\n");
    expect_found(r.out, "\n✅ 修复成功: lib/新 文件.dll\n");
    expect_found(r.out, "\n📊 修复结果汇总\n");
    // Two files to repair, two repaired, none failed.
    EXPECT_NE(joined(r.out).find("│    2     │    2     │    0     │"), std::string::npos) << r.out;
    EXPECT_EQ(install.read("data/config.json"), "original config");
    EXPECT_EQ(install.read("lib/新 文件.dll"), "brand new");
    // The mirror does offer content for this name, so the folder is still there because no repair
    // was tried, not because the download failed.
    EXPECT_TRUE(std::filesystem::is_directory(install / "folder.dll"))
        << "an error status is never repaired";
    // The entry "../outside.txt" would land beside the installation's folder if it were followed.
    EXPECT_FALSE(std::filesystem::exists(install.dir().parent_path() / "outside.txt"));
}

TEST_F(CheckCommand, EmptyManifestPassesEverything) {
    // An object without entries is a valid manifest of zero files: all three steps run, and the
    // result counts as passed.
    local.put("resources/hash.json", "{}");
    const auto r = install.run({"check", "-r"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "✅ 步骤1完成: 成功获取 0 个文件的哈希信息");
    expect_found(r.out, "步骤2/3: 校验 0 个文件完整性");
    expect_found(r.out, "\n🎉 所有文件均通过校验！\n");
    EXPECT_EQ(r.out.find("异常文件详情"), std::string::npos);
}

TEST_F(CheckCommand, ManifestThatIsNotAnObjectStopsAtStepOne) {
    for (const char* doc : {"[\"a\", \"b\"]", ""}) {
        local.put("resources/hash.json", doc);
        const auto r = install.run({"check"});
        // The failure is told in the output only; the exit status stays 0.
        EXPECT_EQ(r.status, 0);
        expect_found(r.out, "❌ 步骤1失败: 远程哈希数据格式无效（非字典类型）\n");
        EXPECT_EQ(r.out.find("步骤2/3"), std::string::npos);
    }
    // With the file gone the service answers 404, which stops the same step with a message of its
    // own.
    std::filesystem::remove(local.root() / "resources/hash.json");
    const auto r = install.run({"check"});
    expect_found(r.out, "❌ 步骤1失败: 服务器返回 404，文件不存在（HTTP 404 Not Found");
}

TEST_F(CheckCommand, CapitalDigestsNeverMatch) {
    install.write("a.txt", "content");
    std::string upper = sha256_hex("content");
    // The digest is that of the right content, so only the case of its letters can cause the
    // mismatch. The cast matters because toupper is undefined for negative values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    local.put("resources/hash.json", R"({"a.txt": ")" + upper + R"("})");
    const auto r = install.run({"check"});
    expect_found(r.out, "哈希不匹配");
}

TEST_F(CheckCommand, NamesThatLeaveTheFolderAreNeitherReadNorWritten) {
    TempDir outside;
    write_file(outside / "secret.txt", "secret");
    // A link inside the installation that leads out of it: the name "link/secret.txt" looks
    // harmless until the link is followed.
    std::filesystem::create_symlink(outside.path(), install / "link");
    local.put("mirror/link/secret.txt", "overwritten!");
    // The names leave the folder in five ways: an absolute path, a link, parent steps, a drive
    // letter and backslashes. The first carries the true digest of the outside file, so it would
    // count as passed if that file were read.
    local.put("resources/hash.json", Json{{(outside / "secret.txt").string(), sha256_hex("secret")},
                                          {"link/secret.txt", sha256_hex("other")},
                                          {"a/../../escape.txt", sha256_hex("x")},
                                          {"C:/Windows/win.ini", sha256_hex("x")},
                                          {"..\\..\\escape.txt", sha256_hex("x")}}
                                         .dump());
    const auto r = install.run({"check", "--repair"});
    EXPECT_EQ(r.status, 0);
    const auto flat = joined(r.out);
    std::size_t errors = 0;
    for (auto at = flat.find("校验错误: "); at != std::string::npos;
         at = flat.find("校验错误: ", at + 1))
        ++errors;
    EXPECT_EQ(errors, 5u) << r.out;
    expect_found(r.out, "✅ 无需要修复的文件");
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
    EXPECT_EQ(r.out.find("Nerio.exe"), std::string::npos)
        << "nothing to repair: no process is closed";
}

TEST_F(CheckCommand, EveryRepairFailing) {
    // Nothing is put on the mirror, so both downloads get a 404. The second file is still tried
    // after the first has failed.
    manifest({{"a.dll", "A"}, {"b/c.dll", "C"}});
    const auto r = install.run({"check", "--repair"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "\n❌ 修复失败: a.dll → 服务器返回 404，文件不存在（HTTP 404 Not Found");
    expect_found(r.out, "\n❌ 修复失败: b/c.dll → 服务器返回 404，文件不存在（HTTP 404 Not Found");
    // Two files to repair, none repaired, two failed.
    EXPECT_NE(joined(r.out).find("│    2     │    0     │    2     │"), std::string::npos) << r.out;
    // A failed download must not leave an empty or partial file under the real name.
    EXPECT_FALSE(std::filesystem::exists(install / "a.dll"));
}

}  // namespace
}  // namespace nerio::testing
