// Many files at once over pooled connections (download_files).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "const/paths.h"
#include "download_support.h"
#include "settings/settings.h"
#include "sha256_known_answers.h"
#include "test_support.h"
#include "util/base/error.h"
#include "util/download/batch_download.h"
#include "util/download/download.h"
#include "util/download/resume.h"
#include "util/platform/digest.h"
#include "util/update/package.h"

namespace nerio {
namespace {

using namespace nerio::testing;  // the shared helpers of the download tests

class BatchDownload : public ::testing::Test {
  protected:
    LocalService local{false};
    testing::TempDir dir;
    // `count` files of various sizes on the mirror, and what download_files is to fetch.
    std::vector<BatchFile> mirror_files(std::size_t count, std::size_t size = 2048) {
        std::vector<BatchFile> files;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            std::string bytes = pattern(size + i * 37);
            bytes[0] = static_cast<char>(i);
            local.put("mirror/" + name, bytes);
            contents.push_back(bytes);
            files.push_back({local.url("/Nerio/" + name), dir / "staged" / name,
                             testing::sha256_hex(bytes), std::nullopt});
        }
        return files;
    }
    std::vector<std::string> contents;
};

TEST_F(BatchDownload, FetchesEveryFileOverReusedConnections) {
    auto files = mirror_files(12, 3000);
    files[3].size = contents[3].size();
    const int connections_before = local->connections();
    std::vector<std::uint64_t> counts;
    BatchOptions options;
    options.at_once = 3;
    const auto results = download_files(
        files, [&](std::uint64_t n) { counts.push_back(n); }, {}, options).files;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(results[i].ok) << i << ": " << results[i].failure;
        EXPECT_TRUE(read_file(files[i].destination) == contents[i]) << i;
        total += contents[i].size();
    }
    EXPECT_EQ(files_in(dir / "staged"), files.size()) << "nothing beside the files";
    ASSERT_FALSE(counts.empty());
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_EQ(counts.back(), total);
    const int opened = local->connections() - connections_before;
    EXPECT_GE(opened, 1);
    EXPECT_LE(opened, 3) << "twelve requests over at most three connections";
}

// A second request to one host goes over the first's connection.
TEST_F(BatchDownload, ASecondRequestReusesTheConnection) {
    const auto files = mirror_files(2);
    BatchOptions options;
    options.at_once = 1;
    const auto results = download_files(files, {}, {}, options).files;
    ASSERT_TRUE(results[0].ok && results[1].ok);
    const auto recorded = local->recorded();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].connection, recorded[1].connection);
}

// A file whose bytes, size or answer are wrong fails alone with its reason; its destination stays
// as it was and nothing is left beside it.
TEST_F(BatchDownload, AWrongFileFailsWithItsReasonAndChangesNothing) {
    struct Case {
        const char* what;
        std::function<void(BatchFile&, FaultRule&)> shape;
        const char* message;
    };
    const Case cases[] = {
        {"digest", [](BatchFile& f, FaultRule&) { f.sha256 = std::string(64, '0'); },
         "does not match its digest"},
        {"size", [](BatchFile& f, FaultRule&) { f.size = 10; }, "are expected"},
        {"status", [](BatchFile&, FaultRule& r) { r.status = 404; }, "HTTP 404 Not Found"},
        {"3xx without Location", [](BatchFile&, FaultRule& r) { r.status = 302; },
         "HTTP 302 Found"},
        {"cut without length",
         [](BatchFile&, FaultRule& r) {
             r.no_content_length = true;
             r.cut_after_bytes = 1000;
         },
         "does not match its digest"},
        {"silent", [](BatchFile&, FaultRule& r) { r.hang = true; }, "no answer within 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto files = mirror_files(1);
        write_file(files[0].destination, "previous content");
        auto rule = FaultRule::on("/Nerio/");
        c.shape(files[0], rule);
        local->set_faults({rule});
        BatchOptions options;
        options.answer_wait = std::chrono::seconds(1);
        const auto results = download_files(files, {}, {}, options).files;
        EXPECT_FALSE(results[0].ok);
        EXPECT_NE(results[0].failure.find(c.message), std::string::npos) << results[0].failure;
        EXPECT_EQ(read_file(files[0].destination), "previous content");
        EXPECT_EQ(files_in(dir / "staged"), 1u);
        contents.clear();
    }
}

// A transfer cut after it brought bytes asks for the rest with If-Range; the digest, taken while
// writing, covers both answers.
TEST_F(BatchDownload, ACutFileGoesOnWithTheRest) {
    const auto files = mirror_files(1, 100000);
    auto cut = FaultRule::on("/Nerio/");
    cut.cut_after_bytes = 40000;
    cut.times = 1;
    local->set_faults({cut});
    const auto results = download_files(files, {}, {}).files;
    EXPECT_TRUE(results[0].ok) << results[0].failure;
    EXPECT_TRUE(read_file(files[0].destination) == contents[0]);
    EXPECT_EQ(local.header_of_requests("/Nerio/", "range"),
              (std::vector<std::string>{"", "bytes=40000-"}));
    EXPECT_EQ(local.header_of_requests("/Nerio/", "if-range").back().front(), '"');
}

// A trickling mirror (1 byte a second) fails its file at the first stall bound: a stall is not a
// cut whose rest is asked for again.
TEST_F(BatchDownload, ATricklingFileFailsWithinOneBound) {
    const auto files = mirror_files(1, 100000);
    auto trickle = FaultRule::on("/Nerio/");
    trickle.rate_bytes_per_sec = 1;
    local->set_faults({trickle});
    BatchOptions options;
    options.timeout = std::chrono::seconds(1);
    const auto results = download_files(files, {}, {}, options).files;
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(local->requests().size(), 1u) << "the trickling mirror is not asked again";
    EXPECT_FALSE(std::filesystem::exists(files[0].destination));
}

// The batch bounded by its progress, not by attempts: a mirror that trickles (each file resumed
// again and again) ends every transfer once a whole span brought less than the least rate.
TEST_F(BatchDownload, ABatchUnderTheLeastRateEndsWithinOneSpan) {
    const auto files = mirror_files(3, 100000);
    auto trickle = FaultRule::on("/Nerio/");
    trickle.rate_bytes_per_sec = 600;
    local->set_faults({trickle});
    BatchOptions options;
    options.least_rate = 16 << 10;
    options.rate_span = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = download_files(files, {}, {}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_TRUE(outcome.too_slow.has_value());
    EXPECT_LT(*outcome.too_slow, 16u << 10);
    for (const auto& r : outcome.files) EXPECT_FALSE(r.ok);
}

// Over plain HTTP no request waits for another's connection, and the answer's clock starts when
// a request is sent: beside a first file whose mirror never answers, the others come, and only
// that one fails its answer bound.
TEST(BatchDownloadPlain, AFirstFileNeverAnsweredHoldsNoOtherBack) {
    testing::TempDir dir;
    const std::string body = "0123456789";
    testing::RawHttpServer server(
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n" + body, false,
        "GET /held");
    std::vector<BatchFile> files{{server.url("/held"), dir / "f0", testing::sha256_hex(body), {}}};
    for (int i = 1; i <= 3; ++i) {
        files.push_back({server.url("/f" + std::to_string(i)),
                         dir / ("f" + std::to_string(i)),
                         testing::sha256_hex(body),
                         {}});
    }
    BatchOptions options;
    options.at_once = 4;
    options.answer_wait = std::chrono::seconds(2);
    options.stop_after_failure = false;
    const auto results = download_files(files, {}, {}, options).files;
    EXPECT_FALSE(results[0].ok);
    EXPECT_NE(results[0].failure.find("/held"), std::string::npos) << results[0].failure;
    for (std::size_t i = 1; i < files.size(); ++i) {
        EXPECT_TRUE(results[i].ok) << results[i].failure;
        EXPECT_EQ(read_file(files[i].destination), body);
    }
}

// The first failure ends the others; a stop request ends everything at once.
TEST_F(BatchDownload, AFailureOrAStopEndsTheOthers) {
    auto files = mirror_files(6, 200000);
    auto slow = FaultRule::on("/Nerio/");
    slow.rate_bytes_per_sec = 100000;
    auto missing = FaultRule::on("/Nerio/f0.bin");
    missing.status = 404;
    local->set_faults({missing, slow});
    BatchOptions options;
    options.at_once = 2;
    auto results = download_files(files, {}, {}, options).files;
    EXPECT_NE(results[0].failure.find("HTTP 404"), std::string::npos);
    for (std::size_t i = 1; i < files.size(); ++i) {
        EXPECT_FALSE(results[i].ok) << i;
        EXPECT_TRUE(results[i].failure.empty()) << i << ": not fetched, no failure of its own";
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "staged" / "f1.bin"));

    // Stopped while every transfer runs: what each received stays, named by its state, and the
    // next call asks only for the rest.
    local->set_faults({slow});
    std::stop_source stop;
    const auto started = std::chrono::steady_clock::now();
    results = download_files(
        files,
        [&](std::uint64_t n) {
            if (n > 50000) stop.request_stop();
        },
        stop.get_token(), options).files;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    for (const auto& r : results) EXPECT_FALSE(r.ok);
    std::vector<std::string> expected_ranges;
    for (const auto& f : files) {
        const auto held = usable_partial(f.destination, "file " + f.sha256);
        if (!held) continue;
        ASSERT_EQ(held->ranges.size(), 1u);
        EXPECT_EQ(held->ranges[0].first, 0u);
        expected_ranges.push_back("bytes=" + std::to_string(held->ranges[0].end) + "-");
    }
    EXPECT_FALSE(expected_ranges.empty());
    local->set_faults({});
    local->clear_requests();
    results = download_files(files, {}, {}, options).files;
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(results[i].ok) << results[i].failure;
        EXPECT_TRUE(read_file(files[i].destination) == contents[i]) << i;
    }
    auto asked = local.header_of_requests("/Nerio/", "range");
    asked.erase(std::remove(asked.begin(), asked.end(), ""), asked.end());
    std::sort(asked.begin(), asked.end());
    std::sort(expected_ranges.begin(), expected_ranges.end());
    EXPECT_EQ(asked, expected_ranges);
    EXPECT_EQ(files_in(dir / "staged"), files.size()) << "no state stays";
}

// The package routes, against the service on the port the constants name.

}  // namespace
}  // namespace nerio
