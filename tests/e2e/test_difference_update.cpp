// The update by difference of the real program against the local release service: an installation
// of 4.0.0, and release v4.1.0 with its package, its manifest and the files on the resource mirror.
#include <gtest/gtest.h>

#include <map>

#include "e2e_support.h"
#include "util/json_text.h"

namespace nerio::testing {
namespace {

const std::string kInstalledVersion =
    "{\r\n    \"version\": \"4.0.0\",\r\n    \"名称\": \"诺瑞奥\",\r\n    \"channel\": \"stable\",\r\n"
    "    \"Proxys\": [\r\n        \"PROXY\"\r\n    ],\r\n    \"Announcement\": []\r\n}";

using Files = std::map<std::string, std::string>;

std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    return bytes;
}

class DifferenceUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // Three files change: one in place, one in a folder with a name of its own script, one is new.
        // One stays, and one the new release no longer has.
        old_files = {{"Nerio.exe", "Nerio 4.0.0"},
                     {"资源/说明.txt", "旧版本"},
                     {"lib/same.dll", noise(600000, 1)},
                     {"removed.txt", "只在旧版本中"}};
        new_files = {{"Nerio.exe", "Nerio 4.1.0"},
                     {"资源/说明.txt", "新版本 " + noise(200000, 2)},
                     {"lib/same.dll", noise(600000, 1)},
                     {"新文件/new.bin", noise(3000, 3)}};
    }

    // Publishes release v4.1.0: the package of `new_files`, the reply (with `filesize` unless
    // `filesize` is given), api.json (naming the package when `bound`), hash.json and the mirror.
    void publish(bool bound = true, long long filesize = -1) {
        std::vector<std::pair<std::string, std::string>> listed(new_files.begin(), new_files.end());
        package = make_zip(listed);
        local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
        local.put("mirrorchyan.json", R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": ")" +
                                          sha256_hex(package) + R"(", "filesize": )" +
                                          std::to_string(filesize < 0 ? static_cast<long long>(package.size()) : filesize) +
                                          R"(, "release_note": "notes"}}})");
        local.put("resources/api.json", R"({"sha256": ")" + (bound ? sha256_hex(package) : std::string(64, '0')) + "\"}");
        Json manifest = Json::object();
        for (const auto& [name, content] : new_files) {
            manifest[name] = sha256_hex(content);
            local.put("mirror/" + name, content);
        }
        local.put("resources/hash.json", manifest.dump());
        local.put("resources/announcement.json", "{}");
    }

    void install_old(const Installation& at) const {
        for (const auto& [name, content] : old_files) at.write(name, content);
        std::string version = kInstalledVersion;
        version.replace(version.find("PROXY"), 5, local.origin() + "/proxy/p1/");
        at.write("version.json", version);
        at.write("data/globals.json", "{}");
    }

    std::string version_after(const std::string& version) const {
        std::string text = kInstalledVersion;
        text.replace(text.find("PROXY"), 5, local.origin() + "/proxy/p1/");
        text.replace(text.find("4.0.0"), 5, version);
        return text;
    }

    // The request targets on the resource mirror.
    std::vector<std::string> mirror_requests() {
        std::vector<std::string> out;
        for (const auto& r : local->requests()) {
            if (r.rfind("/Nerio/", 0) == 0) out.push_back(r);
        }
        return out;
    }

    bool untouched(const Installation& at) const {
        for (const auto& [name, content] : old_files) {
            if (at.read(name) != content) return false;
        }
        return !std::filesystem::exists(at / "新文件") && !std::filesystem::exists(at / "temp/NerioUpdate.files") &&
               !std::filesystem::exists(at / "temp/NerioUpdate.journal.json");
    }

    LocalService local{true};
    Installation install;
    Files old_files, new_files;
    std::string package;
};

// Only the three files that differ come, from the mirror; the installation is then what the
// package would have made of it, and says 4.1.0 as Nerio writes it (no "v": the update query
// adds one), version.json otherwise byte for byte as it was.
TEST_F(DifferenceUpdate, FetchesOnlyWhatChangedAndLeavesThePackagesTree) {
    publish();
    install_old(install);
    const auto run = run_beside_nerio(install.program(), {"update"}, install.dir());
    if (!run) GTEST_SKIP() << "closing a running Nerio.exe needs a PID namespace of the test's own";
    const auto& out = run->result.out;
    EXPECT_EQ(run->result.status, 0) << run->result.err;
    std::size_t last = 0;
    for (const std::string line :
         {"🎉 发现新版本！", "\n📦 增量更新: 3 个文件，共 198.26 KB（完整包 ", "✅ 文件下载完成，均已通过校验\n",
          "✅ 已关闭 Nerio.exe\n", "\n✅ 增量更新完成\n", "💡 提示: 请重新启动 Nerio\n"}) {
        const auto at = position_of(out, line);
        EXPECT_GE(at, last) << line;
        last = at;
    }
    EXPECT_EQ(out.find("📥 开始下载更新包"), std::string::npos) << out;
    EXPECT_EQ(out.find("🎉 更新流程所有步骤完成！"), std::string::npos) << out;
    EXPECT_EQ(run->nerio, "closed");
    for (const auto& r : local->requests()) EXPECT_EQ(r.find(".zip"), std::string::npos) << "no package: " << r;
    for (const auto& r : mirror_requests()) EXPECT_EQ(r.find("same.dll"), std::string::npos) << r;
    EXPECT_EQ(local.header_of_requests("/Nerio/", "range").size(), 6u) << "a size and a body for each of three";
    EXPECT_EQ(install.read("version.json"), version_after("4.1.0"));
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.files"));
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.journal.json"));

    // The package route into a second installation: the same files, byte for byte.
    local.put("resources/api.json", R"({"sha256": "unrelated"})");
    Installation by_package;
    install_old(by_package);
    by_package.link_seven_zip();
    const auto r = by_package.run({"update"});
    position_of(r.out, "✅ 已启动解压程序");
    for (const auto& [name, content] : new_files) {
        EXPECT_TRUE(install.read(name) == content) << name;
        EXPECT_TRUE(install.read(name) == by_package.read(name)) << name;
    }
    // What the new release no longer has stays in both.
    EXPECT_EQ(install.read("removed.txt"), by_package.read("removed.txt"));
}

// Every way it cannot be done leaves the installation as it was, says why in one line (but for a
// manifest not known to describe the release: then nothing is said) and goes on with the package.
TEST_F(DifferenceUpdate, EachFallbackLeavesTheInstallationAndTakesThePackage) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* reason;  // nullptr: no line at all
        bool asks_the_mirror = true;
    };
    const std::vector<Case> cases = {
        {"the manifest not bound to the release", [&] { publish(false); }, nullptr, false},
        {"a file missing on the mirror",
         [&] {
             publish();
             std::filesystem::remove(local.root() / "mirror/新文件/new.bin");
         },
         "新文件/new.bin 下载失败: HTTP 404"},
        {"a file that fails its digest",
         [&] {
             publish();
             local.put("mirror/资源/说明.txt", "新版本 " + noise(200000, 9));
         },
         "资源/说明.txt 下载失败: "},
        {"an empty manifest (nothing to check, not a release without files)",
         [&] {
             publish();
             local.put("resources/hash.json", "{}");
         },
         "文件清单为空", false},
        {"files weighing more than half the package", [&] { publish(true, 300000); },
         "需要下载的文件超过完整包大小的一半（完整包 292.97 KB）"},
        // What the differing files weigh here already passes the budget: not one is asked for.
        {"differing files that weigh more than half the package here",
         [&] {
             old_files["lib/same.dll"] = noise(600000, 7);
             publish(true, 1000000);
         },
         "需要下载的文件超过完整包大小的一半（完整包 976.56 KB）", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        Installation fresh;
        install_old(fresh);  // no 7-Zip: the package route ends before the extraction
        const auto r = fresh.run({"update"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto downloading = position_of(r.out, "\n📥 开始下载更新包: v4.1.0\n");
        position_of(r.out, "✅ 哈希校验通过");
        position_of(r.out, "❌ 解压工具缺失:");
        // Lines longer than the 80 columns of a pipe wrap.
        std::string flat = r.out;
        std::erase(flat, '\n');
        const auto line = r.out.find("⚠️  增量更新不可用，改为下载完整更新包:");
        if (c.reason) {
            EXPECT_LT(line, downloading) << r.out;
            EXPECT_NE(flat.find(std::string("⚠️  增量更新不可用，改为下载完整更新包: ") + c.reason), std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(line, std::string::npos) << r.out;
        }
        EXPECT_EQ(mirror_requests().empty(), !c.asks_the_mirror);
        EXPECT_EQ(r.out.find("增量更新完成"), std::string::npos);
        EXPECT_TRUE(untouched(fresh)) << "the installation as it was";
        EXPECT_EQ(fresh.read("temp/NerioUpdate.zip"), package);
        local->clear_requests();
    }
}

// A run killed while files are staged: the next one fetches only the rest, where it stopped.
TEST_F(DifferenceUpdate, AKilledRunIsResumedWithoutFetchingTheStagedFilesAgain) {
    // Big enough a package that the difference stays within its budget.
    old_files["lib/same.dll"] = new_files["lib/same.dll"] = noise(3000000, 1);
    new_files["big.bin"] = noise(1000000, 4);
    publish();
    install_old(install);
    auto slow = FaultRule::on("/Nerio/big.bin");
    slow.rate_bytes_per_sec = 200000;
    local->set_faults({slow});
    const auto staging = install / "temp/NerioUpdate.files";
    // What the state of the big file vouches for: the end of its one range from the start.
    const auto listed = [&]() -> std::uint64_t {
        try {
            const auto state = parse_json_text(read_file(staging / "big.bin.partial.json"));
            const auto& ranges = state.at("ranges");
            if (ranges.size() == 1 && ranges[0].at(0).get<std::uint64_t>() == 0) return ranges[0].at(1).get<std::uint64_t>();
        } catch (const std::exception&) {
        }
        return 0;
    };
    const auto killed = run_program_until(install.program(), {"update"}, install.dir(), [&] {
        return std::filesystem::exists(staging / "资源/说明.txt") && listed() >= 300000;
    });
    EXPECT_EQ(killed.status, -1);
    const auto held = listed();
    ASSERT_GE(held, 300000u);
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.journal.json"));
    for (const auto& [name, content] : old_files) EXPECT_TRUE(install.read(name) == content) << name;

    local->set_faults({});
    local->clear_requests();
    const auto served_before = local->body_bytes();
    const auto r = install.run({"update"});
    position_of(r.out, "\n✅ 增量更新完成\n");
    // Only the rest of the big file came, and the small ones that were not staged yet: not the
    // 200 kB file staged before the kill.
    EXPECT_LE(local->body_bytes() - served_before, (1000000u - held) + (64u << 10));
    const auto ranges = local.header_of_requests("big.bin", "range");
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(held) + "-");
    for (const auto& [name, content] : new_files) EXPECT_TRUE(install.read(name) == content) << name;
    EXPECT_FALSE(std::filesystem::exists(staging));
}

// Killed while the files are moved into place: whatever the program runs next finishes the move
// from its journal before anything else, so no installation stays half old, half new.
TEST_F(DifferenceUpdate, AKillDuringTheMoveIsFinishedByTheNextStart) {
    publish();
    install_old(install);
    // The last file's place is taken by a folder the move cannot replace (it tries again for a
    // while): it appears once the installation has been digested, while the files are staged.
    auto slow = FaultRule::on("/Nerio/新文件/new.bin");
    slow.rate_bytes_per_sec = 1000;
    local->set_faults({slow});
    const auto staging = install / "temp/NerioUpdate.files";
    const auto journal = install / "temp/NerioUpdate.journal.json";
    const auto killed = run_program_until(install.program(), {"update"}, install.dir(), [&] {
        if (std::filesystem::exists(staging / "新文件/new.bin.partial.json") &&
            !std::filesystem::exists(install / "新文件/new.bin")) {
            install.write("新文件/new.bin/in-the-way", "x");
        }
        return std::filesystem::exists(journal);
    });
    EXPECT_EQ(killed.status, -1);
    ASSERT_TRUE(std::filesystem::exists(journal)) << killed.out;
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.1.0") << "moved before the kill";
    EXPECT_TRUE(std::filesystem::exists(staging / "新文件/new.bin")) << "still staged";

    std::filesystem::remove_all(install / "新文件");
    local->clear_requests();
    const auto r = install.run({"settings", "--show-only"});
    EXPECT_EQ(r.status, 0) << r.err;
    position_of(r.out, "✅ 已完成上次中断的增量更新 (4.1.0, ");
    for (const auto& [name, content] : new_files) EXPECT_TRUE(install.read(name) == content) << name;
    EXPECT_EQ(install.read("version.json"), version_after("4.1.0"));
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_TRUE(local->requests().empty()) << "finished from what was staged";
}

// The updater's own program among the changed files: it is replaced like any other.
TEST_F(DifferenceUpdate, TheRunningUpdaterAmongTheFiles) {
    std::filesystem::remove(install.program());
    std::filesystem::copy_file(std::filesystem::path(NERIO_TEST_BIN_DIR) / "nerio-updater-local", install.program());
    new_files["nerio-updater"] = "the next updater";
    // A package that dwarfs the program it replaces (sanitizer builds are large).
    publish(true, 4 * static_cast<long long>(std::filesystem::file_size(install.program())));
    install_old(install);
    const auto r = install.run({"update"});
    position_of(r.out, "\n✅ 增量更新完成\n");
    EXPECT_TRUE(install.read("nerio-updater") == "the next updater");
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.1.0");
}

}  // namespace
}  // namespace nerio::testing
