// Updates killed at random moments: each round installs 4.0.0 afresh, starts `update` towards
// v4.1.0 (by difference or by the package, with this installation's Nerio.exe running in half of
// the rounds) and kills the program with SIGKILL at a uniformly random moment of an update's normal
// duration. After the next start (which finishes or gives up what the killed run left) the
// installation must hold the old release or the new one, whole: every file of the one or of the
// other and version.json saying which, never a mix; and a further `update` must still bring it to
// 4.1.0, whatever the killed run left in temp/. Where the kill left a journal, the start that
// finishes it is killed too in half of the rounds: the start after that must finish it.
//
// The moments are drawn over the whole of a normal run (its fetch slowed down, so that it takes
// a good share, or not), or over its end from the moment the moves begin (the journal of the
// difference is written; the package route's package lies complete): a uniform draw over the whole
// run falls into the moves only now and then.
//
// The kill moments come from a seed that is printed, and taken from NERIO_CAMPAIGN_SEED when set;
// NERIO_CAMPAIGN_FULL=1 runs 72 rounds instead of 8. Each round prints its route, its kill moment
// and its outcome; the end prints the tally.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>

#include "e2e_support.h"

namespace nerio::testing {
namespace {

using namespace std::chrono_literals;
using Micros = std::chrono::microseconds;

const std::string kJournal = "temp/NerioUpdate.journal.json";
const std::string kStaging = "temp/NerioUpdate.files";

int round_count() { return std::getenv("NERIO_CAMPAIGN_FULL") ? 72 : 8; }

unsigned campaign_seed() {
    static const unsigned seed = [] {
        const char* given = std::getenv("NERIO_CAMPAIGN_SEED");
        return given ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
    }();
    return seed;
}

// Over what a round draws its kill moment.
enum class Span {
    slowed_run,  // the whole run, its fetch slowed down
    the_moves,   // from the moment the moves begin to the end
    whole_run,   // the whole run
};

// What a round varies: the route, a running Nerio.exe, and the span of its kill moment.
struct Setting {
    bool by_package = false;
    bool beside_nerio = false;
    Span span = Span::whole_run;
    bool slowed() const { return span == Span::slowed_run; }
    std::string text() const {
        static const char* const spans[] = {"slowed run", "the moves ", "whole run "};
        return std::string(by_package ? "package   " : "difference") +
               (beside_nerio ? " nerio " : "       ") + spans[static_cast<int>(span)];
    }
};

// Each route with and without Nerio in every 4 rounds; each span in every 12.
Setting setting_of(int round) {
    return {round % 2 == 1, (round / 2) % 2 == 1, static_cast<Span>((round / 4) % 3)};
}

// A normal run's duration, and from when its moves begin.
struct Normal {
    Micros whole{0};
    Micros from_the_moves{0};
};

// Which release the installation holds, as a whole.
struct Held {
    std::string release;  // "old", "new" or "mixed"
    std::string detail;   // for a mix: which file is which
};

// The campaign's release pair, its normal durations and its tally, shared by the rounds.
struct Campaign {
    TwoReleases release;
    // By route, Nerio and a slowed fetch.
    std::map<std::tuple<bool, bool, bool>, Normal> normal;
    std::string setup_problem;
    std::map<std::string, int> tally;  // "<route> <outcome> (<moment>)" -> rounds
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};
std::unique_ptr<Campaign> campaign;

class KilledUpdate : public ::testing::TestWithParam<int> {
  public:
    static void SetUpTestSuite() {
        campaign = std::make_unique<Campaign>();
        std::cout << "NERIO_CAMPAIGN_SEED=" << campaign_seed() << std::endl;
        auto& r = campaign->release;
        // This installation's Nerio.exe is a program that runs (a copy of sleep): the stand-in of
        // the rounds beside Nerio is the installation's own file. The new release's differs by
        // what follows the program.
        const std::string program = read_file("/bin/sleep");
        r.old_files = {{"Nerio.exe", program},
                       {"资源/说明.txt", "旧版本"},
                       {"lib/same.dll", noise(6000000, 1)},
                       {"removed.txt", "只在旧版本中"}};
        r.new_files = {{"Nerio.exe", program + "\nNerio 4.1.0\n"},
                       {"资源/说明.txt", "新版本 " + noise(200000, 2)},
                       {"lib/same.dll", noise(6000000, 1)},
                       {"新文件/new.bin", noise(3000, 3)}};
        // A hundred changed files, so that the moves take a while; the file that stays keeps what
        // the difference fetches within its budget of half the package.
        for (std::uint32_t i = 0; i < 100; ++i) {
            const auto name = "plugins/p" + std::to_string(i) + ".dll";
            r.old_files[name] = noise(8000, 100 + i);
            r.new_files[name] = noise(8000, 1000 + i);
        }
        // The package's version.json is the installation's with the new version: the package
        // route and the difference leave the same bytes.
        r.package_only = {{"version.json", r.version_after("4.1.0")}};
        r.publish(true);
        // The announcement that an update finding nothing newer copies into version.json: the
        // same prefix, so that version.json stays byte for byte the release's.
        r.local.put("resources/announcement.json",
                    R"({"Announcement": [], "Proxys": [")" + r.local.origin() + "/proxy/p1/\"]}");
        try {
            measure_normal_runs();
        } catch (const std::exception& ex) {
            campaign->setup_problem = ex.what();
        }
    }

    static void TearDownTestSuite() {
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - campaign->started);
        std::cout << "\nKilled updates: " << round_count() << " rounds in " << took.count()
                  << " s, NERIO_CAMPAIGN_SEED=" << campaign_seed() << "\n";
        for (const auto& [what, count] : campaign->tally)
            std::cout << "  " << what << ": " << count << "\n";
        std::cout << std::flush;
        campaign.reset();
    }

  protected:
    static TwoReleases& release() { return campaign->release; }

    // A fresh installation of 4.0.0 with 7-Zip in its tools.
    static void install_fresh(const Installation& at) {
        release().install_old(at);
        std::filesystem::permissions(at / "Nerio.exe", std::filesystem::perms(0755));
        at.link_seven_zip();
    }

    // api.json names the package (the update by difference may run) or another digest (the
    // package route); a slowed fetch takes about a second.
    static void arrange(bool by_package, bool slowed) {
        auto& r = release();
        r.local.put("resources/api.json",
                    R"({"sha256": ")" +
                        (by_package ? std::string(64, '0') : sha256_hex(r.package)) + "\"}");
        std::vector<FaultRule> faults;
        if (slowed) {
            // Four files at once come from the mirror.
            auto slow = FaultRule::on(by_package ? "/proxy/" : "/Nerio/");
            slow.rate_bytes_per_sec =
                by_package ? static_cast<long long>(r.package.size()) : 250000;
            faults.push_back(slow);
        }
        r.local->set_faults(faults);
    }

    // When the moves begin: the package route's package lies complete; the difference's journal
    // is written, or (should a run move without one) the first file is moved: Nerio.exe is no
    // longer the installed file.
    static std::function<bool()> moves_begin(const Installation& at, bool by_package) {
        if (by_package) {
            return [package = at / "temp/NerioUpdate.zip"] {
                std::error_code ec;
                return std::filesystem::exists(package, ec);
            };
        }
        const auto nerio = at / "Nerio.exe";
        struct stat installed {};
        ::stat(nerio.c_str(), &installed);
        return [journal = at / kJournal, nerio, inode = installed.st_ino] {
            std::error_code ec;
            struct stat now {};
            return std::filesystem::exists(journal, ec) ||
                   (::stat(nerio.c_str(), &now) == 0 && now.st_ino != inode);
        };
    }

    // One normal run of each route, with and without Nerio, slowed or not, which must bring
    // 4.1.0: how long it lasts, and how long from the moment its moves begin, bound the kills.
    static void measure_normal_runs() {
        for (const bool slowed : {false, true}) {
            for (const bool nerio : {false, true}) {
                for (const bool by_package : {false, true}) {
                    arrange(by_package, slowed);
                    Installation at;
                    install_fresh(at);
                    const auto run =
                        run_killed_after(at.program(), {"update"}, at.dir(), std::nullopt, nerio,
                                         moves_begin(at, by_package));
                    if (!run) return;  // the rounds skip
                    const auto held = held_release(at);
                    const std::string what = std::string(by_package ? "package" : "difference") +
                                             (nerio ? " nerio" : "") + (slowed ? " slowed" : "");
                    if (run->killed || !run->anchored || held.release != "new" ||
                        at.read("version.json") != release().version_after("4.1.0") ||
                        (run->result.out.find("增量更新完成") == std::string::npos) ==
                            !by_package) {
                        throw std::runtime_error("a normal run (" + what +
                                                 ") did not bring 4.1.0 its way: " + held.release +
                                                 " " + held.detail + "\n" + run->result.out);
                    }
                    Normal normal{run->lived, run->lived - *run->anchored};
                    campaign->normal[{by_package, nerio, slowed}] = normal;
                    std::printf("normal run: %-24s %8.1f ms, from the moves %8.1f ms\n",
                                what.c_str(), static_cast<double>(normal.whole.count()) / 1000.0,
                                static_cast<double>(normal.from_the_moves.count()) / 1000.0);
                }
            }
        }
        std::fflush(stdout);
    }

    // Whether every file is the old release's or every file the new one's. A file only the old
    // release has stays in both (nothing removes it); a file only the new one has is absent in
    // the old.
    static Held held_release(const Installation& at) {
        const auto& r = release();
        std::map<std::string, bool> is_old, is_new;
        const auto content = [&](const std::string& name) -> std::optional<std::string> {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(at / name, ec)) return std::nullopt;
            return at.read(name);
        };
        for (const auto& [name, bytes] : r.old_files) {
            const auto now = content(name);
            is_old[name] = now == bytes;
            if (!r.new_files.count(name)) is_new[name] = now == bytes;
        }
        for (const auto& [name, bytes] : r.new_files) {
            const auto now = content(name);
            is_new[name] = now == bytes;
            if (!r.old_files.count(name)) is_old[name] = !now.has_value();
        }
        const auto all = [](const std::map<std::string, bool>& of) {
            for (const auto& [name, yes] : of)
                if (!yes) return false;
            return true;
        };
        if (all(is_new)) return {"new", ""};
        if (all(is_old)) return {"old", ""};
        // How many files are which, and the first few of each.
        std::map<std::string, std::vector<std::string>> which;
        for (const auto& [name, yes] : is_old) {
            if (yes && !is_new[name]) which["old"].push_back(name);
            if (!yes && !is_new[name]) which["neither"].push_back(name);
        }
        for (const auto& [name, yes] : is_new)
            if (yes && !is_old[name]) which["new"].push_back(name);
        std::string detail;
        for (const auto& [kind, names] : which) {
            detail +=
                (detail.empty() ? "" : "; ") + std::to_string(names.size()) + " " + kind + ":";
            for (std::size_t i = 0; i < names.size() && i < 4; ++i) detail += " " + names[i];
            if (names.size() > 4) detail += " ...";
        }
        return {"mixed", detail};
    }

    // The files outside temp/ that are neither release's nor the installation's own.
    static std::string stray_files(const Installation& at) {
        const auto& r = release();
        std::string out;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(at.dir(), ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const auto name = it->path().lexically_relative(at.dir()).generic_string();
            if (name == "temp") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_directory(ec)) continue;
            if (r.old_files.count(name) || r.new_files.count(name) || r.package_only.count(name) ||
                name == "version.json" || name == "data/globals.json" || name == "nerio-updater" ||
                name == "tools/7z.exe") {
                continue;
            }
            out += " " + name;
        }
        return out;
    }

    static bool exists(const Installation& at, const std::string& rel) {
        std::error_code ec;
        return std::filesystem::exists(at / rel, ec);
    }

    // Where the kill fell, told by what the killed run left before anything else ran.
    static std::string moment_of(const Installation& at, const Setting& setting,
                                 const KilledRun& run) {
        if (!run.killed) return "ended before the kill";
        const bool closed = run.nerio == "closed";
        if (setting.by_package) {
            if (exists(at, "temp/extract.log")) return "extraction started";
            if (closed) return "closing Nerio";
            if (exists(at, "temp/NerioUpdate.zip")) return "check or launch";
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(at / "temp", ec)) {
                if (e.path().filename().string().rfind("NerioUpdate.zip", 0) == 0)
                    return "download";
            }
            return "before the download";
        }
        if (exists(at, kJournal)) return "moves";
        const auto now = held_release(at).release;
        if (now == "new") return "after the moves";
        if (now == "mixed") return "moves, without a journal";
        if (closed) return "closing Nerio";
        if (exists(at, kStaging)) return "fetch";
        return "before the fetch";
    }
};

TEST_P(KilledUpdate, LeavesTheOldReleaseOrTheNew) {
    ASSERT_TRUE(campaign->setup_problem.empty()) << campaign->setup_problem;
    if (campaign->normal.empty()) GTEST_SKIP() << "running Nerio.exe needs a PID namespace";
    const int round = GetParam();
    const auto setting = setting_of(round);
    std::seed_seq seeds{campaign_seed(), static_cast<unsigned>(round)};
    std::mt19937 random(seeds);
    const auto normal =
        campaign->normal.at({setting.by_package, setting.beside_nerio, setting.slowed()});
    const auto span = setting.span == Span::the_moves ? normal.from_the_moves : normal.whole;
    const Micros kill_after(std::uniform_int_distribution<long long>(0, span.count())(random));
    SCOPED_TRACE("NERIO_CAMPAIGN_SEED=" + std::to_string(campaign_seed()) + " round " +
                 std::to_string(round) + ": " + setting.text());
    arrange(setting.by_package, setting.slowed());
    Installation install;
    install_fresh(install);
    const auto run = run_killed_after(
        install.program(), {"update"}, install.dir(), kill_after, setting.beside_nerio,
        setting.span == Span::the_moves ? moves_begin(install, setting.by_package)
                                        : std::function<bool()>{});
    ASSERT_TRUE(run);
    const auto moment = moment_of(install, setting, *run);

    // A journal left: in every other dozen rounds the start that finishes it is killed too, at
    // a random moment of what the moves take in a normal run; the start after it must finish.
    std::string start_killed;
    if (exists(install, kJournal) && (round / 12) % 2 == 0) {
        const Micros after(
            std::uniform_int_distribution<long long>(0, normal.from_the_moves.count())(random));
        const auto start = run_killed_after(install.program(), {"settings", "--show-only"},
                                            install.dir(), after, false);
        ASSERT_TRUE(start);
        char line[128];
        std::snprintf(line, sizeof line, "; the start after it %s at %.1f ms, the journal %s",
                      start->killed ? "killed" : "ended before its kill",
                      static_cast<double>(start->lived.count()) / 1000.0,
                      exists(install, kJournal) ? "left" : "gone");
        start_killed = line;
        if (start->killed && exists(install, kJournal))
            ++campaign->tally["starts killed before they finished a journal"];
    }

    // The next start finishes or gives up what the killed run left.
    const auto next = install.run({"settings", "--show-only"});
    EXPECT_EQ(next.status, 0) << next.err;
    const auto held = held_release(install);
    // The moment as drawn: from the start, or from when the moves began.
    const auto at = run->killed ? kill_after : run->lived - run->anchored.value_or(Micros(0));
    std::printf("round %2d: %s kill at %8.1f ms of %8.1f ms  -> %s (%s%s)\n", round,
                setting.text().c_str(), static_cast<double>(at.count()) / 1000.0,
                static_cast<double>(span.count()) / 1000.0, held.release.c_str(), moment.c_str(),
                start_killed.c_str());
    std::fflush(stdout);
    ++campaign->tally[std::string(setting.by_package ? "package" : "difference") + " " +
                      held.release + " (" + moment + ")"];
    EXPECT_NE(held.release, "mixed") << held.detail << "\n--- killed run ---\n"
                                     << run->result.out << "\n--- next start ---\n"
                                     << next.out;
    if (held.release != "mixed") {
        EXPECT_EQ(install.read("version.json"),
                  release().version_after(held.release == "new" ? "4.1.0" : "4.0.0"))
            << "version.json says the release the files are";
    }
    EXPECT_FALSE(exists(install, kJournal)) << "the next start finished or gave up the journal\n"
                                            << next.out;

    // Whatever the killed run left in temp/ serves a further update, or is set aside by it.
    release().local->set_faults({});
    const auto further = install.run({"update"});
    EXPECT_EQ(further.status, 0) << further.err;
    const auto after = held_release(install);
    EXPECT_EQ(after.release, "new") << after.detail << "\n" << further.out;
    EXPECT_EQ(install.read("version.json"), release().version_after("4.1.0")) << further.out;
    EXPECT_FALSE(exists(install, kJournal)) << further.out;
    if (further.out.find("增量更新完成") != std::string::npos) {
        EXPECT_FALSE(exists(install, kStaging)) << further.out;
    } else if (exists(install, kStaging)) {
        // Killed after the journal went and before the staged files did, an installation that
        // is 4.1.0 already keeps them: never taken again but by their digests, only kept.
        std::printf("          staged files left beside the finished installation\n");
        ++campaign->tally["staged files left beside a finished installation"];
    }
    // Files outside temp/ that neither release has (a temporary file of a write the kill cut
    // short): named, and counted.
    const auto stray = stray_files(install);
    if (!stray.empty()) {
        std::printf("          files of neither release:%s\n", stray.c_str());
        ++campaign->tally["files of neither release left"];
    }
}

INSTANTIATE_TEST_SUITE_P(Rounds, KilledUpdate, ::testing::Range(0, round_count()));

}  // namespace
}  // namespace nerio::testing
