// The Windows back ends, run under Wine: DPAPI, Toolhelp32 and TerminateProcess, CreateProcessW,
// and the extraction launched through cmd.exe /c start.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "const/paths.h"
#include "encryption/codec.h"
#include "sha256_known_answers.h"
#include "util/base/error.h"
#include "util/platform/digest.h"
#include "util/platform/fs.h"
#include "util/process/nerio_control.h"
#include "util/process/sablewing.h"

namespace nerio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path here() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path();
}

// A fresh folder; its name holds a blank on purpose.
struct TempFolder {
    TempFolder() {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        static int counter = 0;
        path = fs::path(base) / ("nerio test " + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(++counter));
        std::error_code ec;
        fs::remove_all(path,
                       ec);  // Wine gives process ids again: a crashed run's folder may be there
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

struct Started {
    HANDLE process = nullptr;
    DWORD id = 0;
    bool running() const { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }
    bool ended_within(std::chrono::milliseconds wait) const {
        return WaitForSingleObject(process, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
    }
};

Started start(const fs::path& program, const std::wstring& args = L"", DWORD flags = 0) {
    std::wstring line = L"\"" + program.wstring() + L"\"" + (args.empty() ? L"" : L" " + args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const auto folder = program.parent_path().wstring();
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                               folder.c_str(), &startup, &info));
    CloseHandle(info.hThread);
    return {info.hProcess, info.dwProcessId};
}

// Runs a program to its end (a minute at most): its exit code, or -1.
int run(const fs::path& program, const std::wstring& args) {
    const auto started = start(program, args);
    if (!started.ended_within(60000ms)) {
        TerminateProcess(started.process, 99);
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(started.process, &code);
    CloseHandle(started.process);
    return static_cast<int>(code);
}

// SHA-256 through CNG: the standard's known answers, fed whole and in uneven pieces; the other
// names a caller may give, and one CNG does not know.
TEST(WindowsDigest, KnownAnswersWholeAndInPieces) {
    for (const auto& c : nerio::testing::sha256_known_answers()) {
        nerio::Digest whole("sha256");
        whole.update(c.content);
        EXPECT_EQ(whole.hex_final(), c.digest);
        nerio::Digest pieces("SHA256");
        for (std::size_t at = 0; at < c.content.size(); at += 7919) {
            pieces.update(std::string_view(c.content).substr(at, 7919));
        }
        EXPECT_EQ(pieces.hex_final(), c.digest);
    }
    nerio::Digest sha1("sha1");
    sha1.update("abc");
    EXPECT_EQ(sha1.hex_final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_THROW(nerio::Digest("whirlpool"), nerio::NerioError);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t temporaries_in(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().extension() == ".part";
    return n;
}

// A settings file Nerio holds open without FILE_SHARE_DELETE: the replacement waits until it is
// let go; held past REPLACE_RETRY_FOR, the replacement fails as a failure, with the old content
// whole and no temporary left. The folder and file names carry CJK and blanks.
TEST(WindowsFiles, AReplacementWaitsForAFileHeldOpenThenFailsCleanly) {
    TempFolder dir;
    const auto file = dir.path / fs::path(u8"Nerio 设置 version.json");
    const auto hold = [&] {
        return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    replace_file_atomically(file, "old");

    HANDLE held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread let_go([&] {
        std::this_thread::sleep_for(500ms);
        CloseHandle(held);
    });
    EXPECT_NO_THROW(replace_file_atomically(file, "new"));
    let_go.join();
    EXPECT_EQ(read_all(file), "new");
    EXPECT_EQ(temporaries_in(dir.path), 0u);

    held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    try {
        replace_file_atomically(file, "newer");
        ADD_FAILURE() << "a file held open for good cannot be replaced";
    } catch (const NerioError& ex) {
        EXPECT_NE(std::string(ex.what()).find("cannot replace"), std::string::npos) << ex.what();
    }
    CloseHandle(held);
    EXPECT_EQ(read_all(file), "new") << "the old content stays whole";
    EXPECT_EQ(temporaries_in(dir.path), 0u);
}

// A settings file made new, then rewritten in place of the old one (ReplaceFileW), each time
// whole and with no temporary left. Wine 8's ReplaceFileW drops the file's attributes and its
// CreateSymbolicLinkW makes nothing: what the rewrite keeps (attributes, permission entries, a
// link) is in docs/windows-checklist.md; a POSIX link under Wine is the program test's.
TEST(WindowsFiles, ARewriteReplacesTheFileWholeAndLeavesNoTemporary) {
    TempFolder dir;
    const auto file = dir.path / fs::path(u8"版本 version.json");
    replace_file_atomically(file, "first");
    EXPECT_EQ(read_all(file), "first") << "a new file";
    replace_file_atomically(file, "second");
    EXPECT_EQ(read_all(file), "second");
    EXPECT_EQ(temporaries_in(dir.path), 0u);
}

// The staged files' flush before the journal and the journal's removal: a file that another
// program holds for a moment (a scanner rescanning it) is waited for; one held past the bound is
// a failure that says so.
TEST(WindowsFiles, TheFlushAndTheRemovalWaitForAFileHeldForAMoment) {
    TempFolder dir;
    const auto file = dir.path / fs::path(u8"暂存 staged");
    std::ofstream(file) << "staged";
    // Shared for reading only: no one else may write (the flush) or delete it.
    const auto hold = [&] {
        return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const auto for_a_moment = [&](HANDLE held) {
        return std::thread([held] {
            std::this_thread::sleep_for(300ms);
            CloseHandle(held);
        });
    };
    const auto bound = [](std::chrono::milliseconds wait) {
        return std::chrono::steady_clock::now() + wait;
    };

    HANDLE held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto let_go = for_a_moment(held);
    EXPECT_NO_THROW(flush_folder_to_disk(dir.path, bound(10s)));
    let_go.join();
    held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_THROW(flush_folder_to_disk(dir.path, bound(200ms)), NerioError);
    CloseHandle(held);

    held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    let_go = for_a_moment(held);
    EXPECT_NO_THROW(remove_file(file, bound(10s)));
    let_go.join();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_NO_THROW(remove_file(file, bound(0ms))) << "an absent file is no failure";

    std::ofstream(file) << "journal";
    held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_THROW(remove_file(file, bound(200ms)), NerioError);
    CloseHandle(held);
    EXPECT_TRUE(fs::exists(file)) << "held past the bound: still there";
}

TEST(WindowsCodec, RoundTripsThroughDpapi) {
    for (const std::string note :
         {std::string("ASCII-CDK-123"), std::string("中文密钥 ✨"), std::string(300, 'x')}) {
        const auto sealed = win_encryptor(note);
        ASSERT_FALSE(sealed.empty()) << note;
        EXPECT_EQ(sealed.find(note), std::string::npos);
        EXPECT_EQ(win_decryptor(sealed), note);
    }
    EXPECT_EQ(win_encryptor(""), "");
    EXPECT_EQ(win_decryptor(""), "");
}

TEST(WindowsCodec, DamagedOrOtherEntropyReadsAsEmpty) {
    const auto sealed =
        win_encryptor("secret", std::string_view("description"), std::string_view("salt"));
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(win_decryptor(sealed, std::string_view("salt")), "secret");
    EXPECT_EQ(win_decryptor(sealed), "");
    EXPECT_EQ(win_decryptor(sealed, std::string_view("pepper")), "");
    // The end of the blob holds the encrypted data and its signature.
    auto blob = *base64_decode(sealed);
    blob[blob.size() - 5] = static_cast<char>(blob[blob.size() - 5] ^ 0x5a);
    EXPECT_EQ(win_decryptor(base64_encode(blob), std::string_view("salt")), "");
    EXPECT_EQ(
        win_decryptor(base64_encode(blob.substr(0, blob.size() - 20)), std::string_view("salt")),
        "");
    EXPECT_EQ(win_decryptor("not base64!!"), "");
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_decode("Zm9v YmFy"), "foobar");
}

// True once Toolhelp32 lists `count` processes named exactly `name`, within a generous bound.
bool listed(const std::string& name, std::size_t count) {
    for (int i = 0; i < 400; ++i) {
        auto table = make_system_process_table();
        std::size_t found = 0;
        for (const long long pid : table->list()) found += table->name(pid) == name;
        if (found >= count) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

// Which of two processes ends first, waited for without a time guess; -1 when neither ends.
int first_to_end(const Started& a, const Started& b) {
    HANDLE both[2] = {a.process, b.process};
    const DWORD r = WaitForMultipleObjects(2, both, FALSE, 20000);
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_OBJECT_0 + 1 ? 1 : -1;
}

TEST(WindowsProcesses, LookIgnoresCaseTouchKillsOnlyTheFirstExactName) {
    TempFolder a, b, c;
    for (const auto& [folder, name] :
         {std::pair{&a, "Nerio.exe"}, {&b, "Nerio.exe"}, {&c, "NERIO.EXE"}}) {
        fs::copy_file(here() / "sleeper.exe", folder->path / name);
    }
    EXPECT_FALSE(Sablewing::look("nerio.exe"));
    const auto capitals = start(c.path / "NERIO.EXE");
    ASSERT_TRUE(listed("NERIO.EXE", 1));
    EXPECT_TRUE(Sablewing::look("nerio.exe"));
    Sablewing::touch("Nerio.exe");
    EXPECT_TRUE(capitals.running()) << "another letter case is not killed";

    const auto first = start(a.path / "Nerio.exe");
    const auto second = start(b.path / "Nerio.exe");
    ASSERT_TRUE(listed("Nerio.exe", 2));
    Sablewing::touch("Nerio.exe");
    // One ends; the other is still running long after (the sleepers run for a minute).
    const int ended = first_to_end(first, second);
    ASSERT_NE(ended, -1) << "one of the two is killed";
    const Started& survivor = ended == 0 ? second : first;
    EXPECT_FALSE(survivor.ended_within(1000ms)) << "exactly one of the two is killed";
    EXPECT_TRUE(capitals.running());

    Sablewing::touch(0LL);  // no such process: nothing happens
    EXPECT_TRUE(survivor.running());
    EXPECT_TRUE(capitals.running());
    Sablewing::touch(static_cast<long long>(capitals.id));
    EXPECT_TRUE(capitals.ended_within(10000ms)) << "killed by id";
    Sablewing::touch(static_cast<long long>(survivor.id));
    EXPECT_TRUE(survivor.ended_within(10000ms)) << "killed by id";
}

// The closing sequence ends every instance of this installation's Nerio.exe and leaves another
// installation's running: each candidate is opened, its image compared, and the same handle ended.
TEST(WindowsProcesses, ClosingEndsThisInstallationsNerioOnly) {
    TempFolder mine, other;
    fs::copy_file(here() / "sleeper.exe", mine.path / "Nerio.exe");
    fs::copy_file(here() / "sleeper.exe", other.path / "Nerio.exe");
    set_app_path(mine.path);
    const auto foreign = start(other.path / "Nerio.exe");
    const auto one = start(mine.path / "Nerio.exe");
    const auto two = start(mine.path / "Nerio.exe");
    ASSERT_TRUE(listed("Nerio.exe", 3));
    EXPECT_TRUE(close_nerio());
    EXPECT_TRUE(one.ended_within(10000ms));
    EXPECT_TRUE(two.ended_within(10000ms));
    EXPECT_TRUE(wait_for_nerio_exit());
    EXPECT_TRUE(foreign.running()) << "another installation's Nerio.exe survives";
    EXPECT_FALSE(close_nerio()) << "nothing of this installation left";
    Sablewing::touch(static_cast<long long>(foreign.id));
    EXPECT_TRUE(foreign.ended_within(10000ms));
}

// Two closing sequences at once (the home screen's update and the integrity repair) each take
// a listing of their own: both find and close this installation's Nerio.exe.
TEST(WindowsProcesses, TwoClosingSequencesAtOnce) {
    TempFolder a;
    fs::copy_file(here() / "sleeper.exe", a.path / "Nerio.exe");
    set_app_path(a.path);
    const auto one = start(a.path / "Nerio.exe");
    const auto two = start(a.path / "Nerio.exe");
    ASSERT_TRUE(listed("Nerio.exe", 2));
    for (int round = 0; round < 20; ++round) {
        auto x = make_system_process_table();
        auto y = make_system_process_table();
        std::thread other([&] { x->list(); });
        y->list();
        other.join();
        EXPECT_EQ(x->name(one.id), "Nerio.exe");
        EXPECT_EQ(y->name(two.id), "Nerio.exe");
    }
    bool closed_a = false, closed_b = false;
    std::thread other([&] { closed_a = close_nerio(); });
    closed_b = close_nerio();
    other.join();
    EXPECT_TRUE(closed_a || closed_b);
    EXPECT_TRUE(one.ended_within(10000ms) && two.ended_within(10000ms));
}

TEST(WindowsProcesses, LifeReportsTheStartOnly) {
    EXPECT_TRUE(Sablewing::life("exit 3", true)) << "the interpreter started";
    EXPECT_TRUE(Sablewing::life("\"" + (here() / "sleeper.exe").string() + "\""));
    EXPECT_FALSE(Sablewing::life("C:\\no\\such\\program.exe"));
}

// 7-Zip is started directly, from a folder whose name a command interpreter would read: %OS% is
// not expanded, & and ^ are not syntax. Its working directory is the application folder.
TEST(WindowsLaunch, RunsTheToolWithTheExactArgumentsFromAFolderAnInterpreterWouldRead) {
    TempFolder root;
    const auto app = root.path / "Nerio %OS% 100% & ^ x";
    fs::create_directories(app / "tools");
    fs::create_directories(app / "temp");
    fs::copy_file(here() / "fake7z.exe", app / "tools" / "7z.exe");
    std::ofstream(app / "temp" / "NerioUpdate.zip") << "package";
    set_app_path(app);
    ASSERT_TRUE(extraction_tool_exists());
    const std::string folder = app.string();
    EXPECT_EQ(extraction_command_text(ToolForm::full_path),
              "\"" + folder + "\\tools\\7z.exe\" x \"" + folder + "\\temp\\NerioUpdate.zip\" -y");
    EXPECT_EQ(extraction_command_text(ToolForm::without_extension),
              "\"" + folder + "\\tools\\7z\" x \"" + folder + "\\temp\\NerioUpdate.zip\" -y");
    EXPECT_EQ(extraction_launch_line(ToolForm::full_path),
              "cmd.exe /c start \"\" " + extraction_command_text(ToolForm::full_path));

    for (const auto form : {ToolForm::full_path, ToolForm::without_extension}) {
        const auto record = app / "tools" / "args.txt";
        fs::remove(record);
        ASSERT_TRUE(launch_extraction(form));
        for (int i = 0; i < 600 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(record)) << "the stand-in 7-Zip ran";
        EXPECT_EQ(read_all(record), "x\n" + folder + "\\temp\\NerioUpdate.zip\n-y\ncwd=" + folder +
                                        "\nwrote=absent\n");
    }
}

// 7-Zip inherits the update lock: once the updater has let go (it ends right after the launch), a
// second update still cannot start while 7-Zip writes; the lock ends with 7-Zip.
TEST(WindowsLaunch, TheExtractionHoldsTheUpdateLockUntilItEnds) {
    TempFolder dir;
    const fs::path app = dir.path / "app";
    fs::create_directories(app / "tools");
    fs::create_directories(app / "temp");
    fs::copy_file(here() / "sleeper.exe", app / "tools" / "7z.exe");  // runs for a minute
    std::ofstream(app / "temp" / "NerioUpdate.zip") << "package";
    const auto lock_file = app / "temp" / "NerioUpdate.lock";
    auto lock = ExclusiveLock::try_acquire(lock_file);
    ASSERT_TRUE(lock);
    set_app_path(app);
    ASSERT_TRUE(detail::start_extraction(app / "tools" / "7z.exe", app / "temp" / "NerioUpdate.zip",
                                         "", lock.get()));
    const auto marker = app / "tools" / "7z.exe.running";
    for (int i = 0; i < 600 && read_all(marker).empty(); ++i) std::this_thread::sleep_for(50ms);
    const std::string pid = read_all(marker);
    ASSERT_FALSE(pid.empty()) << "the stand-in 7-Zip runs";
    HANDLE tool = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(pid));
    ASSERT_NE(tool, nullptr);

    lock.reset();  // the updater lets go
    EXPECT_EQ(ExclusiveLock::try_acquire(lock_file), nullptr) << "7-Zip still holds the lock";
    TerminateProcess(tool, 0);
    EXPECT_EQ(WaitForSingleObject(tool, 10000), WAIT_OBJECT_0);
    CloseHandle(tool);
    std::unique_ptr<ExclusiveLock> again;
    for (int i = 0; i < 200 && !again; ++i) {
        again = ExclusiveLock::try_acquire(lock_file);
        if (!again) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(again) << "the lock ends with 7-Zip";
}

// An installation whose nerio-updater.exe is the stand-in updater, with the stand-in 7-Zip.
struct UpdaterFolder {
    UpdaterFolder() {
        fs::create_directories(app() / "tools");
        fs::create_directories(app() / "temp");
        fs::copy_file(here() / "fake7z.exe", app() / "tools" / "7z.exe");
        std::ofstream(app() / "temp" / "NerioUpdate.zip") << "package";
        fs::copy_file(here() / "updater_stand_in.exe", updater());
    }
    const fs::path& app() const { return folder.path; }
    fs::path updater() const { return app() / "nerio-updater.exe"; }
    std::vector<HANDLE> hold(const std::vector<std::string>& names) const {
        std::vector<HANDLE> held;
        for (const auto& name : names) {
            std::ofstream(app() / name) << "held";
            held.push_back(CreateFileW((app() / name).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            EXPECT_NE(held.back(), INVALID_HANDLE_VALUE);
        }
        return held;
    }
    TempFolder folder;
    const std::string program = read_all(here() / "updater_stand_in.exe");
};

// 7-Zip writes nerio-updater.exe while the updater that started it still runs: the running
// program went aside first. An earlier .old still held (a second updater running from it) makes
// the set-aside take the next name.
TEST(WindowsOwnProgram, SevenZipWritesTheUpdaterWhileItRuns) {
    for (const bool old_held : {false, true}) {
        UpdaterFolder f;
        const auto held = old_held ? f.hold({"nerio-updater.exe.old"}) : std::vector<HANDLE>{};
        EXPECT_EQ(run(f.updater(), L"launch"), 0) << old_held;
        EXPECT_EQ(read_all(f.app() / "aside.txt"), "set aside");
        EXPECT_NE(read_all(f.app() / "tools" / "args.txt").find("\nwrote=yes\n"), std::string::npos)
            << read_all(f.app() / "tools" / "args.txt");
        EXPECT_EQ(read_all(f.updater()), "written by 7-Zip");
        EXPECT_EQ(
            read_all(f.app() / (old_held ? "nerio-updater.exe.1.old" : "nerio-updater.exe.old")),
            f.program);
        EXPECT_EQ(temporaries_in(f.app()), 0u);
        for (HANDLE h : held) CloseHandle(h);
    }
}

// When no name for the old program is free, the updater says so and stays where it was, whole.
TEST(WindowsOwnProgram, ASetAsideThatCannotBeDoneSaysSoAndLeavesAWorkingUpdater) {
    UpdaterFolder f;
    std::vector<std::string> names = {"nerio-updater.exe.old"};
    for (int n = 1; n < 10; ++n) names.push_back("nerio-updater.exe." + std::to_string(n) + ".old");
    const auto held = f.hold(names);
    fs::remove(f.app() / "tools" / "7z.exe");  // nothing would write over it afterwards
    EXPECT_EQ(run(f.updater(), L"launch"), 1);
    EXPECT_EQ(read_all(f.app() / "aside.txt").rfind("not set aside: ", 0), 0u)
        << read_all(f.app() / "aside.txt");
    EXPECT_EQ(read_all(f.updater()), f.program) << "nerio-updater.exe is still the whole program";
    EXPECT_EQ(temporaries_in(f.app()), 0u);
    for (HANDLE h : held) CloseHandle(h);
}

// A repair whose manifest lists nerio-updater.exe replaces the running updater's file.
TEST(WindowsOwnProgram, ARepairReplacesTheRunningUpdater) {
    UpdaterFolder f;
    EXPECT_EQ(run(f.updater(), L"repair repaired-updater"), 0) << read_all(f.app() / "repair.txt");
    EXPECT_EQ(read_all(f.app() / "repair.txt"), "replaced");
    EXPECT_EQ(read_all(f.updater()), "repaired-updater");
    EXPECT_EQ(read_all(f.app() / "nerio-updater.exe.old"), f.program);
    EXPECT_EQ(temporaries_in(f.app()), 0u);
}

// An interrupt while a file is being written: the process ends and the temporary, still held by
// its writer, goes with it. (The stand-in takes a file as the control event: under Wine,
// GenerateConsoleCtrlEvent reaches no process without a real console; the real event is on the
// Windows checklist.)
TEST(WindowsInterrupt, AnInterruptWhileWritingLeavesNoTemporary) {
    UpdaterFolder f;
    const auto target = f.app() / "data.bin";
    const auto writer = start(f.updater(), L"interrupt \"" + target.wstring() + L"\"");
    const auto marker = fs::path(target.wstring() + L".writing");
    for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(marker));
    ASSERT_EQ(temporaries_in(f.app()), 1u) << "the temporary is being written";
    std::ofstream(fs::path(target.wstring() + L".stop")) << "Ctrl+C";
    ASSERT_TRUE(writer.ended_within(30000ms));
    DWORD code = 99;
    GetExitCodeProcess(writer.process, &code);
    EXPECT_EQ(code, 0u) << "ended by the interrupt, quietly";
    EXPECT_EQ(temporaries_in(f.app()), 0u) << "no half-written file stays";
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace nerio
