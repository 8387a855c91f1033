#pragma once
// The package route's fixture: a release of known bytes on the local release service, the
// prefixes in the working folder's version.json, the application folder and a log capture.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "const/paths.h"
#include "download_support.h"
#include "settings/settings.h"
#include "test_support.h"
#include "util/base/error.h"
#include "util/download/resume.h"
#include "util/update/package.h"

namespace nerio::testing {

class UpdateDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_settings.reset();
        set_app_path(app.path());
        local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
        data.sha256 = sha256_hex(package);
    }
    // The Range header of each package request, "" where there was none.
    std::vector<std::string> ranges() const { return local.header_of_requests(".zip", "range"); }
    std::string if_range_of_last() const {
        return local.header_of_requests(".zip", "if-range").back();
    }
    // A first attempt on one prefix, cut after `bytes`: the next call has that much to go on with.
    void cut_once(const std::string& name, long long bytes) {
        proxies(R"([")" + proxy(name) + R"("])");
        auto cut = FaultRule::on("/proxy/" + name + "/");
        cut.cut_after_bytes = bytes;
        cut.times = 1;
        local->set_faults({cut});
        EXPECT_THROW(download_update(data, std::chrono::seconds(5)), NerioError);
        EXPECT_FALSE(std::filesystem::exists(TEMP_DOWNLOAD_FILE))
            << "the package only ever appears whole";
        EXPECT_EQ(std::filesystem::file_size(partial_data_path(TEMP_DOWNLOAD_FILE)),
                  static_cast<std::uint64_t>(bytes));
    }
    void TearDown() override { temp_settings.reset(); }
    void proxies(const std::string& json) {
        write_file(cwd_dir / "version.json", R"({"Proxys": )" + json + "}");
    }
    std::string proxy(const std::string& name) const {
        return local.origin() + "/proxy/" + name + "/";
    }

    TempDir app;
    TempDir cwd_dir;
    ScopedCwd cwd{cwd_dir.path()};
    LocalService local{true};
    LogCapture log;
    std::string package = pattern(300000);
    VersionResponseData data = [] {
        VersionResponseData d;
        d.version_name = "v4.1.0";
        return d;
    }();
};

}  // namespace nerio::testing
