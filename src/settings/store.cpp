/*
 * Reads and writes three settings, each call working on the JSON file afresh rather than on a
 * cache. A getter answers from a snapshot of temp_settings when the file can't be used or the
 * member has the wrong type; a missing member has its own answer. A setter first checks that the
 * file exists: if not, the value goes to temp_settings, otherwise write_member changes the one
 * member and turns an exception into a logged outcome. TempSettings guards its values with one
 * mutex.
 */
#include <system_error>

#include "const/constants.h"
#include "encryption/codec.h"
#include "settings/nerio_files.h"
#include "settings/settings.h"
#include "util/base/log.h"

namespace nerio {

Settings default_settings() {
    Settings made;
    made.proxys = {std::string(DEFAULT_PROXY), std::string()};
    made.channel = std::string(DEFAULT_CHANNEL);
    return made;
}

TempSettings::TempSettings() : settings_(default_settings()) {}

// Copies all settings under one lock, so a caller gets a consistent set and holds no reference
// into guarded data.
Settings TempSettings::snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void TempSettings::set_mirrorchyan_cdk(std::string cdk) {
    std::lock_guard lock(mutex_);
    settings_.mirrorchyan_cdk = std::move(cdk);
}

void TempSettings::set_proxys(std::vector<std::string> proxys) {
    std::lock_guard lock(mutex_);
    settings_.proxys = std::move(proxys);
}

void TempSettings::set_channel(std::string channel) {
    std::lock_guard lock(mutex_);
    settings_.channel = std::move(channel);
}

void TempSettings::reset() {
    std::lock_guard lock(mutex_);
    settings_ = default_settings();
}

TempSettings temp_settings;

namespace {

// The error_code overload is used because the plain one throws; a path that cannot be examined
// counts as absent.
bool exists(std::string_view path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(path), ec);
}

struct WriteOutcome {
    bool ok = true;
    std::string error;
    explicit operator bool() const { return ok; }
};

// Runs one setter's file step; a failure is logged with the setter's prefix and returned.
WriteOutcome write_member(std::string_view file, std::string_view log_prefix,
                          const std::function<void(Json&)>& change) {
    try {
        update_nerio_object(std::filesystem::path(file), change);
        return {};
    } catch (const std::exception& ex) {
        logger().error("{}{}", log_prefix, ex.what());
        return {false, ex.what()};
    }
}

}  // namespace

std::string get_mirrorchyan_cdk() {
    const auto globals = read_nerio_object(std::filesystem::path(GLOBALS_FILE));
    if (!globals) return temp_settings.snapshot().mirrorchyan_cdk;
    const auto member = globals->find("mirrorchyanCDK");
    // A usable file without the member means that no CDK is stored, so the answer is empty rather
    // than the stand-by's value.
    if (member == globals->end()) return {};
    if (!member->is_string()) return temp_settings.snapshot().mirrorchyan_cdk;
    return win_decryptor(member->get_ref<const std::string&>());
}

bool set_mirrorchyan_cdk(const std::string& cdk, std::string* failure) {
    if (!exists(DATA_DIR) || !exists(GLOBALS_FILE)) {
        temp_settings.set_mirrorchyan_cdk(cdk);
        return true;
    }
    constexpr std::string_view kPrefix = "设置 MirrorChyan CDK 失败: ";
    // Encrypted before the file is touched: a CDK that cannot be protected never replaces the
    // stored one with an empty text.
    std::string why;
    const auto sealed = protect_note(cdk, why);
    if (!sealed) {
        logger().error("{}{}", kPrefix, why);
        if (failure) *failure = why;
        return false;
    }
    // The lambda may hold `sealed` by reference because write_member runs it before returning.
    const auto written = write_member(GLOBALS_FILE, kPrefix,
                                      [&](Json& globals) { globals["mirrorchyanCDK"] = *sealed; });
    // `failure` is written just on failure; after a success it keeps whatever the caller had in
    // it.
    if (!written && failure) *failure = written.error;
    return written.ok;
}

std::vector<std::string> get_proxys() {
    const auto version = read_nerio_object(std::filesystem::path(VERSION_FILE));
    if (!version) return temp_settings.snapshot().proxys;
    const auto member = version->find("Proxys");
    if (member == version->end()) return {};
    // An empty string counts as an empty list, while another value that is no array falls back to
    // temp_settings.
    if (member->is_string() && member->get_ref<const std::string&>().empty()) return {};
    if (!member->is_array()) return temp_settings.snapshot().proxys;
    std::vector<std::string> proxys;
    for (const auto& entry : *member) {
        // One entry of another type discards what was read so far: ["a", 5] gives the stand-by's
        // prefixes, not just "a".
        if (!entry.is_string()) return temp_settings.snapshot().proxys;
        proxys.push_back(entry.get<std::string>());
    }
    return proxys;
}

void set_proxys(const std::vector<std::string>& proxys) {
    if (!exists(VERSION_FILE)) {
        temp_settings.set_proxys(proxys);
        return;
    }
    // The outcome is not passed on: write_member has already logged a failure, and this setter
    // returns nothing.
    write_member(VERSION_FILE,
                 "设置系统代理失败: ", [&](Json& version) { version["Proxys"] = proxys; });
}

std::string get_channel() {
    const auto version = read_nerio_object(std::filesystem::path(VERSION_FILE));
    if (!version) return temp_settings.snapshot().channel;
    const auto member = version->find("channel");
    if (member == version->end()) return std::string(DEFAULT_CHANNEL);
    if (!member->is_string()) return temp_settings.snapshot().channel;
    return member->get<std::string>();
}

bool set_channel(const std::string& channel, std::string* failure) {
    if (!exists(VERSION_FILE)) {
        temp_settings.set_channel(channel);
        return true;
    }
    const auto written = write_member(
        VERSION_FILE, "设置更新通道失败: ", [&](Json& version) { version["channel"] = channel; });
    if (!written && failure) *failure = written.error;
    return written.ok;
}

bool can_save_settings() { return exists(GLOBALS_FILE) && exists(VERSION_FILE); }

}  // namespace nerio
