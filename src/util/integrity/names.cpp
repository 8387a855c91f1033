#include "util/integrity/names.h"

#include <algorithm>

#include "util/platform/fs.h"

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
        if (c < 0x20 ||
            std::string_view(":<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
            return c == ':' ? "文件名含有冒号（数据流）" : "文件名含有 Windows 不允许的字符";
        }
    }
    std::string stem(part.substr(0, part.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    static constexpr std::string_view kDevices[] = {"CON", "PRN",    "AUX",
                                                    "NUL", "CONIN$", "CONOUT$"};
    bool device = std::find(std::begin(kDevices), std::end(kDevices), stem) != std::end(kDevices);
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
        stem[3] >= '0' && stem[3] <= '9') {
        device = true;
    }
    // COM¹ COM² COM³ and LPT¹ ² ³ are devices as well.
    for (const std::string_view digit : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) {
        if (stem == "COM" + std::string(digit) || stem == "LPT" + std::string(digit)) device = true;
    }
    return device ? "文件名是 Windows 的设备名: " + std::string(part) : std::string();
}

}  // namespace

Confined confine_to_resolved(const std::filesystem::path& root, std::string_view name) {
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

Confined confine_to(const std::filesystem::path& base, std::string_view name) {
    std::filesystem::path root;
    try {
        root = resolved_path(base);
    } catch (const std::exception& ex) {
        return {std::nullopt, std::string("无法解析应用目录: ") + ex.what()};
    }
    return confine_to_resolved(root, name);
}

std::string fetched_name_problem(std::string_view name) {
    if (name.find('\\') != std::string_view::npos) return "文件名含有反斜杠";
    for (std::size_t start = 0; start <= name.size();) {
        const auto end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return "文件名含有 ..";
        start = end + 1;
    }
    return {};
}

}  // namespace nerio
