// A stand-in updater for the layer tests, built from the program's own pieces:
//   updater_stand_in launch        sets itself aside and launches tools\7z.exe as an update does,
//                                  then runs on until 7-Zip has recorded what it did (args.txt),
//                                  so that 7-Zip writes while the updater still runs; aside.txt
//                                  tells "set aside" or "not set aside: <why>"
//   updater_stand_in repair TEXT   replaces its own file with TEXT as a repair does; repair.txt
//                                  tells "replaced" or the failure
//   updater_stand_in interrupt F   takes interrupts as the command line does and writes F slowly
//                                  through a temporary; "F.writing" shows it is under way. A file
//                                  "F.stop" is taken as Ctrl+C: a thread of its own does what the
//                                  console's control handler does (Wine's GenerateConsoleCtrlEvent
//                                  reaches no process without a real console)
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cli/interrupt.h"
#include "const/paths.h"
#include "util/platform/fs.h"
#include "util/process/nerio_control.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path own_path() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self);
}

void note(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    const fs::path folder = own_path().parent_path();
    nerio::set_app_path(folder);
    if (mode == L"launch") {
        std::string aside = "set aside";
        const bool started = nerio::launch_extraction(
            nerio::ToolForm::full_path,
            [&](const std::string& why) { aside = "not set aside: " + why; });
        note(folder / "aside.txt", aside);
        for (int i = 0; started && i < 600 && !fs::exists(folder / "tools" / "args.txt"); ++i)
            std::this_thread::sleep_for(100ms);
        return started ? 0 : 1;
    }
    if (mode == L"repair" && argc > 2) {
        const std::string text = nerio::path_to_utf8(fs::path(argv[2]));
        try {
            nerio::replace_file_atomically(own_path(), text);
            note(folder / "repair.txt", "replaced");
            return 0;
        } catch (const std::exception& ex) {
            note(folder / "repair.txt", ex.what());
            return 1;
        }
    }
    if (mode == L"interrupt" && argc > 2) {
        nerio::handle_interrupts({});
        const fs::path target(argv[2]);
        nerio::AtomicFile file(target);
        file.write("the first part of the file");
        const fs::path stop(target.wstring() + L".stop");
        std::thread([stop] {
            while (!fs::exists(stop)) std::this_thread::sleep_for(20ms);
            nerio::end_quietly();
        }).detach();
        note(fs::path(target.wstring() + L".writing"), nerio::path_to_utf8(file.temporary_path()));
        for (int i = 0; i < 600; ++i) {
            file.write(".");
            std::this_thread::sleep_for(100ms);
        }
        return 2;  // never interrupted
    }
    return 64;
}
