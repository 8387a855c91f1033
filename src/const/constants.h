#pragma once
// Every constant of the updater. The addresses are filled at build time (see endpoints.cpp).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "nerio_version.h"

namespace nerio {

inline constexpr std::string_view VERSION = NERIO_VERSION;
inline constexpr std::string_view AUTHOR = "Nerio Team";

// ---- addresses, chosen per binary at build time -------------------------------------------------
// (The build of the tests and the demo fills the local release service's port in at start.)
extern const std::string_view& MIRRORCHYAN_ORIGIN;
extern const std::string_view& RESOURCE_BASE_URL;  // ends in "/"
extern const std::string_view& CODE_HOST_ORIGIN;
extern const std::string_view& GITHUB_OWNER;
extern const std::string_view& RESOURCE_MIRROR_ORIGIN;
extern const std::string_view& DEFAULT_PROXY;  // an accelerator prefix ending in "/"
extern const std::string_view& CA_BUNDLE;      // empty: the system's trust store
// The folder of the CDK's protection key on POSIX; empty: the user's own, under the home folder.
// Only the build of the tests and the demo names one.
extern const std::string_view& KEY_DIR;
// Only the build of the tests names one (empty otherwise): while a file of this name in temp/
// holds the name of a file that an update is about to move into place, the move waits. The tests'
// way to stop a run between two moves at a known point.
extern const std::string_view& MOVE_PAUSE_FILE;

// The update query; the three places in braces are filled by get_remote_version.
extern const std::string_view& VERSION_URL;
extern const std::string_view& API_URL;
extern const std::string_view& HASH_URL;
extern const std::string_view& ANNOUNCEMENT_URL;
// A release asset on the code host; both "{version}" places take the same text.
extern const std::string_view& GITHUB_URL;
// One installation file on the resource mirror; "{filename}" takes the manifest's name.
extern const std::string_view& RESOURCE_FILE_URL;

using Header = std::pair<std::string_view, std::string_view>;
// The request headers of every file download, in this order.
extern const std::array<Header, 3>& HEADERS;

// ---- the update service's error codes -----------------------------------------------------------
inline constexpr std::array<std::pair<int, std::string_view>, 10> ERROR_REMARK_DICT{{
    {1001, "获取版本信息的URL参数不正确"},
    {7001, "填入的 CDK 已过期"},
    {7002, "填入的 CDK 错误"},
    {7003, "填入的 CDK 今日下载次数已达上限"},
    {7004, "填入的 CDK 类型和待下载的资源不匹配"},
    {7005, "填入的 CDK 已被封禁"},
    {8001, "对应架构和系统下的资源不存在"},
    {8002, "错误的系统参数"},
    {8003, "错误的架构参数"},
    {8004, "错误的更新通道参数"},
}};

// The remark for a listed error code; every other code counts as success.
constexpr std::optional<std::string_view> error_remark(long long code) {
    for (const auto& [listed, remark] : ERROR_REMARK_DICT) {
        if (listed == code) return remark;
    }
    return std::nullopt;
}

// ---- time and size limits -----------------------------------------------------------------------
inline constexpr std::chrono::seconds GET_TIMEOUT{10};       // a JSON document, whole exchange
inline constexpr std::chrono::seconds API_TIMEOUT{20};       // api.json, whole exchange
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{60};  // a file download: connect and stall
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 16ull << 20;
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 8ull << 30;
inline constexpr long MIN_DOWNLOAD_SPEED = 1024;  // bytes per second
inline constexpr long MAX_REDIRECTS = 10;
inline constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 8192;
// A single-file download (a repair) cut after it brought bytes asks for the rest this many times
// in a row at most.
inline constexpr int RESUMES_IN_A_RUN = 3;
// A prefix that has not answered within this time gets company: the next prefix starts too, and
// the first to answer serves the package. At most this many prefixes are asked at once.
inline constexpr std::chrono::milliseconds PREFIX_ANSWER_WAIT{2000};
inline constexpr int MAX_PREFIXES_AT_ONCE = 3;
// Once the package is coming, the next prefix joins (and takes a share of what is still to come)
// while all connections together bring less than this, judged over the last JOIN_RATE_WINDOW.
inline constexpr std::uint64_t JOIN_BELOW_RATE = 8ull << 20;  // bytes per second
inline constexpr std::chrono::milliseconds JOIN_RATE_WINDOW{100};
// The bytes still to come of one connection are split only when each half gets at least this.
inline constexpr std::uint64_t MIN_PART_BYTES = 1ull << 20;
// On Windows a file another program holds open without FILE_SHARE_DELETE cannot be replaced; the
// replacement is tried again for this long before it fails.
inline constexpr std::chrono::seconds REPLACE_RETRY_FOR{3};
// How long the update by difference waits, for all its files together, for those that another
// program holds open (a scanner, the indexer) before the first move.
inline constexpr std::chrono::seconds HELD_FILE_WAIT{10};
inline constexpr std::chrono::seconds CLOSE_WAIT{2};  // after killing Nerio.exe
// Nerio.exe still there after CLOSE_WAIT (a slow exit, a second instance): each one left is ended
// in turn and waited for, this long at most, before an extraction is given up.
inline constexpr std::chrono::seconds NERIO_EXIT_WAIT{10};

// The update by difference: files fetched from the resource mirror at once, and the share of the
// package's size past which fetching single files costs more than the package would.
inline constexpr int DIFFERENCE_DOWNLOADS_AT_ONCE = 4;
inline constexpr std::uint64_t DIFFERENCE_BUDGET_DIVISOR = 2;
// What one more file costs beyond its bytes (a request and its answer over a slow link), counted
// against the budget: a thousand tiny files take the package.
inline constexpr std::uint64_t DIFFERENCE_FILE_COST = 16u << 10;
// A mirror that sends less than DIFFERENCE_MIRROR_MIN_RATE bytes a second over any span of this
// length (nothing at all included) ends the difference (the package route follows).
inline constexpr std::chrono::seconds DIFFERENCE_MIRROR_SILENCE{10};
inline constexpr std::uint64_t DIFFERENCE_MIRROR_MIN_RATE = 16u << 10;
// Starts that fail to finish an interrupted move the same way before it is given up.
inline constexpr int DIFFERENCE_FINISH_ATTEMPTS = 3;

// ---- names in the installation
// --------------------------------------------------------------------
inline constexpr std::string_view VERSION_FILE = "version.json";
inline constexpr std::string_view DATA_DIR = "data";
inline constexpr std::string_view GLOBALS_FILE = "data/globals.json";
inline constexpr std::string_view TEMP_DIR_NAME = "temp";
// Every file the updater keeps in temp/ starts so (letter case aside): no release file may land on
// one.
inline constexpr std::string_view UPDATE_FILE_PREFIX = "NerioUpdate";
inline constexpr std::string_view PACKAGE_NAME = "NerioUpdate.zip";
// In the temp folder: the files of an update by difference while they are fetched, and the
// journal of their move into the installation.
inline constexpr std::string_view STAGING_DIR_NAME = "NerioUpdate.files";
inline constexpr std::string_view JOURNAL_NAME = "NerioUpdate.journal.json";
// The lock held by the one update that runs, and the mark that sends the next update to the
// package route.
inline constexpr std::string_view LOCK_NAME = "NerioUpdate.lock";
inline constexpr std::string_view PACKAGE_ONLY_NAME = "NerioUpdate.package-only";
inline constexpr std::string_view ANOTHER_UPDATE_RUNNING =
    "另一个更新程序正在运行，请等待其结束后再试";
inline constexpr std::string_view NERIO_PROCESS = "Nerio.exe";
inline constexpr std::string_view EXTRACT_TOOL = "tools/7z.exe";
// The update channels, the default first.
inline constexpr std::array<std::string_view, 2> CHANNELS{"stable", "beta"};
inline constexpr std::string_view DEFAULT_CHANNEL = CHANNELS[0];
inline constexpr std::string_view NO_VERSION = "0.0.0";
static_assert(PACKAGE_NAME.starts_with(UPDATE_FILE_PREFIX) &&
              STAGING_DIR_NAME.starts_with(UPDATE_FILE_PREFIX) &&
              JOURNAL_NAME.starts_with(UPDATE_FILE_PREFIX) &&
              LOCK_NAME.starts_with(UPDATE_FILE_PREFIX) &&
              PACKAGE_ONLY_NAME.starts_with(UPDATE_FILE_PREFIX));

}  // namespace nerio
