#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "const/paths.h"
#include "settings/settings.h"
#include "sha256_known_answers.h"
#include "test_support.h"
#include "util/batch_download.h"
#include "util/download.h"
#include "util/error.h"
#include "util/failure_cause.h"
#include "util/remote.h"
#include "util/resume.h"

namespace nerio {
namespace {

using testing::FaultRule;
using testing::LocalService;
using testing::read_file;
using testing::write_file;

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return out;
}

// What the observers saw during one download.
struct Observed {
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> progress;
    SizeCallback size_cb() {
        return [this](std::uint64_t total) { sizes.push_back(total); };
    }
    ProgressCallback progress_cb() {
        return [this](std::uint64_t n) { progress.push_back(n); };
    }
    // Each step adds at most 8192 bytes and the count grows.
    void expect_chunked(std::uint64_t final_count) const {
        ASSERT_FALSE(progress.empty());
        std::uint64_t last = 0;
        for (auto n : progress) {
            EXPECT_GT(n, last);
            EXPECT_LE(n - last, 8192u);
            last = n;
        }
        EXPECT_EQ(last, final_count);
    }
};

std::size_t files_in(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

class Download : public ::testing::Test {
protected:
    LocalService local{false};
    testing::TempDir dir;
    std::filesystem::path dest = dir / "nested/folder/file.bin";
    std::string body = pattern(100000);
    std::string url = local.url("/Nerio/file.bin");
    void SetUp() override { local.put("mirror/file.bin", body); }
};

TEST_F(Download, WritesTheBodyAndReportsSizeThenChunks) {
    for (bool with_length : {true, false}) {
        auto r = FaultRule::on("/Nerio/");
        r.no_content_length = !with_length;
        local->set_faults({r});
        Observed seen;
        testing::LogCapture log;
        download_file_async(url + "?token=SECRET", std::chrono::seconds(10), seen.size_cb(), seen.progress_cb(), dest)
            .get();
        EXPECT_TRUE(read_file(dest) == body);
        EXPECT_EQ(seen.sizes, std::vector<std::uint64_t>{with_length ? body.size() : 0u});
        seen.expect_chunked(body.size());
        EXPECT_EQ(log.messages("info"), std::vector<std::string>{"开始下载文件: " + url});
        EXPECT_EQ(files_in(dest.parent_path()), 1u);
    }
    const auto sent = local->recorded().back().headers;
    const auto header = [&](const std::string& name) {
        for (const auto& [n, v] : sent) {
            if (n == name) return v;
        }
        return std::string();
    };
    EXPECT_EQ(header("user-agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/58.0.3029.110 Safari/537.36");
    EXPECT_EQ(header("referer"), std::string(CODE_HOST_ORIGIN) + "/");
    EXPECT_EQ(header("accept-language"), "zh-CN,zh;q=0.8,en;q=0.6");
}

TEST_F(Download, EmptyBodyGivesAnEmptyFileAndNoProgress) {
    local.put("mirror/empty.bin", "");
    Observed seen;
    download_file(local.url("/Nerio/empty.bin"), std::chrono::seconds(10), seen.size_cb(), seen.progress_cb(), dest);
    EXPECT_TRUE(std::filesystem::exists(dest));
    EXPECT_EQ(std::filesystem::file_size(dest), 0u);
    EXPECT_EQ(seen.sizes, std::vector<std::uint64_t>{0});
    EXPECT_TRUE(seen.progress.empty());
}

// Every failed attempt leaves the destination exactly as it was and no temporary file behind.
TEST_F(Download, FailuresLeaveTheDestinationAlone) {
    const struct {
        const char* what;
        FaultRule fault;
        const char* message;
    } cases[] = {
        {"status", [] { auto r = FaultRule::on("/Nerio/"); r.status = 404; return r; }(), "HTTP 404 Not Found"},
        // Without a validator the rest cannot be asked for: a cut is the end.
        {"cut short", [] { auto r = FaultRule::on("/Nerio/"); r.cut_after_bytes = 50000; r.no_validators = true; return r; }(),
         "transfer closed with 50000 bytes remaining to read"},
        {"stall", [] { auto r = FaultRule::on("/Nerio/"); r.stall_after_bytes = 30000; r.stall_ms = 5000; r.no_validators = true; return r; }(),
         "stalled"},
        {"redirects", [] { auto r = FaultRule::on("/Nerio/"); r.redirects = 11; return r; }(), "Maximum (10) redirects followed"},
        // A final redirect without a Location is no file.
        {"3xx without Location", [] { auto r = FaultRule::on("/Nerio/"); r.status = 302; return r; }(), "HTTP 302 Found"},
    };
    for (const auto& c : cases) {
        write_file(dest, "previous content");
        local->set_faults({c.fault});
        Observed seen;
        std::string text;
        try {
            download_file(url, std::chrono::seconds(1), seen.size_cb(), seen.progress_cb(), dest);
        } catch (const NerioError& ex) {
            text = ex.what();
        }
        EXPECT_FALSE(text.empty()) << c.what;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        EXPECT_TRUE(read_file(dest) == "previous content") << c.what;
        EXPECT_EQ(files_in(dest.parent_path()), 1u) << c.what;
        if (std::string(c.what) == "status") {
            EXPECT_TRUE(seen.sizes.empty());
        }
    }
}

// Each kind of failure a user meets is named in Chinese before its technical detail, one line,
// with no address's query: the table against the local release service's faults.
TEST_F(Download, FailuresNameTheirCauseInChinese) {
    local.put("resources/page.json", "{}");
    LocalService untrusted{false, "untrusted"};
    untrusted.put("mirror/file.bin", body);
    LocalService gone{false};
    const std::string gone_url = gone.url("/Nerio/file.bin");
    gone->stop();
    const auto fault = [](auto shape) {
        auto r = FaultRule::on("/");
        shape(r);
        return r;
    };
    const auto download = [&](const std::string& from) {
        return [&, from] {
            download_file(from + "?cdk=SECRET-CDK", std::chrono::seconds(1), {}, {}, dest);
        };
    };
    const struct {
        const char* what;
        std::optional<FaultRule> fault;
        std::function<void()> run;
        const char* cause;
        const char* detail;
    } cases[] = {
        {"404", fault([](FaultRule& r) { r.status = 404; }), download(url),
         "服务器返回 404，文件不存在", "HTTP 404 Not Found"},
        {"503", fault([](FaultRule& r) { r.status = 503; }), download(url),
         "服务器返回 503，服务暂时不可用", "HTTP 503 Service Unavailable"},
        {"refused", std::nullopt, download(gone_url), "无法连接服务器", "curl 7: "},
        {"certificate", std::nullopt, download(untrusted.url("/Nerio/file.bin")), "服务器证书无效",
         "curl 60: "},
        {"redirect loop", fault([](FaultRule& r) { r.redirect_loop = true; }), download(url),
         "重定向次数过多", "curl 47: "},
        {"cut short", fault([](FaultRule& r) {
             r.cut_after_bytes = 50000;
             r.no_validators = true;
         }),
         download(url), "传输中断，文件未下载完整", "curl 18: "},
        {"stall", fault([](FaultRule& r) {
             r.stall_after_bytes = 30000;
             r.stall_ms = 5000;
             r.no_validators = true;
         }),
         download(url), "下载速度过慢或已停滞", "stalled"},
        {"time limit", fault([](FaultRule& r) { r.hang = true; }),
         [&] {
             (void)get(local.url("/resources/page.json?cdk=SECRET-CDK"), std::chrono::seconds(1));
         },
         "连接超时", "curl 28: "},
        {"not JSON", fault([](FaultRule& r) { r.content_type = "text/html"; }),
         [&] { (void)get(local.url("/resources/page.json?cdk=SECRET-CDK")); },
         "服务器返回的内容无效", "not JSON"},
        {"protocol", std::nullopt, download("ftp://127.0.0.1/file.bin"), "不支持的地址协议",
         "curl 1: "},
        {"a folder read as a file", std::nullopt, [&] { (void)hash_calculate(dir.path()); },
         "这是文件夹，不是文件", "Is a directory"},
        {"a digest that does not match", std::nullopt,
         [&] {
             download_verified_file(url + "?cdk=SECRET-CDK", std::string(64, '0'),
                                    std::chrono::seconds(5), {}, {}, dest);
         },
         "下载的文件与哈希值不符", "does not match its digest"},
    };
    for (const auto& c : cases) {
        local->set_faults(c.fault ? std::vector<FaultRule>{*c.fault} : std::vector<FaultRule>{});
        std::string shown;
        try {
            c.run();
        } catch (const std::exception& ex) {
            shown = describe_failure(ex);
        }
        EXPECT_EQ(shown.rfind(std::string(c.cause) + "（", 0), 0u) << c.what << ": " << shown;
        EXPECT_NE(shown.find(c.detail), std::string::npos) << c.what << ": " << shown;
        EXPECT_EQ(shown.find("SECRET-CDK"), std::string::npos) << c.what << ": " << shown;
        EXPECT_EQ(shown.find('\n'), std::string::npos) << c.what;
    }
    // Outside the table, the detail alone; a query inside a library's text never shows.
    EXPECT_EQ(describe_failure(NerioError("所有代理均无法下载文件，请检查网络连接。")),
              "所有代理均无法下载文件，请检查网络连接。");
    EXPECT_EQ(describe_failure(Failure{Failure::Kind::transport, 7},
                               "to https://a.example/x?cdk=K) failed"),
              "无法连接服务器（curl 7: to https://a.example/x) failed）");
}

// A single file (a repair) cut midway asks for the rest, a few times in a row; the observers see
// the whole file and the destination only ever changes whole.
TEST_F(Download, ACutFileGoesOnWithinTheRun) {
    struct Case {
        const char* what;
        long long cut;
        bool validators;
        bool succeeds;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {"two cuts", 40000, true, true, {"", "bytes=40000-", "bytes=80000-"}},
        {"too many cuts", 20000, true, false, {"", "bytes=20000-", "bytes=40000-", "bytes=60000-"}},
        {"nothing to name the file by", 40000, false, false, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dest, "previous content");
        auto rule = FaultRule::on("/Nerio/");
        rule.cut_after_bytes = c.cut;
        rule.no_validators = !c.validators;
        local->set_faults({rule});
        local->clear_requests();
        Observed seen;
        bool failed = false;
        try {
            download_file(url, std::chrono::seconds(5), seen.size_cb(), seen.progress_cb(), dest);
        } catch (const NerioError&) {
            failed = true;
        }
        EXPECT_EQ(failed, !c.succeeds);
        EXPECT_EQ(local.header_of_requests("/Nerio/", "range"), c.ranges);
        if (c.succeeds) {
            EXPECT_TRUE(read_file(dest) == body);
            seen.expect_chunked(body.size());
            EXPECT_EQ(seen.sizes, std::vector<std::uint64_t>(c.ranges.size(), body.size()));
        } else {
            EXPECT_EQ(read_file(dest), "previous content");
        }
        EXPECT_EQ(files_in(dest.parent_path()), 1u) << "no temporary stays";
    }
}

// A resumed answer whose body is longer or shorter than its Content-Range says, or that names
// other bytes than those asked for, fails the attempt with what was wrong; the file stays.
TEST_F(Download, AResumedAnswerMustBeTheRangeAsked) {
    struct Case {
        const char* what;
        long long delta;
        long long shift;
        const char* message;
    };
    for (const Case c : {Case{"longer", 5000, 0, "is not that of its Content-Range"},
                         Case{"shorter", -5000, 0, "is not that of its Content-Range"},
                         // Other bytes, as a server that rounds the start down to a block, without a
                         // length to give it away.
                         Case{"other bytes", 0, -7232, "32768-99999/100000 where bytes 40000-99999/100000 were asked for"}}) {
        SCOPED_TRACE(c.what);
        write_file(dest, "previous content");
        auto cut = FaultRule::on("/Nerio/");
        cut.cut_after_bytes = 40000;
        cut.times = 1;
        auto odd = FaultRule::on("/Nerio/");
        odd.range_length_delta = c.delta;
        odd.range_start_shift = c.shift;
        odd.no_content_length = c.shift != 0;
        local->set_faults({cut, odd});
        std::string text;
        try {
            download_file(url, std::chrono::seconds(5), {}, {}, dest);
        } catch (const NerioError& ex) {
            text = ex.what();
        }
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(read_file(dest), "previous content");
        EXPECT_EQ(files_in(dest.parent_path()), 1u);
    }
}

// A repair replaces the file only with bytes of the manifest's digest: a pieced file that does not
// match is fetched once more whole; a whole one that does not match is a failure.
TEST_F(Download, ARepairIsCheckedAgainstItsDigestBeforeItReplacesTheFile) {
    const std::string good = testing::sha256_hex(body);
    std::string corrupt = body;
    corrupt[70000] = static_cast<char>(~corrupt[70000]);
    // Cut, then the rest from a source that changed its bytes but not its validator.
    auto cut = FaultRule::on("/Nerio/");
    cut.cut_after_bytes = 40000;
    cut.times = 1;
    auto liar = FaultRule::on("/Nerio/");
    liar.body = corrupt;
    liar.times = 1;
    local->set_faults({cut, liar});
    local->clear_requests();
    write_file(dest, "previous content");
    download_verified_file(url, good, std::chrono::seconds(5), {}, {}, dest);
    EXPECT_TRUE(read_file(dest) == body);
    EXPECT_EQ(local.header_of_requests("/Nerio/", "range"), (std::vector<std::string>{"", "bytes=40000-", ""}));

    write_file(dest, "previous content");
    EXPECT_THROW(download_verified_file(url, "0" + good.substr(1), std::chrono::seconds(5), {}, {}, dest), NerioError);
    EXPECT_EQ(read_file(dest), "previous content");
    EXPECT_EQ(files_in(dest.parent_path()), 1u);
}

// A file that changed between the cut and the rest: If-Range names the bytes held, so the server
// sends the new file whole instead of splicing its rest onto the old bytes.
TEST_F(Download, AFileChangedBetweenTheCutAndTheRestComesWhole) {
    std::string old_body = body;
    std::reverse(old_body.begin(), old_body.end());
    auto old_version = FaultRule::on("/Nerio/");
    old_version.body = old_body;
    old_version.etag = "\"old\"";
    old_version.cut_after_bytes = 40000;
    old_version.times = 1;
    local->set_faults({old_version});
    local->clear_requests();
    Observed seen;
    download_file(url, std::chrono::seconds(5), seen.size_cb(), seen.progress_cb(), dest);
    EXPECT_TRUE(read_file(dest) == body);
    EXPECT_EQ(local.header_of_requests("/Nerio/", "range"), (std::vector<std::string>{"", "bytes=40000-"}));
    EXPECT_EQ(local.header_of_requests("/Nerio/", "if-range").back(), "\"old\"");
    EXPECT_EQ(seen.progress.back(), body.size());
}

// The finished file's rename is tried again for a while (on Windows a virus scanner holds a fresh
// file for a moment): here the destination is a folder that goes away once the body is complete.
TEST_F(Download, TheFinishedFilesRenameIsTriedAgain) {
    std::filesystem::create_directories(dest / "held");
    std::thread scanner([&] {
        const auto data = partial_data_path(dest);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::error_code ec;
        while (std::chrono::steady_clock::now() < give_up &&
               !(std::filesystem::exists(data, ec) && std::filesystem::file_size(data, ec) == body.size())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::filesystem::remove_all(dest, ec);
    });
    download_file(url, std::chrono::seconds(10), {}, {}, dest);
    scanner.join();
    EXPECT_TRUE(read_file(dest) == body);
}

TEST_F(Download, TimeoutBoundsStallsNotTheWholeTransfer) {
    auto r = FaultRule::on("/Nerio/");
    r.rate_bytes_per_sec = 40000;  // 100 kB in about 2.5 s, never stalled for a second
    local->set_faults({r});
    const auto started = std::chrono::steady_clock::now();
    download_file(url, std::chrono::seconds(1), {}, {}, dest);
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(read_file(dest) == body);
}

TEST_F(Download, FollowsTenRedirects) {
    auto r = FaultRule::on("/Nerio/");
    r.redirects = 10;
    local->set_faults({r});
    download_file(url, std::chrono::seconds(10), {}, {}, dest);
    EXPECT_TRUE(read_file(dest) == body);
}

TEST_F(Download, AnObserverThatThrowsFailsTheDownload) {
    write_file(dest, "previous content");
    const auto throwing = [](std::uint64_t n) {
        if (n > 20000) throw std::runtime_error("observer broke");
    };
    try {
        download_file(url, std::chrono::seconds(10), {}, throwing, dest);
        FAIL() << "expected the observer's error";
    } catch (const std::runtime_error& ex) {
        EXPECT_STREQ(ex.what(), "observer broke");
    }
    EXPECT_EQ(read_file(dest), "previous content");
    EXPECT_EQ(files_in(dest.parent_path()), 1u);
}

TEST(DownloadRaw, MalformedOrHugeLengthFailsBeforeTheSizeCallback) {
    testing::TempDir dir;
    for (const char* length : {"12abc", "-5", "9663676416"}) {
        testing::RawHttpServer server(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length +
                                      "\r\nConnection: close\r\n\r\n0123456789ab");
        Observed seen;
        EXPECT_THROW(download_file(server.url("/f"), std::chrono::seconds(5), seen.size_cb(), seen.progress_cb(),
                                   dir / "f"),
                     NerioError)
            << length;
        EXPECT_TRUE(seen.sizes.empty()) << length;
        EXPECT_FALSE(std::filesystem::exists(dir / "f"));
    }
}

TEST(DownloadRaw, AServerThatNeverAnswersFailsAfterTheTimeout) {
    testing::RawHttpServer silent("", true);
    testing::TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(download_file(silent.url("/f"), std::chrono::seconds(1), {}, {}, dir / "f"), NerioError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Many files at once over pooled connections: each lands only with its digest (and size, when
// one is expected), one count for all, a failed file leaves its destination as it was.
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
            files.push_back({local.url("/Nerio/" + name), dir / "staged" / name, testing::sha256_hex(bytes), std::nullopt});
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
    const auto results = download_files(files, [&](std::uint64_t n) { counts.push_back(n); }, {}, options);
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
    const auto results = download_files(files, {}, {}, options);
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
        {"digest", [](BatchFile& f, FaultRule&) { f.sha256 = std::string(64, '0'); }, "does not match its digest"},
        {"size", [](BatchFile& f, FaultRule&) { f.size = 10; }, "are expected"},
        {"status", [](BatchFile&, FaultRule& r) { r.status = 404; }, "HTTP 404 Not Found"},
        {"3xx without Location", [](BatchFile&, FaultRule& r) { r.status = 302; }, "HTTP 302 Found"},
        {"cut without length", [](BatchFile&, FaultRule& r) { r.no_content_length = true; r.cut_after_bytes = 1000; },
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
        const auto results = download_files(files, {}, {}, options);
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
    const auto results = download_files(files, {}, {});
    EXPECT_TRUE(results[0].ok) << results[0].failure;
    EXPECT_TRUE(read_file(files[0].destination) == contents[0]);
    EXPECT_EQ(local.header_of_requests("/Nerio/", "range"), (std::vector<std::string>{"", "bytes=40000-"}));
    EXPECT_EQ(local.header_of_requests("/Nerio/", "if-range").back().front(), '"');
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
    auto results = download_files(files, {}, {}, options);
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
        files, [&](std::uint64_t n) { if (n > 50000) stop.request_stop(); }, stop.get_token(), options);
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
    results = download_files(files, {}, {}, options);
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
class UpdateDownload : public ::testing::Test {
protected:
    void SetUp() override {
        temp_settings.reset();
        set_app_path(app.path());
        local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
        data.sha256 = testing::sha256_hex(package);
    }
    // The Range header of each package request, "" where there was none.
    std::vector<std::string> ranges() const { return local.header_of_requests(".zip", "range"); }
    std::string if_range_of_last() const { return local.header_of_requests(".zip", "if-range").back(); }
    // A first attempt on one prefix, cut after `bytes`: the next call has that much to go on with.
    void cut_once(const std::string& name, long long bytes) {
        proxies(R"([")" + proxy(name) + R"("])");
        auto cut = FaultRule::on("/proxy/" + name + "/");
        cut.cut_after_bytes = bytes;
        cut.times = 1;
        local->set_faults({cut});
        EXPECT_THROW(download_update(data, std::chrono::seconds(5)), NerioError);
        EXPECT_FALSE(std::filesystem::exists(TEMP_DOWNLOAD_FILE)) << "the package only ever appears whole";
        EXPECT_EQ(std::filesystem::file_size(partial_data_path(TEMP_DOWNLOAD_FILE)), static_cast<std::uint64_t>(bytes));
    }
    void TearDown() override { temp_settings.reset(); }
    void proxies(const std::string& json) { write_file(cwd_dir / "version.json", R"({"Proxys": )" + json + "}"); }
    std::string proxy(const std::string& name) const { return local.origin() + "/proxy/" + name + "/"; }

    testing::TempDir app;
    testing::TempDir cwd_dir;
    testing::ScopedCwd cwd{cwd_dir.path()};
    LocalService local{true};
    testing::LogCapture log;
    std::string package = pattern(300000);
    VersionResponseData data = [] {
        VersionResponseData d;
        d.version_name = "v4.1.0";
        return d;
    }();
};

TEST_F(UpdateDownload, TriesThePrefixesInOrderAndLogsEachFailure) {
    write_file(TEMP_DOWNLOAD_FILE, "old package");
    proxies(R"([")" + proxy("p1") + R"(", ")" + proxy("p2") + R"("])");
    auto r = FaultRule::on("/proxy/p1/");
    r.status = 404;
    local->set_faults({r});
    Observed seen;
    download_update_async(data, std::chrono::seconds(10), seen.size_cb(), seen.progress_cb()).get();
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_EQ(seen.sizes, std::vector<std::uint64_t>{package.size()});
    seen.expect_chunked(package.size());
    const auto errors = log.messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("404"), std::string::npos);
    EXPECT_EQ(local->requests(),
              (std::vector<std::string>{
                  "/proxy/p1/" + local.origin() + "/NerioTeam/NerioSuite/releases/download/v4.1.0/NerioSuite_v4.1.0.zip",
                  "/proxy/p2/" + local.origin() + "/NerioTeam/NerioSuite/releases/download/v4.1.0/NerioSuite_v4.1.0.zip"}));
}

TEST_F(UpdateDownload, TheNextPrefixGoesOnWhereAStalledFirstStopped) {
    proxies(R"([")" + proxy("slow") + R"(", ""])");
    auto r = FaultRule::on("/proxy/slow/");
    r.stall_after_bytes = 150000;
    r.stall_ms = 4000;
    local->set_faults({r});
    Observed seen;
    download_update(data, std::chrono::seconds(1), seen.size_cb(), seen.progress_cb());
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    // Each attempt is told the whole size; the count only grows, to the whole size.
    EXPECT_EQ(seen.sizes, (std::vector<std::uint64_t>{package.size(), package.size()}));
    seen.expect_chunked(package.size());
    // The empty prefix asked the code host directly, for the rest only.
    EXPECT_EQ(local->requests().back(), "/NerioTeam/NerioSuite/releases/download/v4.1.0/NerioSuite_v4.1.0.zip");
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=150000-"}));
    EXPECT_FALSE(std::filesystem::exists(partial_data_path(TEMP_DOWNLOAD_FILE)));
    EXPECT_FALSE(std::filesystem::exists(partial_state_path(TEMP_DOWNLOAD_FILE)));
}

// A first prefix that accepts and never answers costs PREFIX_ANSWER_WAIT, not the stall bound:
// the next joins, answers first and serves the package; the silent one is dropped without a word.
TEST_F(UpdateDownload, ASilentFirstPrefixGetsCompanyAfterTwoSeconds) {
    proxies(R"([")" + proxy("silent") + R"(", ")" + proxy("good") + R"("])");
    auto silent = FaultRule::on("/proxy/silent/");
    silent.hang = true;
    local->set_faults({silent});
    Observed seen;
    const auto started = std::chrono::steady_clock::now();
    download_update(data, std::chrono::seconds(60), seen.size_cb(), seen.progress_cb());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_GE(took, PREFIX_ANSWER_WAIT);
    EXPECT_LT(took, std::chrono::seconds(20)) << "far below the 60-second stall bound";
    EXPECT_EQ(seen.sizes, std::vector<std::uint64_t>{package.size()});
    seen.expect_chunked(package.size());
    EXPECT_TRUE(log.messages("error").empty()) << "the silent prefix did not fail: it was not needed";
    const auto requests = local->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("/proxy/silent/", 0), 0u);
    EXPECT_EQ(requests[1].rfind("/proxy/good/", 0), 0u);
}

// Resuming behind a silent first prefix: the prefix that joins asks for the same rest.
TEST_F(UpdateDownload, AResumeBehindASilentPrefixAsksTheNextForTheSameRest) {
    cut_once("p", 120000);
    const auto errors_before = log.messages("error").size();
    proxies(R"([")" + proxy("silent") + R"(", ")" + proxy("good") + R"("])");
    auto silent = FaultRule::on("/proxy/silent/");
    silent.hang = true;
    local->set_faults({silent});
    download_update(data, std::chrono::seconds(60));
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_EQ(local.header_of_requests("/proxy/good/", "range"), std::vector<std::string>{"bytes=120000-"});
    EXPECT_EQ(log.messages("error").size(), errors_before) << "the silent prefix did not fail: it was not needed";
}

// What a cut attempt received is kept for the next call (a next run), on the same prefix.
TEST_F(UpdateDownload, TheNextCallGoesOnWhereACutOneStopped) {
    cut_once("p", 120000);

    Observed seen;
    download_update(data, std::chrono::seconds(5), seen.size_cb(), seen.progress_cb());
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=120000-"}));
    EXPECT_EQ(if_range_of_last().front(), '"') << "the ETag, a strong validator";
    EXPECT_EQ(seen.sizes, std::vector<std::uint64_t>{package.size()});
    ASSERT_FALSE(seen.progress.empty());
    EXPECT_GT(seen.progress.front(), 120000u) << "the count is the bytes the file holds";
    EXPECT_EQ(seen.progress.back(), package.size());
}

// A file that changed behind the same address: the held bytes are of no use, the whole new file
// comes again.
TEST_F(UpdateDownload, AChangedFileStartsOver) {
    cut_once("a", 100000);

    std::string rebuilt = package;
    std::reverse(rebuilt.begin(), rebuilt.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // another modification time
    local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", rebuilt);
    data.sha256 = testing::sha256_hex(rebuilt);
    Observed seen;
    download_update(data, std::chrono::seconds(5), seen.size_cb(), seen.progress_cb());
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == rebuilt);
    EXPECT_EQ(ranges().back(), "bytes=100000-") << "the rest was asked for, with the old validator";
    seen.expect_chunked(rebuilt.size());  // from the first chunk: the whole file came again
}

// If-Range may only carry a validator that cannot splice two versions of the file: a strong ETag,
// or (without any ETag) a Last-Modified at least a second older than the answer's Date. With
// anything else the cut package is asked for whole again; a server that ignores Range starts over.
TEST_F(UpdateDownload, OnlyAStrongValidatorResumes) {
    const auto release_file = local.root() / "releases/v4.1.0/NerioSuite_v4.1.0.zip";
    const auto now = std::filesystem::file_time_type::clock::now();
    struct Case {
        const char* what;
        std::function<void(FaultRule&)> shape;
        std::filesystem::file_time_type modified;
        const char* if_range;  // how the If-Range sent begins; nullptr: no resume
        bool ignore_range = false;
    };
    const Case cases[] = {
        {"strong ETag", [](FaultRule&) {}, now, "\""},
        {"Last-Modified an hour old", [](FaultRule& r) { r.no_etag = true; }, now - std::chrono::hours(1), ""},
        {"Last-Modified not before the Date", [](FaultRule& r) { r.no_etag = true; }, now + std::chrono::hours(1),
         nullptr},
        {"weak ETag", [](FaultRule& r) { r.weak_etag = true; }, now - std::chrono::hours(1), nullptr},
        {"no validator", [](FaultRule& r) { r.no_validators = true; }, now - std::chrono::hours(1), nullptr},
        {"a server that ignores Range", [](FaultRule&) {}, now, "\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove(TEMP_DOWNLOAD_FILE, ec);
        discard_partial(TEMP_DOWNLOAD_FILE);
        std::filesystem::last_write_time(release_file, c.modified);
        proxies(R"([")" + proxy("a") + R"(", ")" + proxy("b") + R"("])");
        auto first = FaultRule::on("/proxy/a/");
        first.cut_after_bytes = 100000;
        c.shape(first);
        auto second = FaultRule::on("/proxy/b/");
        second.ignore_range = c.ignore_range;
        c.shape(second);
        local->set_faults({first, second});
        local->clear_requests();
        Observed seen;
        download_update(data, std::chrono::seconds(5), seen.size_cb(), seen.progress_cb());
        EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
        if (c.if_range != nullptr) {
            EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=100000-"}));
            EXPECT_EQ(if_range_of_last().rfind(c.if_range, 0), 0u) << if_range_of_last();
        } else {
            EXPECT_EQ(ranges(), (std::vector<std::string>{"", ""}));
            EXPECT_EQ(if_range_of_last(), "");
        }
        if (c.if_range != nullptr && !c.ignore_range) {
            seen.expect_chunked(package.size());  // never counted back
        } else {
            // The whole file came again: the count fell back to a first chunk.
            const auto restart = std::adjacent_find(seen.progress.begin(), seen.progress.end(),
                                                    [](auto a, auto b) { return b < a; });
            ASSERT_NE(restart, seen.progress.end());
            EXPECT_LE(*(restart + 1), 8192u);
            EXPECT_EQ(seen.progress.back(), package.size());
        }
    }
}

// A source that sent wrong bytes: the resumed package fails its digest and one whole download
// from the address that finished it follows.
TEST_F(UpdateDownload, ACorruptSourceIsCaughtByTheDigestAndRecovered) {
    proxies(R"([")" + proxy("liar") + R"(", ")" + proxy("good") + R"("])");
    auto liar = FaultRule::on("/proxy/liar/");
    std::string corrupt = package;
    for (std::size_t i = 0; i < 1000; ++i) corrupt[i * 97] = static_cast<char>(~corrupt[i * 97]);
    liar.body = corrupt;  // same length, wrong bytes, the file's own validators
    liar.cut_after_bytes = 100000;
    local->set_faults({liar});
    download_update(data, std::chrono::seconds(5));
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=100000-", ""}));
    const auto infos = log.messages("info");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "续传的更新包校验失败，重新完整下载"), infos.end());
    EXPECT_EQ(log.messages("error").size(), 1u) << "one record for the prefix that failed";
}

// A whole answer that cannot be named (no validator) starts the file over: the earlier state
// goes before its first byte is written, so it never vouches for the new body.
TEST_F(UpdateDownload, AWholeAnswerWithoutValidatorRemovesTheEarlierState) {
    cut_once("p", 120000);
    std::string other = package;
    std::reverse(other.begin(), other.end());
    auto whole = FaultRule::on("/proxy/p/");
    whole.body = other;
    whole.no_validators = true;
    whole.cut_after_bytes = 150000;
    local->set_faults({whole});
    EXPECT_THROW(download_update(data, std::chrono::seconds(5)), NerioError);
    EXPECT_FALSE(std::filesystem::exists(partial_state_path(TEMP_DOWNLOAD_FILE)));
    EXPECT_FALSE(usable_partial(TEMP_DOWNLOAD_FILE, "v4.1.0 github"));
}

// Without any expected digest a resumed package is no worse than a whole one: it is handed on
// unjudged, not fetched again.
TEST_F(UpdateDownload, AnUnknownDigestIsNoVerdict) {
    cut_once("p", 120000);
    data.sha256.clear();
    local.put("resources/api.json", R"({"other": 1})");
    download_update(data, std::chrono::seconds(5));
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=120000-"}));
    const auto infos = log.messages("info");
    EXPECT_EQ(std::find(infos.begin(), infos.end(), "续传的更新包校验失败，重新完整下载"), infos.end());
}

// The service's address resumes too, with If-Range: a file changed between the cut and the next
// run comes whole, never spliced.
TEST_F(UpdateDownload, TheServiceAddressResumesAndAChangedFileComesWhole) {
    data.url = local.url("/mirrorchyan/download/v4.1.0/NerioSuite_v4.1.0.zip");
    // Cut every time: within the run the rest is asked for a few times, then the call fails.
    auto cut = FaultRule::on("/mirrorchyan/");
    cut.cut_after_bytes = 50000;
    cut.times = 1 + RESUMES_IN_A_RUN;
    local->set_faults({cut});
    EXPECT_THROW(download_update(data, std::chrono::seconds(5)), NerioError);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=50000-", "bytes=100000-", "bytes=150000-"}));
    const auto held = usable_partial(TEMP_DOWNLOAD_FILE, "v4.1.0 mirrorchyan");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->ranges, (std::vector<ByteRange>{{0, 200000}}));

    std::string rebuilt = package;
    std::reverse(rebuilt.begin(), rebuilt.end());
    local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", rebuilt);
    std::filesystem::last_write_time(local.root() / "releases/v4.1.0/NerioSuite_v4.1.0.zip",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
    data.sha256 = testing::sha256_hex(rebuilt);
    local->clear_requests();
    download_update(data, std::chrono::seconds(5));
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == rebuilt);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=200000-"}));
    EXPECT_EQ(if_range_of_last(), held->validator);
}

// A first prefix that stalls without having sent a length (nothing to continue): the next
// prefix brings the package whole.
TEST_F(UpdateDownload, AfterAStallWithoutLengthTheNextPrefixStartsOver) {
    proxies(R"([")" + proxy("a") + R"(", ")" + proxy("b") + R"("])");
    auto stall = FaultRule::on("/proxy/a/");
    stall.stall_after_bytes = 100000;
    stall.stall_ms = 4000;
    stall.no_content_length = true;
    local->set_faults({stall});
    download_update(data, std::chrono::seconds(1));
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", ""}));
}

TEST_F(UpdateDownload, WhenEveryPrefixFailsThePackageStaysAsItWas) {
    write_file(TEMP_DOWNLOAD_FILE, "first package");
    proxies(R"([")" + proxy("a") + R"(", ")" + proxy("b") + R"("])");
    auto a = FaultRule::on("/proxy/a/");
    a.status = 503;
    auto b = FaultRule::on("/proxy/b/");
    b.cut_after_bytes = 100000;
    local->set_faults({a, b});
    try {
        download_update(data, std::chrono::seconds(5));
        FAIL() << "expected a failure";
    } catch (const NerioError& ex) {
        EXPECT_STREQ(ex.what(), "所有代理均无法下载文件，请检查网络连接。");
    }
    EXPECT_EQ(read_file(TEMP_DOWNLOAD_FILE), "first package");
    // Beside it, what the cut attempt received, kept for the next one.
    EXPECT_EQ(files_in(TEMP_DOWNLOAD_DIR), 3u);
    EXPECT_EQ(std::filesystem::file_size(partial_data_path(TEMP_DOWNLOAD_FILE)), 100000u);
    EXPECT_EQ(log.messages("error").size(), 2u);
}

// A folder that cannot be made is this computer's failure, not the prefixes': the download ends
// with its reason at once, no prefix is blamed or even asked.
TEST_F(UpdateDownload, AFolderThatCannotBeMadeEndsTheDownloadWithItsReason) {
    write_file(TEMP_DOWNLOAD_DIR, "a file where the folder belongs");
    proxies(R"([")" + proxy("a") + R"(", ")" + proxy("b") + R"("])");
    try {
        download_update(data, std::chrono::seconds(5));
        FAIL() << "expected a failure";
    } catch (const NerioError& ex) {
        EXPECT_NE(std::string(ex.what()).find("cannot create"), std::string::npos) << ex.what();
    }
    EXPECT_TRUE(log.messages("error").empty());
    EXPECT_TRUE(local->requests().empty());
}

TEST_F(UpdateDownload, AnEmptyListFailsAtOnceWithoutARequest) {
    for (const char* empty : {"[]", R"("")"}) {
        proxies(empty);
        EXPECT_THROW(download_update(data), NerioError);
    }
    EXPECT_TRUE(local->requests().empty());
    EXPECT_TRUE(log.records().empty());
}

// The check after a download uses the digest the download took while writing (no second pass
// over the package), but only for the file it wrote: a package changed since is read again.
TEST_F(UpdateDownload, TheCheckTakesTheDownloadsDigestOnlyForTheFileItWrote) {
    data.url = local.url("/mirrorchyan/download/v4.1.0/NerioSuite_v4.1.0.zip");
    download_update(data);
    EXPECT_TRUE(hash_check(data));

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    for (const auto& c : {Change{"other bytes, another size", [&] { write_file(TEMP_DOWNLOAD_FILE, package + "x"); }},
                          Change{"other bytes, the same size, another time", [&] {
                                     std::string other = package;
                                     other[1000] ^= 1;
                                     write_file(TEMP_DOWNLOAD_FILE, other);
                                     std::filesystem::last_write_time(
                                         TEMP_DOWNLOAD_FILE,
                                         std::filesystem::file_time_type::clock::now() + std::chrono::seconds(3));
                                 }}}) {
        SCOPED_TRACE(c.what);
        download_update(data);
        c.make();
        EXPECT_FALSE(hash_check(data));
    }
}

TEST_F(UpdateDownload, TheServiceAddressIsTheOnlyRouteWhenGiven) {
    proxies(R"([")" + proxy("p1") + R"("])");
    data.url = local.url("/mirrorchyan/download/v4.1.0/NerioSuite_v4.1.0.zip");
    download_update(data);
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);

    auto r = FaultRule::on("/mirrorchyan/");
    r.status = 500;
    local->set_faults({r});
    local->clear_requests();
    try {
        download_update(data);
        FAIL() << "expected a failure";
    } catch (const NerioError& ex) {
        EXPECT_NE(std::string(ex.what()).find("HTTP 500"), std::string::npos) << ex.what();
    }
    EXPECT_EQ(local->requests().size(), 1u) << "no prefix may be tried";
}

// A prefix that sends the package without a length and closes the connection early: the body
// is not the package (its digest says so), and the next prefix brings it.
TEST_F(UpdateDownload, ABodyOfUnknownLengthCutShortIsNotThePackage) {
    write_file(TEMP_DOWNLOAD_FILE, "old package");
    proxies(R"([")" + proxy("cut") + R"(", ")" + proxy("good") + R"("])");
    auto cut = FaultRule::on("/proxy/cut/");
    cut.no_content_length = true;
    cut.cut_after_bytes = 100000;
    local->set_faults({cut});
    download_update(data, std::chrono::seconds(5));
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    const auto errors = log.messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("/proxy/cut/"), std::string::npos) << errors[0];
    EXPECT_EQ(local.header_of_requests("/proxy/good/", "range"), std::vector<std::string>{""});
}

// A held state whose size every server contradicts (the file changed under the same validator)
// is dropped as after a 416: the package comes whole, and no prefix is blamed.
TEST_F(UpdateDownload, AHeldSizeTheServersContradictStartsOver) {
    cut_once("p", 120000);
    auto held = usable_partial(TEMP_DOWNLOAD_FILE, "v4.1.0 github");
    ASSERT_TRUE(held);
    held->total = package.size() + 5000;
    write_partial_state(TEMP_DOWNLOAD_FILE, *held);
    const auto errors_before = log.messages("error").size();
    local->set_faults({});
    local->clear_requests();
    Observed seen;
    download_update(data, std::chrono::seconds(5), seen.size_cb(), seen.progress_cb());
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=120000-", ""}));
    EXPECT_EQ(log.messages("error").size(), errors_before);
    EXPECT_EQ(seen.sizes, std::vector<std::uint64_t>{package.size()});
    EXPECT_FALSE(std::filesystem::exists(partial_state_path(TEMP_DOWNLOAD_FILE)));
}

// A resumed download whose first prefix answers the range with the whole file keeps what it
// holds while another prefix may serve the range: only the rest comes, from the next one.
TEST_F(UpdateDownload, HeldBytesStayWhileAnotherPrefixMayServeTheRange) {
    cut_once("p", 120000);
    const auto errors_before = log.messages("error").size();
    proxies(R"([")" + proxy("whole") + R"(", ")" + proxy("ranged") + R"("])");
    auto whole = FaultRule::on("/proxy/whole/");
    whole.ignore_range = true;
    local->set_faults({whole});
    Observed seen;
    download_update(data, std::chrono::seconds(5), seen.size_cb(), seen.progress_cb());
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_EQ(local.header_of_requests("/proxy/whole/", "range"), std::vector<std::string>{"bytes=120000-"});
    EXPECT_EQ(local.header_of_requests("/proxy/ranged/", "range"), std::vector<std::string>{"bytes=120000-"});
    ASSERT_FALSE(seen.progress.empty());
    EXPECT_GT(seen.progress.front(), 120000u) << "the held bytes were kept";
    EXPECT_TRUE(std::is_sorted(seen.progress.begin(), seen.progress.end()));
    EXPECT_EQ(log.messages("error").size(), errors_before);
}

// Two or three prefixes at once, on a package large enough to split (each half at least
// MIN_PART_BYTES) and connections slow enough that the second joins.
class SharedDownload : public UpdateDownload {
protected:
    void SetUp() override {
        package = pattern(6 << 20);
        UpdateDownload::SetUp();
    }
    static FaultRule capped(const std::string& name) {
        auto r = FaultRule::on("/proxy/" + name + "/");
        r.rate_bytes_per_sec = 2 << 20;
        return r;
    }
    // The first byte and the last of each ranged request of one prefix (an open end: the last
    // byte of the package).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts_of(const std::string& name) const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const auto& range : local.header_of_requests("/proxy/" + name + "/", "range")) {
            unsigned long long first = 0, last = package.size() - 1;
            if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) >= 1) out.emplace_back(first, last);
        }
        return out;
    }
};

// A slow first prefix gets company: the second takes the second half of what is still to come;
// each byte is fetched once, the observers see one file.
TEST_F(SharedDownload, ASlowPrefixSharesTheRestWithTheNext) {
    proxies(R"([")" + proxy("p1") + R"(", ")" + proxy("p2") + R"("])");
    local->set_faults({capped("p1"), capped("p2")});
    Observed seen;
    download_update(data, std::chrono::seconds(10), seen.size_cb(), seen.progress_cb());
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_EQ(seen.sizes, std::vector<std::uint64_t>{package.size()});
    seen.expect_chunked(package.size());
    EXPECT_TRUE(log.messages("error").empty());
    EXPECT_EQ(local.header_of_requests("/proxy/p1/", "range").front(), "") << "the first asks for the whole file";
    const auto second = parts_of("p2");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_GT(second[0].first, package.size() / 2) << "the second half of what the first had still to bring";
    EXPECT_LE(second[0].first, package.size() - MIN_PART_BYTES);
    EXPECT_EQ(second[0].second, package.size() - 1);
    EXPECT_EQ(local.header_of_requests("/proxy/p2/", "if-range").front().front(), '"');
    EXPECT_LE(local->body_bytes(), package.size() + (1u << 20)) << "the first stopped where the second began";
    EXPECT_FALSE(std::filesystem::exists(partial_state_path(TEMP_DOWNLOAD_FILE)));
}

// A sharer that fails is logged once; its part goes on from where it stopped, on the next prefix.
TEST_F(SharedDownload, AFailingSharersPartGoesToTheNext) {
    proxies(R"([")" + proxy("p1") + R"(", ")" + proxy("p2") + R"(", ")" + proxy("p3") + R"("])");
    auto cut = capped("p2");
    cut.cut_after_bytes = 300000;
    local->set_faults({capped("p1"), cut});
    Observed seen;
    download_update(data, std::chrono::seconds(10), seen.size_cb(), seen.progress_cb());
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    seen.expect_chunked(package.size());
    const auto errors = log.messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("/proxy/p2/"), std::string::npos) << errors[0];
    const auto second = parts_of("p2");
    const auto third = parts_of("p3");
    ASSERT_EQ(second.size(), 1u);
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(third[0].first, second[0].first + 300000) << "on from the cut, not from the part's start";
    EXPECT_EQ(third[0].second, second[0].second);
}

// A prefix that answers a range with the whole file cannot share: it is left out, without an
// error, and the first goes on alone.
TEST_F(SharedDownload, APrefixThatIgnoresRangeIsNotASharer) {
    proxies(R"([")" + proxy("p1") + R"(", ")" + proxy("whole") + R"("])");
    auto whole = capped("whole");
    whole.ignore_range = true;
    local->set_faults({capped("p1"), whole});
    download_update(data, std::chrono::seconds(10));
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_TRUE(log.messages("error").empty());
    const auto infos = log.messages("info");
    EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [](const std::string& m) {
        return m.find("不支持分段下载") != std::string::npos;
    }));
    // The part it was to bring went back to the first, which asked for it when its own was done.
    const auto asked = local.header_of_requests("/proxy/whole/", "range");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(local.header_of_requests("/proxy/p1/", "range"), (std::vector<std::string>{"", asked[0]}));
}

// Stopped while two connections were writing: the state lists the pieces, and the next call
// asks only for what is missing.
TEST_F(SharedDownload, AStoppedSharedDownloadGoesOnFromItsPieces) {
    proxies(R"([")" + proxy("p1") + R"(", ")" + proxy("p2") + R"("])");
    local->set_faults({capped("p1"), capped("p2")});
    std::stop_source stop;
    std::uint64_t reached = 0;
    EXPECT_THROW(download_update(data, std::chrono::seconds(10), {},
                                 [&](std::uint64_t n) {
                                     reached = n;
                                     if (n >= 4u << 20) stop.request_stop();
                                 },
                                 stop.get_token()),
                 NerioError);
    EXPECT_FALSE(std::filesystem::exists(TEMP_DOWNLOAD_FILE));
    const auto held = usable_partial(TEMP_DOWNLOAD_FILE, "v4.1.0 github");
    ASSERT_TRUE(held);
    ASSERT_GE(held->ranges.size(), 2u) << "a piece from each connection, a gap between";
    std::uint64_t sum = 0;
    for (const auto& r : held->ranges) {
        sum += r.end - r.first;
        EXPECT_EQ(read_file(partial_data_path(TEMP_DOWNLOAD_FILE)).substr(r.first, r.end - r.first),
                  package.substr(r.first, r.end - r.first));
    }
    EXPECT_GE(sum + (1u << 20), reached) << "little of what arrived is lost";

    local->set_faults({});
    local->clear_requests();
    const auto sent_before = local->body_bytes();
    Observed seen;
    download_update(data, std::chrono::seconds(10), seen.size_cb(), seen.progress_cb());
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_EQ(local->body_bytes() - sent_before, package.size() - sum) << "only the gaps came";
    for (const auto& range : ranges()) EXPECT_EQ(range.rfind("bytes=", 0), 0u) << range;
    ASSERT_FALSE(seen.progress.empty());
    EXPECT_GE(seen.progress.front(), sum);
    EXPECT_EQ(seen.progress.back(), package.size());
}

// Every moment of a shared download, the state on the disk vouches only for bytes that are
// written: checked from the observer while a second connection writes in the middle of the file
// before the first has written anything.
TEST_F(SharedDownload, TheStateNeverVouchesForUnwrittenBytes) {
    proxies(R"([")" + proxy("p1") + R"(", ")" + proxy("p2") + R"("])");
    // The first answers, then stalls before its first write (writes gather 64 KiB).
    auto mute = capped("p1");
    mute.stall_after_bytes = 30000;
    mute.stall_ms = 3000;
    local->set_faults({mute, capped("p2")});
    int checked = 0, broken = 0;
    std::uint64_t next_check = 0;
    const auto check = [&](std::uint64_t n) {
        if (n < next_check) return;
        next_check = n + (256u << 10);
        const auto state_text = read_file(partial_state_path(TEMP_DOWNLOAD_FILE));
        const auto bytes = read_file(partial_data_path(TEMP_DOWNLOAD_FILE));
        if (state_text.empty()) return;
        const auto state = nlohmann::json::parse(state_text);
        ++checked;
        if (!state.contains("ranges")) {
            ++broken;  // vouches for the data file's whole size
            return;
        }
        for (const auto& r : state["ranges"]) {
            const auto first = r[0].get<std::uint64_t>(), end = r[1].get<std::uint64_t>();
            if (end > bytes.size() || bytes.compare(first, end - first, package, first, end - first) != 0) ++broken;
        }
    };
    download_update(data, std::chrono::seconds(10), {}, check);
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_GT(checked, 3);
    EXPECT_EQ(broken, 0);
    EXPECT_GE(parts_of("p2").size(), 1u) << "the second wrote while the first had not";
}

// The second prefix stalls just before the end of its part; the first takes that rest and
// finishes the file while the stalled connection is being dropped: complete, no round for an
// empty gap, no failure.
TEST_F(SharedDownload, AFileFinishedWhileAStalledConnectionIsDroppedIsComplete) {
    // The second is fast and stalls early; the first, slow, finishes its own part more than
    // PREFIX_ANSWER_WAIT later and takes the stalled rest.
    proxies(R"([")" + proxy("p1") + R"(", ")" + proxy("p2") + R"("])");
    auto slow = capped("p1");
    slow.rate_bytes_per_sec = 1 << 20;
    auto stalls = capped("p2");
    stalls.rate_bytes_per_sec = 4 << 20;
    stalls.stall_before_end_bytes = 10000;
    stalls.stall_ms = 8000;
    local->set_faults({slow, stalls});
    const auto started = std::chrono::steady_clock::now();
    download_update(data, std::chrono::seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << "not after the stall";
    const auto second = parts_of("p2");
    ASSERT_EQ(second.size(), 1u);
    const auto first = parts_of("p1");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].first, package.size() - 10000) << "the first took the stalled rest";
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    for (const auto& range : ranges()) EXPECT_NE(range, "bytes=" + std::to_string(package.size()) + "-");
    EXPECT_TRUE(log.messages("error").empty());
    EXPECT_FALSE(std::filesystem::exists(partial_data_path(TEMP_DOWNLOAD_FILE)));
}

// The second prefix stalls early; the first finishes its own part and the second half of the
// stalled rest before that has been silent for PREFIX_ANSWER_WAIT, and has nothing more to take.
// Its address is free again and takes what the second still holds once that has been silent
// for PREFIX_ANSWER_WAIT, long before the stall bound.
TEST_F(SharedDownload, AStalledRestGoesToTheAddressThatFinishedItsPart) {
    proxies(R"([")" + proxy("p1") + R"(", ")" + proxy("p2") + R"("])");
    auto fast = capped("p1");
    fast.rate_bytes_per_sec = 4 << 20;
    auto stalls = capped("p2");
    stalls.rate_bytes_per_sec = 1 << 20;
    stalls.stall_after_bytes = 300000;
    stalls.stall_ms = 30000;
    local->set_faults({fast, stalls});
    const auto started = std::chrono::steady_clock::now();
    download_update(data, std::chrono::seconds(20));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12)) << "not after the stall bound";
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_TRUE(log.messages("error").empty());
    const auto first = parts_of("p1");
    const auto second = parts_of("p2");
    ASSERT_EQ(second.size(), 1u);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().first, second[0].first + 300000) << "the first took the stalled rest";
}

// A write that fails (here: the file size limit) while another connection writes ends the
// download; the state left names only bytes that are in the data file.
TEST_F(SharedDownload, AFailedWriteLeavesAStateOfWrittenBytesOnly) {
    proxies(R"([")" + proxy("p1") + R"(", ")" + proxy("p2") + R"("])");
    local->set_faults({capped("p1"), capped("p2")});
    // The second connection writes beyond 2 MiB from its first piece on; the first stays below.
    struct FileLimit {
        rlimit before{};
        void (*handler)(int) = nullptr;
        FileLimit() {
            ::getrlimit(RLIMIT_FSIZE, &before);
            handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = before;
            limit.rlim_cur = 2 << 20;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ~FileLimit() {
            ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, handler);
        }
    };
    {
        const FileLimit limit;
        try {
            download_update(data, std::chrono::seconds(10));
            ADD_FAILURE() << "expected the write to fail";
        } catch (const NerioError& ex) {
            EXPECT_NE(std::string(ex.what()).find("cannot write"), std::string::npos) << ex.what();
        }
    }
    EXPECT_GE(parts_of("p2").size(), 1u) << "the second connection was writing";
    const auto state = nlohmann::json::parse(read_file(partial_state_path(TEMP_DOWNLOAD_FILE)));
    const auto bytes = read_file(partial_data_path(TEMP_DOWNLOAD_FILE));
    ASSERT_FALSE(state["ranges"].empty());
    for (const auto& r : state["ranges"]) {
        const auto first = r[0].get<std::uint64_t>(), end = r[1].get<std::uint64_t>();
        ASSERT_LE(end, bytes.size()) << first << "-" << end;
        EXPECT_EQ(bytes.compare(first, end - first, package, first, end - first), 0) << first << "-" << end;
    }
}

// A partial that already holds every byte is finished, not thrown away.
TEST_F(UpdateDownload, APartialHoldingEveryByteIsFinished) {
    write_file(partial_data_path(TEMP_DOWNLOAD_FILE), package);
    write_partial_state(TEMP_DOWNLOAD_FILE, {"v4.1.0 github", "\"e\"", package.size(), {{0, package.size()}}});
    proxies(R"([")" + proxy("p") + R"("])");
    Observed seen;
    download_update(data, std::chrono::seconds(5), seen.size_cb(), seen.progress_cb());
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_TRUE(local->requests().empty());
    // The observers still hear the size and the bytes held.
    EXPECT_EQ(seen.sizes, std::vector<std::uint64_t>{package.size()});
    EXPECT_EQ(seen.progress, std::vector<std::uint64_t>{package.size()});
}

// The piece table over sequences of parts: held is only what was written, the gaps are what is
// neither held nor assigned, completion exactly when every byte is held.
TEST(PieceTable, HeldGapsAndCompletion) {
    struct Step {
        const char* op;  // "assign", "write", "cut"
        int id;
        ByteRange range;
        std::vector<ByteRange> held;
        ByteRange gap;
        bool complete;
    };
    const std::vector<Step> steps = {
        {"assign", 1, {0, 100}, {}, {}, false},
        {"cut", 1, {0, 50}, {}, {50, 100}, false},
        {"assign", 2, {50, 100}, {}, {}, false},
        {"write", 2, {50, 90}, {{50, 90}}, {}, false},
        {"write", 1, {0, 50}, {{0, 90}}, {}, false},
        {"write", 2, {90, 100}, {{0, 100}}, {}, true},
    };
    PieceTable table(100);
    EXPECT_EQ(table.first_gap(), (ByteRange{0, 100}));
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.op) + " " + std::to_string(s.range.first) + "-" + std::to_string(s.range.end));
        if (std::string(s.op) == "assign") table.assign(s.id, s.range);
        if (std::string(s.op) == "cut") table.cut_short(s.id, s.range.end);
        if (std::string(s.op) == "write") {
            table.advance(s.id, s.range.size());
            EXPECT_EQ(table.add_written(s.range), s.complete);
        }
        EXPECT_EQ(table.held(), s.held);
        EXPECT_EQ(table.first_gap(), s.gap);
        EXPECT_EQ(table.complete(), s.complete);
    }
    // Only the tail held (the start was cut): the gap is the start, and writing it completes.
    PieceTable tail(100, {{60, 100}});
    EXPECT_EQ(tail.first_gap(), (ByteRange{0, 60}));
    EXPECT_FALSE(tail.complete());
    tail.assign(1, {0, 60});
    EXPECT_TRUE(tail.first_gap().empty());
    EXPECT_FALSE(tail.add_written({0, 30}));
    EXPECT_EQ(tail.held(), (std::vector<ByteRange>{{0, 30}, {60, 100}}));
    EXPECT_TRUE(tail.add_written({30, 60}));
    // Pieces that touch or overlap merge; a table made from held ranges that cover it is complete.
    EXPECT_TRUE(PieceTable(10, {{0, 4}, {4, 10}}).complete());
    EXPECT_EQ(PieceTable(10, {{6, 8}, {0, 3}, {2, 5}}).held(), (std::vector<ByteRange>{{0, 5}, {6, 8}}));
    EXPECT_FALSE(PieceTable().complete()) << "unknown size";
    PieceTable unknown;
    unknown.add_written({0, 7});
    EXPECT_EQ(unknown.first_gap(), (ByteRange{0, PieceTable::UNKNOWN})) << "cut without a size: from the start";
    unknown.assign(1, {0, PieceTable::UNKNOWN});
    EXPECT_TRUE(unknown.first_gap().empty());
    EXPECT_TRUE(unknown.end_unknown_size(7));
}

TEST(PartialState, ListedRangesAreTakenOnlyWhenSound) {
    testing::TempDir dir;
    const auto destination = dir.path() / "p.zip";
    struct Case {
        const char* ranges;
        bool usable;
    };
    for (const Case c : {Case{"[[0, 10], [20, 30]]", true}, Case{"[[20, 30]]", true}, Case{"[[0, 10], [5, 30]]", false},
                         Case{"[]", false}, Case{"[[0, 40]]", true},
                         Case{"[[20, 10]]", false}, Case{"[[0, 60]]", false}, Case{"[[0, 10], [10, 20]]", false},
                         Case{"[[0, \"x\"]]", false}}) {
        SCOPED_TRACE(c.ranges);
        write_file(partial_data_path(destination), std::string(40, 'x'));
        write_file(partial_state_path(destination),
                   std::string(R"({"identity": "v1 github", "validator": "\"e\"", "total": 40, "ranges": )") + c.ranges +
                       "}");
        const auto state = usable_partial(destination, "v1 github");
        EXPECT_EQ(state.has_value(), c.usable);
        if (!state) {
            EXPECT_FALSE(std::filesystem::exists(partial_data_path(destination))) << "an unusable state goes";
        }
    }
}

TEST(Hash, KnownAnswersAndMissingFiles) {
    testing::TempDir dir;
    for (const auto& c : testing::sha256_known_answers()) {
        write_file(dir / "f", c.content);
        EXPECT_EQ(hash_calculate(dir / "f"), c.digest);
    }
    // Large files take the overlapped path; blocks of 1 MiB plus a ragged end.
    for (std::size_t size : {std::size_t(5) << 20, (std::size_t(9) << 20) + 77}) {
        const auto content = pattern(size);
        write_file(dir / "big", content);
        unsigned char digest[32];
        ASSERT_EQ(EVP_Digest(content.data(), content.size(), digest, nullptr, EVP_sha256(), nullptr), 1);
        std::string expected;
        for (unsigned char c : digest) {
            static constexpr char kHex[] = "0123456789abcdef";
            expected += kHex[c >> 4];
            expected += kHex[c & 15];
        }
        EXPECT_EQ(hash_calculate(dir / "big"), expected) << size;
    }
    EXPECT_EQ(hash_calculate(dir / "missing"), "");
    EXPECT_EQ(hash_calculate(dir / "missing/deeper"), "");
    EXPECT_THROW(hash_calculate(dir.path()), NerioError);
    EXPECT_EQ(hash_calculate(dir / "f", "md5"), "7707d6ae4e027c70eea2a935c2296f21");
}

class PackageCheck : public ::testing::Test {
protected:
    void SetUp() override { set_app_path(app.path()); }
    testing::TempDir app;
    LocalService local{true};
    const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    VersionResponseData with_sha(std::string sha) {
        VersionResponseData d;
        d.sha256 = std::move(sha);
        return d;
    }
};

TEST_F(PackageCheck, UsesTheRecordsDigestWithoutARequest) {
    write_file(TEMP_DOWNLOAD_FILE, "abc");
    EXPECT_TRUE(hash_check(with_sha(abc_digest)));
    std::string upper = abc_digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(hash_check(with_sha(upper)));
    EXPECT_FALSE(hash_check(with_sha("0" + abc_digest.substr(1))));
    std::filesystem::remove(TEMP_DOWNLOAD_FILE);
    EXPECT_FALSE(hash_check(with_sha(abc_digest)));
    EXPECT_TRUE(local->requests().empty());
}

// A package that passes its check takes with it what an abandoned download left beside it.
TEST_F(PackageCheck, APassingPackageRemovesALeftoverPartial) {
    write_file(TEMP_DOWNLOAD_FILE, "abc");
    write_file(partial_data_path(TEMP_DOWNLOAD_FILE), "ab");
    write_partial_state(TEMP_DOWNLOAD_FILE, {"v4.0.9 github", "\"e\"", 3, {{0, 2}}});
    EXPECT_FALSE(hash_check(with_sha("0" + abc_digest.substr(1))));
    EXPECT_TRUE(std::filesystem::exists(partial_data_path(TEMP_DOWNLOAD_FILE))) << "a failing package changes nothing";
    EXPECT_TRUE(hash_check(with_sha(abc_digest)));
    EXPECT_FALSE(std::filesystem::exists(partial_data_path(TEMP_DOWNLOAD_FILE)));
    EXPECT_FALSE(std::filesystem::exists(partial_state_path(TEMP_DOWNLOAD_FILE)));
}

TEST_F(PackageCheck, FallsBackToApiJson) {
    local.put("resources/api.json", R"({"sha256": ")" + abc_digest + R"("})");
    EXPECT_FALSE(hash_check(with_sha(""))) << "no package";
    write_file(TEMP_DOWNLOAD_FILE, "abc");
    EXPECT_TRUE(hash_check(with_sha("")));
    EXPECT_EQ(local->requests(), (std::vector<std::string>{"/resources/api.json", "/resources/api.json"}));

    local.put("resources/api.json", R"({"other": 1})");
    EXPECT_FALSE(hash_check(with_sha("")));
    for (const char* bad : {"[1]", "not json"}) {
        local.put("resources/api.json", bad);
        EXPECT_THROW(hash_check(with_sha("")), NerioError) << bad;
    }
    std::filesystem::remove(local.root() / "resources/api.json");
    EXPECT_THROW(hash_check(with_sha("")), NerioError);
}

}  // namespace
}  // namespace nerio
