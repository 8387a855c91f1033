// The plan of an update by difference as a function of plain data: the manifest, the package's
// directory and what the installation holds decide which files are fetched, or why the package
// route is taken instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/update/difference_plan.h"

namespace nerio {
namespace {

// These paths need not exist: the cases pass names, sizes and digests as plain data, and the path
// work shown here is lexical. kTemp lies inside kApp so that a manifest name such as
// temp/NerioUpdate.zip can land on one of the updater's own files.
const std::filesystem::path kApp = "/app";
const std::filesystem::path kTemp = "/app/temp";
// Lower-case hex letters, 64 of them, so each passes as a digest; the same length in capitals is
// refused in a case further down.
const std::string kOld(64, 'a'), kNew(64, 'b'), kOther(64, 'c');

// Where a name lands without a disk: the application folder joined with it.
Confined land(std::string_view name) {
    // lexically_normal drops "./", so ./a.dll and a.dll both become /app/a.dll, which the case
    // with one digest relies on. It folds lib/../a.dll to the same path without complaint, so the
    // refusal of ".." has to come from resolve_release looking at the name itself.
    return {kApp / std::filesystem::path(name).lexically_normal(), {}};
}

PackageDirectory package_of(std::vector<PackageEntry> entries) {
    PackageDirectory d;
    d.files = std::move(entries);
    // 100 MiB, beside which the files of a few thousand bytes in these cases weigh next to
    // nothing.
    d.archive_bytes = 100 << 20;
    return d;
}

// Facts of an installed file: `same` as the package entry (size and CRC-32), with `digest`.
FileFacts installed(const PackageEntry& entry, bool same, const std::string& digest) {
    // `same` and `digest` are set independently, so a case can let the package directory and the
    // manifest contradict each other about one file.
    FileFacts f;
    f.present = true;
    // A changed file differs by one byte in size and carries no CRC-32, so the choice has to come
    // out as "changed" without a checksum to compare.
    f.size = same ? entry.size : entry.size + 1;
    f.crc = same ? std::optional(entry.crc32) : std::nullopt;
    f.digest = digest;
    return f;
}

TEST(DifferencePlan, TheDirectoryAndTheManifestMustAgreeOnWhatChanged) {
    const PackageEntry exe{"Nerio.exe", 1000, 0x11111111};
    const PackageEntry dll{"lib/a.dll", 2000, 0x22222222};
    const PackageEntry readme{"readme.txt", 10, 0x33333333};
    struct Case {
        const char* what;
        FileFacts exe, dll, readme;  // the installation's
        std::vector<std::string> fetched;
        std::string problem;  // part of the reason; "" : a plan
    };
    const std::vector<Case> cases{
        {"both agree: the exe changed",
         installed(exe, false, kOld),
         installed(dll, true, kNew),
         installed(readme, true, kOther),
         {"Nerio.exe"},
         ""},
        {"a missing file is fetched",
         FileFacts{},
         installed(dll, true, kNew),
         installed(readme, true, kOther),
         {"Nerio.exe"},
         ""},
        {"nothing changed",
         installed(exe, true, kNew),
         installed(dll, true, kNew),
         installed(readme, true, kOther),
         {},
         ""},
        // The guard that binds the manifest to the release: a stale hash.json lists the old exe's
        // digest as new while the directory says the file differs.
        {"the manifest says same, the directory says changed",
         installed(exe, false, kNew),
         installed(dll, true, kNew),
         installed(readme, true, kOther),
         {},
         "更新包与文件清单不一致: Nerio.exe"},
        {"the manifest says changed, the directory says same",
         installed(exe, true, kOld),
         installed(dll, true, kNew),
         installed(readme, true, kOther),
         {},
         "更新包与文件清单不一致: Nerio.exe"},
        {"a package file the manifest does not name has changed",
         installed(exe, true, kNew),
         installed(dll, true, kNew),
         installed(readme, false, kOther),
         {},
         "readme.txt 已更改，清单中却没有"},
        {"an unreadable installed file",
         FileFacts{true, 0, "", std::nullopt, "无法读取"},
         installed(dll, true, kNew),
         installed(readme, true, kOther),
         {},
         "Nerio.exe: 无法读取"},
    };
    // The manifest and the package overlap without matching: readme.txt is missing here, and
    // not/in/package.txt has no package entry. This gives three listed files and one unlisted one.
    const std::vector<ManifestEntry> manifest{
        {"Nerio.exe", kNew}, {"lib/a.dll", kNew}, {"not/in/package.txt", kNew}};
    const auto package = package_of({exe, dll, readme});
    for (const auto& c : cases) {
        auto names = resolve_release(manifest, package, land, kTemp);
        // The names are the same in each case and must resolve; a refusal expected below therefore
        // comes from choose_files and the installed facts.
        ASSERT_EQ(names.problem, "") << c.what;
        ASSERT_EQ(names.files.size(), 3u);
        ASSERT_EQ(names.unlisted.size(), 1u)
            << "readme.txt alone is the package's without the manifest";
        // Facts are matched by position: the first list follows the manifest's order, the second
        // the unlisted package files. The empty FileFacts stands for not/in/package.txt, which is
        // not installed either; the "nothing changed" case shows that this alone neither fetches
        // nor refuses anything.
        InstalledFacts facts{{c.exe, c.dll, FileFacts{}}, {c.readme}};
        // `names` is moved from here, so its sizes are asserted before this call.
        const auto choice = choose_files(std::move(names), facts);
        std::vector<std::string> fetched;
        for (const auto& f : choice.fetch) fetched.push_back(f.name);
        // Searching for an empty string succeeds in any text, so a case that expects a plan needs
        // an exact comparison instead of find.
        if (c.problem.empty()) {
            EXPECT_EQ(choice.problem, "") << c.what;
            EXPECT_EQ(fetched, c.fetched) << c.what;
        } else {
            EXPECT_NE(choice.problem.find(c.problem), std::string::npos)
                << c.what << ": " << choice.problem;
            EXPECT_TRUE(choice.fetch.empty()) << c.what << ": a disagreement fetches nothing";
        }
    }
}

// A directory read as empty, or one of files the manifest does not name, is no basis for an
// update: it would say "nothing changed" and set the new version over the old files.
TEST(DifferencePlan, ADirectoryThatNamesNoneOfTheManifestsFilesIsRefused) {
    const std::vector<ManifestEntry> manifest{{"Nerio.exe", kNew}, {"lib/a.dll", kNew}};
    struct Case {
        const char* what;
        std::vector<PackageEntry> package;
        std::string problem;  // "" : a plan
    };
    const PackageEntry exe{"Nerio.exe", 1000, 0x11111111};
    const std::vector<Case> cases{
        {"an empty directory", {}, "更新包目录中没有文件清单中的任何文件"},
        {"only the user's settings file",
         {{"version.json", 10, 1}},
         "更新包目录中没有文件清单中的任何文件"},
        {"one of the manifest's files, as installed", {exe}, ""},
    };
    for (const auto& c : cases) {
        auto names = resolve_release(manifest, package_of(c.package), land, kTemp);
        ASSERT_EQ(names.problem, "") << c.what;
        InstalledFacts facts;
        // Facts are built from the resolved files, so their positions match. A file with a package
        // entry looks installed and up to date, one without looks absent. In the last case
        // Nerio.exe matches and lib/a.dll has no entry, and one such match is enough for an empty
        // plan to be accepted.
        for (const auto& f : names.files)
            facts.listed.push_back(f.entry ? installed(*f.entry, true, kNew) : FileFacts{});
        const auto choice = choose_files(std::move(names), facts);
        EXPECT_EQ(choice.problem, c.problem) << c.what;
        EXPECT_TRUE(choice.fetch.empty()) << c.what;
    }
}

TEST(DifferencePlan, NamesThatCannotTakePartAreRefusedBeforeAnyRead) {
    struct Case {
        const char* what;
        std::vector<ManifestEntry> manifest;
        std::vector<PackageEntry> package;
        std::string problem;  // "" : resolved
    };
    // Some cases pass an empty package and still resolve: an empty directory is refused later, by
    // choose_files. The pair with two digests also differs in letter case yet expects the digest
    // message, so that conflict has to be reported ahead of the letter-case one.
    const std::vector<Case> cases{
        {"a backslash", {{"lib\\a.dll", kNew}}, {}, "文件名含有反斜杠"},
        {"a .. segment", {{"lib/../a.dll", kNew}}, {}, "文件名含有 .."},
        {"an invalid digest", {{"a.dll", "ABC"}}, {}, "清单中的摘要无效"},
        {"capitals are no digest", {{"a.dll", std::string(64, 'A')}}, {}, "清单中的摘要无效"},
        {"one of the updater's own files",
         {{"temp/NerioUpdate.zip", kNew}},
         {},
         "与更新程序自己的文件同名"},
        {"inside the staging folder, other case",
         {{"temp/nerioupdate.files/x", kNew}},
         {},
         "与更新程序自己的文件同名"},
        {"two names, one file, two digests", {{"A.dll", kNew}, {"a.dll", kOld}}, {}, "摘要却不同"},
        {"./ and the plain name, one digest", {{"./a.dll", kNew}, {"a.dll", kNew}}, {}, ""},
        // Two files where case counts, one where it does not: refused on every file system.
        {"two names differing in letter case, one digest",
         {{"A.dll", kNew}, {"a.dll", kNew}},
         {},
         "只有大小写不同"},
        {"the manifest and the package spell a name differently",
         {{"Data/X.txt", kNew}},
         {{"data/x.txt", 1, 1}},
         "文件清单与更新包中的文件名大小写不同"},
        {"two package entries on one file",
         {},
         {{"a.dll", 1, 1}, {"A.DLL", 1, 1}},
         "两个条目指向同一个文件"},
        {"a package entry with a backslash", {}, {{"a\\b.dll", 1, 1}}, "更新包中的 a\\b.dll"},
        {"another temp file is fine", {{"temp/notes.txt", kNew}}, {}, ""},
    };
    for (const auto& c : cases) {
        const auto names = resolve_release(c.manifest, package_of(c.package), land, kTemp);
        if (c.problem.empty()) {
            EXPECT_EQ(names.problem, "") << c.what;
        } else {
            EXPECT_NE(names.problem.find(c.problem), std::string::npos)
                << c.what << ": " << names.problem;
            // A refusal leaves no files behind, so a caller that goes through the list finds
            // nothing to read or fetch.
            EXPECT_TRUE(names.files.empty()) << c.what;
        }
    }
}

TEST(DifferencePlan, NerioSettingsFilesInThePackageAreTheUsers) {
    const auto names = resolve_release(
        {{"Nerio.exe", kNew}},
        package_of({{"Nerio.exe", 1, 1}, {"version.json", 2, 2}, {"data/globals.json", 3, 3}}),
        land, kTemp);
    EXPECT_EQ(names.problem, "");
    // Being absent from this list matters: a changed unlisted file makes choose_files refuse the
    // plan, as readme.txt does above, and settings files are expected to differ from the
    // package's.
    EXPECT_TRUE(names.unlisted.empty())
        << "version.json and data/globals.json need no manifest entry";
}

TEST(DifferencePlan, TheBudgetCountsBytesAndRequests) {
    const PackageEntry big{"big.bin", 40 << 20, 1};
    const PackageEntry small{"small.bin", 1000, 2};
    ReleaseFile big_file{"big.bin", kNew, kApp / "big.bin", big};
    ReleaseFile small_file{"small.bin", kNew, kApp / "small.bin", small};
    EXPECT_EQ(over_budget({}, 100 << 20), "");
    EXPECT_EQ(over_budget({big_file}, 100 << 20), "") << "40 MiB of a 100 MiB package";
    // The same file passed twice counts twice: the cost is summed over the elements, not over
    // distinct names.
    EXPECT_NE(over_budget({big_file, big_file}, 100 << 20), "") << "80 MiB of a 100 MiB package";
    // Many small files: each request costs DIFFERENCE_FILE_COST besides its bytes.
    const std::vector<ReleaseFile> many(200, small_file);
    // 200 files of 1000 bytes are 200,000 bytes, far below half of either package, so the bytes
    // alone would pass both checks. With half the package as the limit, the two results hold while
    // the cost per request lies between about 9.5 KB and 261 KB; a change of DIFFERENCE_FILE_COST
    // beyond that breaks one of them.
    EXPECT_EQ(over_budget(many, 100 << 20), "");
    EXPECT_NE(over_budget(many, 4 << 20), "")
        << "200 requests cost more than half of a 4 MiB package";
}

}  // namespace
}  // namespace nerio
