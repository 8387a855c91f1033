#pragma once
// The updater's settings: the CDK in data/globals.json, the channel and the accelerator prefixes
// in version.json, both named relative to the working directory. Where a file is absent the
// values live in temp_settings for the run. Nothing here throws: getters fall back, setters log
// their failure and return.

#include <mutex>
#include <string>
#include <vector>

#include "const/constants.h"

namespace nerio {

struct Settings {
    std::string mirrorchyan_cdk;      // in clear; empty means none
    std::vector<std::string> proxys;  // accelerator prefixes, tried in order; "" is direct
    std::string channel{DEFAULT_CHANNEL};
};

// The one in-memory stand-by of the process, shared by every thread.
class TempSettings {
public:
    TempSettings();
    Settings snapshot() const;
    void set_mirrorchyan_cdk(std::string cdk);
    void set_proxys(std::vector<std::string> proxys);
    void set_channel(std::string channel);
    // Back to the values made at start.
    void reset();

private:
    mutable std::mutex mutex_;
    Settings settings_;
};

extern TempSettings temp_settings;

// The defaults made at start: no CDK, the default prefix then a direct download, "stable".
Settings default_settings();

std::string get_mirrorchyan_cdk();
// Stores the CDK encrypted (or in temp_settings). Unlike the other setters it tells a failure,
// because the user must not believe a key was saved: false, with the reason in `failure`, when
// the CDK could not be encrypted or written; the stored CDK is then left as it was, and the
// failure is logged with "设置 MirrorChyan CDK 失败: ".
[[nodiscard]] bool set_mirrorchyan_cdk(const std::string& cdk, std::string* failure = nullptr);
std::vector<std::string> get_proxys();
void set_proxys(const std::vector<std::string>& proxys);
std::string get_channel();
// False, with the reason in `failure`, when version.json exists but could not be written (the
// failure is logged with "设置更新通道失败: ").
bool set_channel(const std::string& channel, std::string* failure = nullptr);
// True when both data/globals.json and version.json exist in the working directory.
bool can_save_settings();

}  // namespace nerio
