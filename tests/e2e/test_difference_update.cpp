// The update by difference of the real program against the local release service: an installation
// of 4.0.0, and release v4.1.0 with its package, its manifest and the files on the resource mirror.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "e2e_support.h"
#include "util/base/json_text.h"

namespace nerio::testing {
namespace {

using Files = TwoReleases::Files;

class DifferenceUpdate : public ::testing::Test, protected TwoReleases {
  protected:
    void SetUp() override {
        // Three files change: one in place, one in a folder with a name of its own script, one is
        // new. One stays, and one the new release no longer has.
        old_files = {{"Nerio.exe", "Nerio 4.0.0"},
                     {"资源/说明.txt", "旧版本"},
                     {"lib/same.dll", noise(600000, 1)},
                     {"removed.txt", "只在旧版本中"}};
        new_files = {{"Nerio.exe", "Nerio 4.1.0"},
                     {"资源/说明.txt", "新版本 " + noise(200000, 2)},
                     {"lib/same.dll", noise(600000, 1)},
                     {"新文件/new.bin", noise(3000, 3)}};
    }

    bool untouched(const Installation& at) const {
        for (const auto& [name, content] : old_files) {
            if (at.read(name) != content) return false;
        }
        return !std::filesystem::exists(at / "新文件") &&
               !std::filesystem::exists(at / "temp/NerioUpdate.files") &&
               !std::filesystem::exists(at / "temp/NerioUpdate.journal.json");
    }

    // `update` held before the move of 新文件/new.bin (Nerio.exe has moved, the preparation is
    // over): `meanwhile` runs, then the run is let go. Never killed. The output comes with its
    // line breaks removed (a long line may wrap anywhere).
    RunResult update_interfered_before_new_bin(const std::function<void()>& meanwhile) {
        const auto pause = install / "temp/NerioUpdate.test-pause";
        install.write("temp/NerioUpdate.test-pause", "新文件/new.bin");
        const auto journal = install / "temp/NerioUpdate.journal.json";
        auto run = run_program_until(install.program(), {"update"}, install.dir(), [&] {
            if (std::filesystem::exists(pause) && std::filesystem::exists(journal) &&
                install.read("Nerio.exe") == "Nerio 4.1.0") {
                meanwhile();
                std::filesystem::remove(pause);
            }
            return false;
        });
        std::erase(run.out, '\n');
        return run;
    }

    Installation install;
    bool bom_version = false;
    bool link_a_to_same = false;
    bool lock_is_folder = false;    // a folder where temp/NerioUpdate.lock belongs
    bool staged_is_folder = false;  // a folder where Nerio.exe's staged file belongs
};

// Only the three files that differ come, from the mirror; the installation is then what the
// package would have made of it, and says 4.1.0 as Nerio writes it (no "v": the update query
// adds one), version.json otherwise byte for byte as it was.
TEST_F(DifferenceUpdate, FetchesOnlyWhatChangedAndLeavesThePackagesTree) {
    // The package carries Nerio's settings files of its own, which hash.json leaves to the user.
    package_only = {{"version.json", "{\r\n    \"version\": \"4.1.0\"\r\n}"},
                    {"data/globals.json", "{}"}};
    publish();
    // A second name for one file, which agrees with the first: fetched once.
    Json manifest = Json::parse(read_file(local.root() / "resources/hash.json"));
    manifest["./资源/说明.txt"] = manifest["资源/说明.txt"];
    local.put("resources/hash.json", manifest.dump());
    install_old(install);
    const auto run = run_beside_nerio(install.program(), {"update"}, install.dir());
    if (!run) GTEST_SKIP() << "closing a running Nerio.exe needs a PID namespace of the test's own";
    const auto& out = run->result.out;
    EXPECT_EQ(run->result.status, 0) << run->result.err;
    std::size_t last = 0;
    for (const std::string line :
         {"🎉 发现新版本！", "\n📦 增量更新: 3 个文件，共 198.26 KB（完整包 ",
          "✅ 文件下载完成，均已通过校验\n", "✅ 已关闭 Nerio.exe\n", "\n✅ 增量更新完成\n",
          "💡 提示: 请重新启动 Nerio\n"}) {
        const auto at = expect_found(out, line);
        EXPECT_GE(at, last) << line;
        last = at;
    }
    EXPECT_EQ(out.find("📥 开始下载更新包"), std::string::npos) << out;
    EXPECT_EQ(out.find("🎉 更新流程所有步骤完成！"), std::string::npos) << out;
    EXPECT_EQ(run->nerio, "closed");
    // Of the package, only its directory at its end, straight from the code host (no prefix).
    for (const auto& r : local->requests()) {
        if (r.find(".zip") != std::string::npos) {
            EXPECT_EQ(r.find("/proxy/"), std::string::npos) << r;
        }
    }
    for (const auto& range : local.header_of_requests(".zip", "range")) {
        EXPECT_EQ(range, "bytes=" + std::to_string(package.size() - (256u << 10)) + "-" +
                             std::to_string(package.size() - 1));
    }
    EXPECT_EQ(local.header_of_requests(".zip", "range").size(), 1u);
    for (const auto& r : mirror_requests()) EXPECT_EQ(r.find("same.dll"), std::string::npos) << r;
    EXPECT_EQ(local.header_of_requests("/Nerio/", "range").size(), 3u)
        << "one request for each of three";
    EXPECT_EQ(install.read("version.json"), version_after("4.1.0"));
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.files"));
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.journal.json"));

    // The package route into a second installation: the same files, byte for byte.
    local.put("resources/api.json", R"({"sha256": "unrelated"})");
    Installation by_package;
    install_old(by_package);
    by_package.link_seven_zip();
    const auto r = by_package.run({"update"});
    expect_found(r.out, "✅ 已启动解压程序");
    for (const auto& [name, content] : new_files) {
        EXPECT_TRUE(install.read(name) == content) << name;
        EXPECT_TRUE(install.read(name) == by_package.read(name)) << name;
    }
    // What the new release no longer has stays in both.
    EXPECT_EQ(install.read("removed.txt"), by_package.read("removed.txt"));
}

// Two changed files of one content (two copies of a DLL): fetched once into one staged file,
// which goes to both names.
TEST_F(DifferenceUpdate, OneContentUnderTwoNamesIsStagedOnceAndPlacedUnderBoth) {
    const auto copy = noise(5000, 11);
    new_files["lib/copy1.dll"] = copy;
    new_files["lib/copy2.dll"] = copy;
    publish();
    install_old(install);
    const auto r = install.run({"update"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_found(r.out, "\n✅ 增量更新完成\n");
    EXPECT_EQ(r.out.find("📥 开始下载更新包"), std::string::npos) << r.out;
    for (const auto& [name, content] : new_files)
        EXPECT_TRUE(install.read(name) == content) << name;
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.files"));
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
    const Files pristine = new_files, pristine_old = old_files;
    const std::vector<Case> cases = {
        {"the manifest not bound to the release", [&] { publish(false); }, nullptr, false},
        {"a file missing on the mirror",
         [&] {
             publish();
             std::filesystem::remove(local.root() / "mirror/新文件/new.bin");
         },
         "新文件/new.bin 下载失败: 服务器返回 404，文件不存在（HTTP 404"},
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
        // A file that packs small: its bytes, not the package's, are what the difference costs;
        // known from the package's directory, so not one file is asked for.
        {"files weighing more than half the package",
         [&] {
             new_files["资源/说明.txt"] = std::string(2000000, 'x');
             publish();
         },
         "需要下载的文件超过完整包大小的一半（完整包 ", false},
        // A manifest that lists the installed files as they are: stale (a cache), not a release.
        {"a manifest that describes the installed files",
         [&] {
             publish();
             Json stale = Json::object();
             for (const auto& [name, content] : old_files) stale[name] = sha256_hex(content);
             local.put("resources/hash.json", stale.dump());
         },
         "更新包与文件清单不一致: ", false},
        // hash.json and the mirror one release behind api.json (caches): the same files differ,
        // but the mirror's are not the package's.
        {"a manifest and a mirror of an older release",
         [&] {
             publish();
             Json stale = Json::object();
             for (auto [name, content] : new_files) {
                 // Of the same length: only their CRC-32s tell them from the package's.
                 if (const auto was = old_files.find(name);
                     was == old_files.end() || was->second != content) {
                     content.replace(0, 5, "4.0.5");
                 }
                 stale[name] = sha256_hex(content);
                 local.put("mirror/" + name, content);
             }
             local.put("resources/hash.json", stale.dump());
         },
         "与更新包中的文件不同"},
        {"a manifest that lists only one of the changed files",
         [&] {
             publish();
             local.put("resources/hash.json",
                       Json{{"Nerio.exe", sha256_hex(new_files["Nerio.exe"])}}.dump());
         },
         "更新包与文件清单不一致: ", false},
        {"a name with a backslash",
         [&] {
             publish();
             Json manifest = Json::parse(read_file(local.root() / "resources/hash.json"));
             manifest["资源\\说明.txt"] = manifest["资源/说明.txt"];
             local.put("resources/hash.json", manifest.dump());
         },
         "资源\\说明.txt: 文件名含有反斜杠", false},
        {"a name that climbs out and back in",
         [&] {
             publish();
             Json manifest = Json::parse(read_file(local.root() / "resources/hash.json"));
             manifest["新文件/../新文件/new.bin"] = manifest["新文件/new.bin"];
             local.put("resources/hash.json", manifest.dump());
         },
         "新文件/../新文件/new.bin: 文件名含有 ..", false},
        {"a name of the updater's own files",
         [&] {
             publish();
             Json manifest = Json::parse(read_file(local.root() / "resources/hash.json"));
             manifest["temp/NerioUpdate.journal.json"] = sha256_hex("{}");
             local.put("resources/hash.json", manifest.dump());
         },
         "temp/NerioUpdate.journal.json: 与更新程序自己的文件同名", false},
        {"a name inside the updater's staging folder",
         [&] {
             publish();
             Json manifest = Json::parse(read_file(local.root() / "resources/hash.json"));
             manifest["Temp/nerioupdate.files/x/y.txt"] = sha256_hex("{}");
             local.put("resources/hash.json", manifest.dump());
         },
         "Temp/nerioupdate.files/x/y.txt: 与更新程序自己的文件同名", false},
        // An installed file that is a link to another listed file, which does not change: writing
        // the first would change the second.
        {"a link to a listed file that does not change",
         [&] {
             new_files["a.txt"] = "新的 a";
             publish();
             link_a_to_same = true;
         },
         "指向同一个文件", false},
        // A mirror that sends more than the package's file (and says no length): stopped there.
        {"a mirror that sends more than the package holds",
         [&] {
             publish();
             local.put("mirror/资源/说明.txt", new_files["资源/说明.txt"] + noise(300000, 5));
             auto no_length = FaultRule::on("/Nerio/");
             no_length.no_content_length = true;
             local->set_faults({no_length});
         },
         "资源/说明.txt 下载失败: 文件超过大小上限（the body is"},
        // A mirror that never answers: the difference ends after its bound.
        {"a silent mirror",
         [&] {
             publish();
             auto hang = FaultRule::on("/Nerio/");
             hang.hang = true;
             local->set_faults({hang});
         },
         "资源镜像 10 秒内没有传来数据"},
        // A mirror that trickles (and would be resumed again and again): ended by its progress
        // over 10 s, as a silent one, not after every attempt's own bound.
        {"a trickling mirror",
         [&] {
             publish();
             auto trickle = FaultRule::on("/Nerio/");
             trickle.rate_bytes_per_sec = 600;
             local->set_faults({trickle});
         },
         "资源镜像 10 秒内只传来 "},
        // Known before anything is fetched: a version.json whose version cannot be set.
        {"a version.json that cannot be rewritten",
         [&] {
             publish();
             bom_version = true;
         },
         "无法更新 version.json: ", false},
        // What the differing files weigh here already passes the budget: not one is asked for.
        {"differing files that weigh more than half the package",
         [&] {
             old_files["lib/same.dll"] = noise(600000, 7);
             publish();
         },
         "需要下载的文件超过完整包大小的一半（完整包 ", false},
        // A file where the release needs a folder: found before anything moves (Nerio.exe, which
        // comes first, is not replaced).
        {"a file where the release needs a folder",
         [&] {
             old_files["plugins"] = "一个文件";
             new_files["plugins/a.dll"] = noise(2000, 12);
             publish();
         },
         "不是文件夹，无法在其中放入文件"},
        // A package whose directory names none of hash.json's files (a directory read as empty
        // would look the same): "nothing changed" is no basis for setting the new version.
        {"a package that names none of the manifest's files",
         [&] {
             package_files = Files{{"version.json", "{}"}};
             publish();
         },
         "更新包目录中没有文件清单中的任何文件", false},
        // The lock cannot be taken (a folder in its place): the difference never runs unlocked.
        {"an update lock that cannot be taken",
         [&] {
             publish();
             lock_is_folder = true;
         },
         "未取得更新锁", false},
        // What throws while staging is an outcome, never the end of the program.
        {"a folder where a staged file belongs",
         [&] {
             publish();
             staged_is_folder = true;
         },
         "", false},
        // A size the package does not have: its directory cannot be read where the reply says.
        {"a reply whose size is not the package's", [&] { publish(true, 300000); },
         "无法读取更新包目录: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        Installation fresh;
        install_old(fresh);  // no 7-Zip: the package route ends before the extraction
        if (bom_version) fresh.write("version.json", "\xEF\xBB\xBF" + fresh.read("version.json"));
        if (link_a_to_same) std::filesystem::create_symlink("lib/same.dll", fresh / "a.txt");
        if (lock_is_folder) std::filesystem::create_directories(fresh / "temp/NerioUpdate.lock");
        if (staged_is_folder) {
            std::filesystem::create_directories(fresh / "temp/NerioUpdate.files" /
                                                sha256_hex(new_files["Nerio.exe"]));
        }
        const auto version_before = fresh.read("version.json");
        const auto r = fresh.run({"update"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto downloading = expect_found(r.out, "\n📥 开始下载更新包: v4.1.0\n");
        expect_found(r.out, "✅ 哈希校验通过");
        expect_found(r.out, "❌ 解压工具缺失:");
        // Lines longer than the 80 columns of a pipe wrap.
        std::string flat = r.out;
        std::erase(flat, '\n');
        const auto line =
            r.out.find("⚠️  增量更新不可用，改为下载完整更新包:");
        if (c.reason) {
            EXPECT_LT(line, downloading) << r.out;
            // The space after the colon is where a long reason wraps.
            const auto label =
                flat.find("⚠️  增量更新不可用，改为下载完整更新包:");
            EXPECT_NE(label, std::string::npos) << r.out;
            EXPECT_NE(flat.find(c.reason, label), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(line, std::string::npos) << r.out;
        }
        EXPECT_EQ(mirror_requests().empty(), !c.asks_the_mirror);
        EXPECT_EQ(r.out.find("增量更新完成"), std::string::npos);
        EXPECT_TRUE(untouched(fresh)) << "the installation as it was";
        EXPECT_EQ(fresh.read("version.json"), version_before);
        bom_version = false;
        link_a_to_same = false;
        package_files.reset();
        lock_is_folder = staged_is_folder = false;
        EXPECT_EQ(fresh.read("temp/NerioUpdate.zip"), package);
        local->set_faults({});
        local->clear_requests();
        new_files = pristine;
        old_files = pristine_old;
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
            const auto state = parse_json_text(
                read_file(staging / (sha256_hex(new_files["big.bin"]) + ".partial.json")));
            const auto& ranges = state.at("ranges");
            if (ranges.size() == 1 && ranges[0].at(0).get<std::uint64_t>() == 0)
                return ranges[0].at(1).get<std::uint64_t>();
        } catch (const std::exception&) {
        }
        return 0;
    };
    const auto killed = run_program_until(install.program(), {"update"}, install.dir(), [&] {
        return std::filesystem::exists(staging / sha256_hex(new_files["资源/说明.txt"])) &&
               listed() >= 300000;
    });
    EXPECT_EQ(killed.status, -1);
    const auto held = listed();
    ASSERT_GE(held, 300000u);
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.journal.json"));
    for (const auto& [name, content] : old_files)
        EXPECT_TRUE(install.read(name) == content) << name;

    local->set_faults({});
    local->clear_requests();
    const auto served_before = local->body_bytes();
    const auto r = install.run({"update"});
    expect_found(r.out, "\n✅ 增量更新完成\n");
    // Only the rest of the big file came, and the small ones that were not staged yet: not the
    // 200 kB file staged before the kill.
    // (The package's directory comes again too: the last 256 KiB of the package.)
    EXPECT_LE(local->body_bytes() - served_before, (1000000u - held) + (64u << 10) + (256u << 10));
    const auto ranges = local.header_of_requests("big.bin", "range");
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(held) + "-");
    for (const auto& [name, content] : new_files)
        EXPECT_TRUE(install.read(name) == content) << name;
    EXPECT_FALSE(std::filesystem::exists(staging));
}

// Killed while the files are moved into place: whatever the program runs next finishes the move
// from its journal before anything else, so no installation stays half old, half new.
TEST_F(DifferenceUpdate, AKillDuringTheMoveIsFinishedByTheNextStart) {
    // The release's own version.json comes before the paused file in the manifest: it is moved
    // last all the same, so the installation never says 4.1.0 before it is.
    new_files["version.json"] = version_after("4.1.0");
    publish();
    install_old(install);
    // The tests' build holds the run before the move of the file the pause file names: Nerio.exe
    // has moved by then, the rest has not.
    const auto pause = install / "temp/NerioUpdate.test-pause";
    install.write("temp/NerioUpdate.test-pause", "新文件/new.bin");
    const auto staging = install / "temp/NerioUpdate.files";
    const auto journal = install / "temp/NerioUpdate.journal.json";
    const auto killed = run_program_until(install.program(), {"update"}, install.dir(), [&] {
        return std::filesystem::exists(journal) && install.read("Nerio.exe") == "Nerio 4.1.0";
    });
    EXPECT_EQ(killed.status, -1);
    std::filesystem::remove(pause);
    ASSERT_TRUE(std::filesystem::exists(journal)) << killed.out;
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.1.0") << "moved before the kill";
    EXPECT_FALSE(std::filesystem::exists(install / "新文件/new.bin")) << "not moved";
    EXPECT_EQ(install.read("version.json"), version_after("4.0.0")) << "version.json last";
    EXPECT_TRUE(std::filesystem::exists(staging / sha256_hex(new_files["新文件/new.bin"])))
        << "still staged";

    // A start never closes Nerio: while this installation's runs, the move waits.
    if (const auto beside =
            run_beside_nerio(install.program(), {"settings", "--show-only"}, install.dir())) {
        EXPECT_NE(beside->result.out.find(
                      "⚠️  上次中断的增量更新尚未完成: Nerio.exe 正在运行"),
                  std::string::npos)
            << beside->result.out;
        EXPECT_EQ(beside->nerio, "running");
        EXPECT_TRUE(std::filesystem::exists(journal));
        install.write("Nerio.exe", "Nerio 4.1.0");  // what the move had put where the stand-in ran
    }

    local->clear_requests();
    const auto r = install.run({"settings", "--show-only"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_found(r.out, "✅ 已完成上次中断的增量更新 (4.1.0, ");
    for (const auto& [name, content] : new_files)
        EXPECT_TRUE(install.read(name) == content) << name;
    EXPECT_EQ(install.read("version.json"), version_after("4.1.0"));
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_TRUE(local->requests().empty()) << "finished from what was staged";
}

// A move that fails once others have been made (a folder put in a file's place after the
// preparation): the run says the update is unfinished, and every start tries again, says why and
// keeps the journal until the way is free.
TEST_F(DifferenceUpdate, AMoveThatFailsAfterThePreparationIsFinishedByALaterStart) {
    publish();
    install_old(install);
    const auto journal = install / "temp/NerioUpdate.journal.json";
    // new.bin's place taken by a folder once the preparation is over.
    const auto run =
        update_interfered_before_new_bin([&] { install.write("新文件/new.bin/in-the-way", "x"); });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("❌ 增量更新未能完成:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("💡 提示: 下次启动更新程序时将继续完成更新"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("📥 开始下载更新包"), std::string::npos) << "no package over a journal";
    ASSERT_TRUE(std::filesystem::exists(journal));
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.1.0");
    EXPECT_EQ(install.read("version.json"), version_after("4.0.0"));

    // While the folder is in the way, every start tries, says so, and keeps the journal.
    const auto blocked = install.run({"settings", "--show-only"});
    EXPECT_NE(blocked.out.find("⚠️  上次中断的增量更新尚未完成: 这是文件夹，不是文件（cannot "
                               "replace"),
              std::string::npos)
        << blocked.out;
    EXPECT_TRUE(std::filesystem::exists(journal));

    std::filesystem::remove_all(install / "新文件");
    const auto r = install.run({"settings", "--show-only"});
    expect_found(r.out, "✅ 已完成上次中断的增量更新 (4.1.0, ");
    for (const auto& [name, content] : new_files)
        EXPECT_TRUE(install.read(name) == content) << name;
    EXPECT_EQ(install.read("version.json"), version_after("4.1.0"));
    EXPECT_FALSE(std::filesystem::exists(journal));
}

// A staged file damaged after it was checked (between two moves): it is checked again right before
// its move and never becomes an installation file; the run says the update is unfinished.
TEST_F(DifferenceUpdate, AStagedFileDamagedBeforeItsMoveIsNeverMoved) {
    publish();
    install_old(install);
    const auto staged = "temp/NerioUpdate.files/" + sha256_hex(new_files["新文件/new.bin"]);
    const auto run = update_interfered_before_new_bin([&] { install.write(staged, "damaged"); });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("❌ 增量更新未能完成:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("暂存的文件已损坏或不见了"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("✅ 增量更新完成"), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(install / "新文件/new.bin")) << "never moved";
    EXPECT_EQ(install.read("version.json"), version_after("4.0.0"));
}

// A folder that takes a release file's place while the files are staged (after the installation
// was compared): the preparation finds it, before anything moves.
TEST_F(DifferenceUpdate, AFolderWhereAFileBelongsIsFoundBeforeAnythingMoves) {
    publish();
    install_old(install);
    auto slow = FaultRule::on("/Nerio/新文件/new.bin");
    slow.rate_bytes_per_sec = 1000;
    local->set_faults({slow});
    const auto partial = install / "temp/NerioUpdate.files" /
                         (sha256_hex(new_files["新文件/new.bin"]) + ".partial.json");
    const auto r = run_program_until(install.program(), {"update"}, install.dir(), [&] {
        if (std::filesystem::exists(partial) && !std::filesystem::exists(install / "新文件"))
            install.write("新文件/new.bin/in-the-way", "x");
        return false;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::string flat = r.out;
    std::erase(flat, '\n');
    const auto label = flat.find("⚠️  增量更新不可用，改为下载完整更新包:");
    EXPECT_NE(label, std::string::npos) << r.out;
    // A long line wraps at a blank (the one after the colon among them).
    EXPECT_NE(flat.find("新文件/new.bin:", label), std::string::npos) << r.out;
    EXPECT_NE(flat.find("是一个文件夹，无法替换为文件", label), std::string::npos) << r.out;
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.0.0") << "nothing moved";
    EXPECT_EQ(install.read("version.json"), version_after("4.0.0"));
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.journal.json"));
    EXPECT_TRUE(std::filesystem::exists(install / "新文件/new.bin/in-the-way"));
}

// Started from another folder, whose version.json and data/ the settings are read from: the
// installed version is not known to be the application folder's, so the difference does not run
// and the installation is left to the package.
TEST_F(DifferenceUpdate, AWorkingFolderThatIsNotTheApplicationFolderTakesThePackage) {
    publish();
    install_old(install);
    TempDir elsewhere;
    write_file(elsewhere / "version.json", install.read("version.json"));
    write_file(elsewhere / "data/globals.json", "{}");
    const auto r = run_program(install.program(), {"update"}, elsewhere.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string flat = r.out;
    std::erase(flat, '\n');
    const auto label = flat.find("⚠️  增量更新不可用，改为下载完整更新包:");
    EXPECT_NE(label, std::string::npos) << r.out;
    EXPECT_NE(flat.find("工作目录不是应用目录，已安装的版本无法确认", label), std::string::npos)
        << r.out;
    EXPECT_TRUE(mirror_requests().empty());
    EXPECT_TRUE(untouched(install));
    EXPECT_EQ(read_file(elsewhere / "version.json"), install.read("version.json"));
}

// A journal that can never be finished (its staged file gone, the file in place not the
// release's) is given up at the start: the version is still the old one, so the next update
// fetches what is missing. One that a later release has made pointless goes without a word.
TEST_F(DifferenceUpdate, TheStartGivesUpAJournalItCannotFinishOrThatIsOfThePast) {
    publish();
    install_old(install);
    const auto journal = install / "temp/NerioUpdate.journal.json";
    const std::string of_4_1 =
        R"({"version": "4.1.0", "from": "4.0.0", "files": [{"name": "Nerio.exe", "sha256": ")" +
        sha256_hex("Nerio 4.1.0") + "\"}]}";
    install.write("temp/NerioUpdate.journal.json", of_4_1);
    const auto r = install.run({"settings", "--show-only"});
    expect_found(r.out, "❌ 上次中断的增量更新无法完成，已放弃: Nerio.exe: 暂存的文件不见了");
    expect_found(r.out, "💡 提示: 请重新运行更新");
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(install.read("version.json"), version_after("4.0.0"));
    const auto healed = install.run({"update"});
    expect_found(healed.out, "\n✅ 增量更新完成\n");
    for (const auto& [name, content] : new_files)
        EXPECT_TRUE(install.read(name) == content) << name;

    // Another install changed the files since (4.2.0 put in place by hand): the journal of 4.1.0
    // goes, its staged file too, and nothing of it is moved.
    Installation later;
    install_old(later);
    later.write("version.json", version_after("4.2.0"));
    later.write("Nerio.exe", "Nerio 4.2.0");
    later.write("temp/NerioUpdate.journal.json",
                R"({"version": "4.1.0", "files": [{"name": "Nerio.exe", "sha256": ")" +
                    sha256_hex("Nerio 4.1.0") + R"(", "was": ")" + sha256_hex("Nerio 4.0.0") +
                    "\"}]}");
    later.write("temp/NerioUpdate.files/" + sha256_hex("Nerio 4.1.0"), "Nerio 4.1.0");
    const auto quiet = later.run({"settings", "--show-only"});
    EXPECT_EQ(quiet.out.find("增量更新"), std::string::npos) << quiet.out;
    EXPECT_FALSE(std::filesystem::exists(later / "temp/NerioUpdate.journal.json"));
    EXPECT_FALSE(std::filesystem::exists(later / "temp/NerioUpdate.files"));
    EXPECT_EQ(later.read("Nerio.exe"), "Nerio 4.2.0");
    EXPECT_EQ(later.read("version.json"), version_after("4.2.0"));
}

// The updater's own program among the changed files: it is replaced like any other.
TEST_F(DifferenceUpdate, TheRunningUpdaterAmongTheFiles) {
    std::filesystem::remove(install.program());
    std::filesystem::copy_file(std::filesystem::path(NERIO_TEST_BIN_DIR) / "nerio-updater-local",
                               install.program());
    new_files["nerio-updater"] = "the next updater";
    publish();
    install_old(install);
    const auto r = install.run({"update"});
    expect_found(r.out, "\n✅ 增量更新完成\n");
    EXPECT_TRUE(install.read("nerio-updater") == "the next updater");
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.1.0");
}

// Waits (bounded) until `condition` holds.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Two updates at once: the second says so and stops before it asks or touches anything; the first
// finishes as if alone.
TEST_F(DifferenceUpdate, OneUpdateAtATime) {
    publish();
    install_old(install);
    auto slow = FaultRule::on("/Nerio/新文件/new.bin");
    slow.rate_bytes_per_sec = 1000;
    local->set_faults({slow});
    auto first = std::async(std::launch::async, [&] { return install.run({"update"}); });
    ASSERT_TRUE(eventually([&] {
        return std::filesystem::exists(install / "temp/NerioUpdate.files" /
                                       (sha256_hex(new_files["新文件/new.bin"]) + ".partial.json"));
    }));
    const auto served = local->requests().size();
    const auto second = install.run({"update"});
    EXPECT_EQ(second.status, 0) << second.err;
    expect_found(second.out, "❌ 另一个更新程序正在运行，请等待其结束后再试");
    EXPECT_EQ(second.out.find("远程版本信息"), std::string::npos) << second.out;
    local->set_faults({});
    const auto r = first.get();
    expect_found(r.out, "\n✅ 增量更新完成\n");
    for (const auto& [name, content] : new_files)
        EXPECT_TRUE(install.read(name) == content) << name;
    EXPECT_EQ(install.read("version.json"), version_after("4.1.0"));
    EXPECT_GE(served, 1u);
}

// The start moves only what its journal names, each staged file checked against its digest: a
// staged file of another release beside it is never taken, and a damaged one gives the journal up
// with nothing moved.
TEST_F(DifferenceUpdate, TheStartMovesOnlyStagedFilesThatAreTheJournals) {
    const std::string journal =
        R"({"version": "4.1.0", "files": [{"name": "Nerio.exe", "sha256": ")" +
        sha256_hex("Nerio 4.1.0") + R"(", "was": ")" + sha256_hex("Nerio 4.0.0") + "\"}]}";
    const auto staged = "temp/NerioUpdate.files/" + sha256_hex("Nerio 4.1.0");
    install_old(install);
    install.write("temp/NerioUpdate.journal.json", journal);
    install.write(staged, "Nerio 4.1.0");
    install.write("temp/NerioUpdate.files/" + sha256_hex("Nerio 4.2.0"), "Nerio 4.2.0");
    const auto r = install.run({"settings", "--show-only"});
    expect_found(r.out, "✅ 已完成上次中断的增量更新 (4.1.0, 1 个文件)");
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.1.0");
    EXPECT_EQ(install.read("version.json"), version_after("4.1.0"));
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.files"));

    Installation damaged;
    install_old(damaged);
    damaged.write("temp/NerioUpdate.journal.json", journal);
    damaged.write(staged, "Nerio 4.2.0");
    const auto d = damaged.run({"settings", "--show-only"});
    expect_found(d.out, "❌ 上次中断的增量更新无法完成，已放弃: Nerio.exe: 暂存的文件");
    EXPECT_EQ(damaged.read("Nerio.exe"), "Nerio 4.0.0");
    EXPECT_EQ(damaged.read("version.json"), version_after("4.0.0"));
    EXPECT_FALSE(std::filesystem::exists(damaged / "temp/NerioUpdate.journal.json"));
}

// An update that fails while a journal waits (Nerio was running at the start) keeps the staged
// files the journal needs: the next start finishes it.
TEST_F(DifferenceUpdate, AFailedAttemptKeepsWhatAPendingJournalNeeds) {
    publish();
    install_old(install);
    install.write("temp/NerioUpdate.journal.json",
                  R"({"version": "4.1.0", "files": [{"name": "Nerio.exe", "sha256": ")" +
                      sha256_hex("Nerio 4.1.0") + R"(", "was": ")" + sha256_hex("Nerio 4.0.0") +
                      "\"}]}");
    install.write("temp/NerioUpdate.files/" + sha256_hex("Nerio 4.1.0"), "Nerio 4.1.0");
    std::filesystem::remove(local.root() / "mirror/新文件/new.bin");
    auto no_prefix = FaultRule::on("/proxy/");
    no_prefix.status = 500;
    local->set_faults({no_prefix});
    const auto beside = run_beside_nerio(install.program(), {"update"}, install.dir());
    if (!beside) GTEST_SKIP() << "a running Nerio.exe needs a PID namespace of the test's own";
    const auto& out = beside->result.out;
    expect_found(out, "⚠️  上次中断的增量更新尚未完成: Nerio.exe 正在运行");
    expect_found(out, "新文件/new.bin 下载失败");
    expect_found(out, "❌ 下载失败");
    install.write("Nerio.exe", "Nerio 4.0.0");  // the stand-in ran in its place
    const auto r = install.run({"settings", "--show-only"});
    expect_found(r.out, "✅ 已完成上次中断的增量更新 (4.1.0, 1 个文件)");
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.1.0");
}

// A move that fails the same way at every start: given up after the third, and the next update
// takes the package instead of trying the difference again.
TEST_F(DifferenceUpdate, AJournalThatFailsAtEveryStartIsGivenUpToThePackage) {
    publish();
    install_old(install);
    const auto digest = sha256_hex(new_files["新文件/new.bin"]);
    install.write("temp/NerioUpdate.journal.json",
                  R"({"version": "4.1.0", "files": [{"name": "新文件/new.bin", "sha256": ")" +
                      digest + R"(", "was": ""}]})");
    install.write("temp/NerioUpdate.files/" + digest, new_files["新文件/new.bin"]);
    install.write("新文件/new.bin/in-the-way", "x");
    for (int start = 1; start <= 2; ++start) {
        const auto r = install.run({"settings", "--show-only"});
        expect_found(r.out,
                     "⚠️  上次中断的增量更新尚未完成: 这是文件夹，不是文件（cannot "
                     "replace");
    }
    const auto third = install.run({"settings", "--show-only"});
    expect_found(third.out,
                 "❌ 上次中断的增量更新无法完成，已放弃: 已尝试 3 次: 这是文件夹，不是文件（cannot");
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.journal.json"));
    std::filesystem::remove_all(install / "新文件");
    const auto r = install.run({"update"});
    std::string flat = r.out;
    std::erase(flat, '\n');
    EXPECT_NE(flat.find("⚠️  增量更新不可用，改为下载完整更新包: "
                        "上次的增量更新多次未能完成，本次使用完整更新包"),
              std::string::npos)
        << r.out;
    expect_found(r.out, "✅ 哈希校验通过");
    EXPECT_TRUE(mirror_requests().empty());
}

// A target that cannot be replaced (immutable here, read-only on Windows) is found before
// anything moves: the package route, with the installation as it was.
TEST_F(DifferenceUpdate, AFileThatCannotBeReplacedIsFoundBeforeAnythingMoves) {
    publish();
    install_old(install);
    const auto nerio = (install / "Nerio.exe").string();
    if (std::system(("chattr +i '" + nerio + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "chattr +i needs root on a file system that has the flag";
    }
    struct Unfix {
        std::string path;
        ~Unfix() { (void)std::system(("chattr -i '" + path + "'").c_str()); }
    } unfix{nerio};
    const auto r = install.run({"update"});
    std::string flat = r.out;
    std::erase(flat, '\n');
    EXPECT_LT(r.out.find("⚠️  增量更新不可用，改为下载完整更新包:"),
              r.out.find("📥 开始下载更新包"))
        << r.out;
    EXPECT_NE(flat.find("Nerio.exe: 文件为只读，无法替换"), std::string::npos) << r.out;
    EXPECT_TRUE(untouched(install));
}

// A digest is 64 lower-case hexadecimal digits, compared as text, for the difference as for the
// package: in capitals the reply's digest binds nothing and the package fails its check.
TEST_F(DifferenceUpdate, DigestsInCapitalsMatchNowhere) {
    const auto upper = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    publish();
    const auto digest = sha256_hex(package);
    local.put("mirrorchyan.json",
              R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": ")" + upper(digest) +
                  R"(", "filesize": )" + std::to_string(package.size()) + "}}}");
    local.put("resources/api.json", R"({"sha256": ")" + upper(digest) + "\"}");
    install_old(install);
    const auto r = install.run({"update"});
    expect_found(r.out, "📥 开始下载更新包");
    expect_found(r.out, "❌ 校验失败，更新流程终止");
    EXPECT_TRUE(mirror_requests().empty());
    EXPECT_TRUE(untouched(install));

    // hash.json in capitals, the reply and api.json as they should be: no file is taken from it.
    publish();
    Json manifest = Json::object();
    for (const auto& [name, content] : new_files) manifest[name] = upper(sha256_hex(content));
    local.put("resources/hash.json", manifest.dump());
    local->clear_requests();
    Installation second;
    install_old(second);
    const auto s = second.run({"update"});
    std::string flat = s.out;
    std::erase(flat, '\n');
    EXPECT_NE(flat.find("清单中的摘要无效"), std::string::npos) << s.out;
    expect_found(s.out, "✅ 哈希校验通过");
    EXPECT_TRUE(mirror_requests().empty());
}

}  // namespace
}  // namespace nerio::testing
