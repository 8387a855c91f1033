#include "util/integrity.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/download.h"
#include "util/error.h"
#include "util/failure_cause.h"
#include "util/fs.h"

namespace nerio {
namespace {

bool is_drive_letter_path(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// `inner` lies in `outer` (both absolute and without links or dot segments).
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Why Windows would read a name as something else than a file of that name, or "" when it would
// not: a device (CON, NUL, COM1 ...; also with an extension: reading "<root>\\CON.txt" reads the
// console), a final dot or blank (dropped by the system: "a." names "a"), a stream ("a:b") or a
// character no file name may hold.
std::string special_on_windows(std::string_view part) {
    if (part == "..") return {};
    if (part.back() == '.' || part.back() == ' ') return "文件名以点或空格结尾";
    for (const unsigned char c : part) {
        if (c < 0x20 || std::string_view(":<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
            return c == ':' ? "文件名含有冒号（数据流）" : "文件名含有 Windows 不允许的字符";
        }
    }
    std::string stem(part.substr(0, part.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    bool device = std::find(std::begin(kDevices), std::end(kDevices), stem) != std::end(kDevices);
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9') {
        device = true;
    }
    // COM¹ COM² COM³ and LPT¹ ² ³ are devices as well.
    for (const std::string_view digit : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) {
        if (stem == "COM" + std::string(digit) || stem == "LPT" + std::string(digit)) device = true;
    }
    return device ? "文件名是 Windows 的设备名: " + std::string(part) : std::string();
}

}  // namespace

std::vector<ManifestEntry> manifest_entries(const Json& document) {
    if (!document.is_object()) throw NerioError("远程哈希数据格式无效（非字典类型）");
    std::vector<ManifestEntry> entries;
    entries.reserve(document.size());
    for (const auto& [name, value] : document.items()) {
        // Anything but a text can never equal a digest; its JSON form keeps it from matching.
        entries.push_back({name, value.is_string() ? value.get<std::string>() : "\x01" + value.dump()});
    }
    return entries;
}

namespace {

// confine_to for a base already made canonical.
Confined confine_to_root(const std::filesystem::path& root, std::string_view name) {
    if (name.empty()) return {std::nullopt, "文件名为空"};
    if (name.find('\0') != std::string_view::npos) return {std::nullopt, "文件名含有空字符"};
    if (name.front() == '/' || name.front() == '\\' || is_drive_letter_path(name)) {
        return {std::nullopt, "路径为绝对路径，不在应用目录内"};
    }
    // Both separators count, as they do where Nerio runs.
    std::filesystem::path relative;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = name.find_first_of("/\\", start);
        const auto part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            // The manifest describes a Windows installation: a name Windows reads otherwise is
            // refused everywhere alike.
            if (auto why = special_on_windows(part); !why.empty()) return {std::nullopt, why};
            relative /= path_from_utf8(part);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::filesystem::path target;
    try {
        target = resolved_path(root / relative);
    } catch (const std::exception& ex) {
        return {std::nullopt, std::string("无法解析路径: ") + ex.what()};
    }
    if (!lies_within(target, root)) return {std::nullopt, "路径超出应用目录"};
    return {target, {}};
}

}  // namespace

Confined confine_to(const std::filesystem::path& base, std::string_view name) {
    std::filesystem::path root;
    try {
        root = resolved_path(base);
    } catch (const std::exception& ex) {
        return {std::nullopt, std::string("无法解析应用目录: ") + ex.what()};
    }
    return confine_to_root(root, name);
}

namespace {

// `root`: the base folder made canonical.
FileCheck check_one(const std::filesystem::path& root, const ManifestEntry& entry, bool read_ahead) {
    const auto confined = confine_to_root(root, entry.name);
    if (!confined.path) return {FileCheck::State::error, confined.reason};
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(*confined.path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return {FileCheck::State::error, ec.message()};
    if (!std::filesystem::exists(status) && !std::filesystem::is_symlink(status)) {
        return {FileCheck::State::missing, {}};
    }
    try {
        const auto digest = detail::hash_file(*confined.path, "sha256", read_ahead);
        if (digest.empty()) return {FileCheck::State::missing, {}};
        return {digest == entry.expected ? FileCheck::State::passed : FileCheck::State::mismatch, {}};
    } catch (const std::exception& ex) {
        return {FileCheck::State::error, describe_failure(ex)};
    }
}

}  // namespace

FileCheck check_file(const std::filesystem::path& base, const ManifestEntry& entry) {
    std::filesystem::path root;
    try {
        root = resolved_path(base);
    } catch (const std::exception& ex) {
        return {FileCheck::State::error, std::string("无法解析应用目录: ") + ex.what()};
    }
    return check_one(root, entry, true);
}

void check_files(const std::filesystem::path& base, const std::vector<ManifestEntry>& entries,
                 const std::function<void(std::size_t, const FileCheck&)>& on_result, std::stop_token stop) {
    const std::size_t workers =
        std::min<std::size_t>(entries.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::filesystem::path root;
    std::string root_error;
    try {
        root = resolved_path(base);
    } catch (const std::exception& ex) {
        root_error = ex.what();
    }
    std::vector<std::optional<FileCheck>> results(entries.size());
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> quit{false};
    // Workers run ahead by at most this many entries (more than a batch of the reporter's holds),
    // so that the reporting never lags far behind.
    const std::size_t window = std::max<std::size_t>(1024, workers * 8);
    std::size_t reported = 0;  // guarded by `mutex`
    std::condition_variable room;

    // Wake-ups are sent only to whoever waits for them: one per result would cost more than a
    // small file's digest.
    std::size_t wanted = 0;          // the index the reporting thread waits for
    bool reporter_waiting = false;
    std::size_t workers_waiting = 0;

    std::vector<std::jthread> pool;
    for (std::size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            while (!quit) {
                const std::size_t i = next.fetch_add(1);
                if (i >= entries.size()) return;
                {
                    std::unique_lock lock(mutex);
                    if (!(i < reported + window)) {
                        ++workers_waiting;
                        room.wait(lock, [&] { return quit || i < reported + window; });
                        --workers_waiting;
                    }
                    if (quit) return;
                }
                // With several workers every core is busy digesting: no reading ahead.
                FileCheck result = !root_error.empty() ? FileCheck{FileCheck::State::error, "无法解析应用目录: " + root_error}
                                                       : check_one(root, entries[i], workers == 1);
                bool wake = false;
                {
                    std::lock_guard lock(mutex);
                    results[i] = std::move(result);
                    wake = reporter_waiting && wanted == i && i + 1 == entries.size();
                }
                if (wake) ready.notify_one();
            }
        });
    }
    struct Stopper {
        std::atomic<bool>& quit;
        std::mutex& mutex;
        std::condition_variable& room;
        ~Stopper() {
            {
                std::lock_guard lock(mutex);
                quit = true;
            }
            room.notify_all();
        }
    } stopper{quit, mutex, room};

    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (stop.stop_requested()) return;
        FileCheck result;
        bool wake_workers = false;
        {
            std::unique_lock lock(mutex);
            if (!results[i]) {
                wanted = i;
                reporter_waiting = true;
                // Results are taken in batches: a wake-up per file would take a core from the
                // digests for each small file. The last one wakes the reporter at once.
                while (!results[i]) ready.wait_for(lock, std::chrono::milliseconds(10));
                reporter_waiting = false;
            }
            result = std::move(*results[i]);
            results[i].reset();
            reported = i + 1;
            wake_workers = workers_waiting > 0;
        }
        if (wake_workers) room.notify_all();
        on_result(i, result);
    }
}

}  // namespace nerio
