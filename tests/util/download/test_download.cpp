// One file from one address (download_file, a repair): the observers, failures, cuts and
// resumption.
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
#include "download_support.h"
#include "settings/settings.h"
#include "sha256_known_answers.h"
#include "test_support.h"
#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/download/batch_download.h"
#include "util/download/download.h"
#include "util/download/multi_source.h"
#include "util/download/resume.h"
#include "util/platform/digest.h"
#include "util/remote/remote.h"
#include "util/update/package.h"

namespace nerio {
namespace {

using namespace nerio::testing;  // the shared helpers of the download tests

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
        download_file_async(url + "?token=SECRET", std::chrono::seconds(10), seen.size_cb(),
                            seen.progress_cb(), dest)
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
    download_file(local.url("/Nerio/empty.bin"), std::chrono::seconds(10), seen.size_cb(),
                  seen.progress_cb(), dest);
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
        {"status",
         [] {
             auto r = FaultRule::on("/Nerio/");
             r.status = 404;
             return r;
         }(),
         "HTTP 404 Not Found"},
        // Without a validator the rest cannot be asked for: a cut is the end.
        {"cut short",
         [] {
             auto r = FaultRule::on("/Nerio/");
             r.cut_after_bytes = 50000;
             r.no_validators = true;
             return r;
         }(),
         "transfer closed with 50000 bytes remaining to read"},
        {"stall",
         [] {
             auto r = FaultRule::on("/Nerio/");
             r.stall_after_bytes = 30000;
             r.stall_ms = 5000;
             r.no_validators = true;
             return r;
         }(),
         "stalled"},
        {"redirects",
         [] {
             auto r = FaultRule::on("/Nerio/");
             r.redirects = 11;
             return r;
         }(),
         "Maximum (10) redirects followed"},
        // A final redirect without a Location is no file.
        {"3xx without Location",
         [] {
             auto r = FaultRule::on("/Nerio/");
             r.status = 302;
             return r;
         }(),
         "HTTP 302 Found"},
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
    for (const Case c :
         {Case{"longer", 5000, 0, "is not that of its Content-Range"},
          Case{"shorter", -5000, 0, "is not that of its Content-Range"},
          // Other bytes, as a server that rounds the start down to a block, without a
          // length to give it away.
          Case{"other bytes", 0, -7232,
               "32768-99999/100000 where bytes 40000-99999/100000 were asked for"}}) {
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
    EXPECT_EQ(local.header_of_requests("/Nerio/", "range"),
              (std::vector<std::string>{"", "bytes=40000-", ""}));

    write_file(dest, "previous content");
    EXPECT_THROW(
        download_verified_file(url, "0" + good.substr(1), std::chrono::seconds(5), {}, {}, dest),
        NerioError);
    EXPECT_EQ(read_file(dest), "previous content");
    EXPECT_EQ(files_in(dest.parent_path()), 1u);
}

// A file that changed between the cut and the rest: If-Range names the bytes held, so the server
// sends the new file whole instead of splicing its rest onto the old bytes; the data file starts
// over, also where it held more bytes than the new file has.
TEST_F(Download, AFileChangedBetweenTheCutAndTheRestComesWhole) {
    struct Case {
        std::size_t old_size, cut;
    };
    for (const auto c : {Case{100000, 40000}, Case{150000, 120000}}) {
        SCOPED_TRACE(c.cut);
        std::string old_body = pattern(c.old_size);
        std::reverse(old_body.begin(), old_body.end());
        auto old_version = FaultRule::on("/Nerio/");
        old_version.body = old_body;
        old_version.etag = "\"old\"";
        old_version.cut_after_bytes = c.cut;
        old_version.times = 1;
        local->set_faults({old_version});
        local->clear_requests();
        Observed seen;
        download_file(url, std::chrono::seconds(5), seen.size_cb(), seen.progress_cb(), dest);
        EXPECT_TRUE(read_file(dest) == body) << read_file(dest).size() << " bytes";
        EXPECT_EQ(local.header_of_requests("/Nerio/", "range"),
                  (std::vector<std::string>{"", "bytes=" + std::to_string(c.cut) + "-"}));
        EXPECT_EQ(local.header_of_requests("/Nerio/", "if-range").back(), "\"old\"");
        EXPECT_EQ(seen.progress.back(), body.size());
        std::filesystem::remove(dest);
    }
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
               !(std::filesystem::exists(data, ec) &&
                 std::filesystem::file_size(data, ec) == body.size())) {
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

// A mirror that trickles (1 byte a second, under the minimum rate for the whole bound) fails the
// repair at the first bound: a stall is that address's failure, not a cut whose rest is asked of
// the same address again.
TEST_F(Download, ATricklingMirrorFailsARepairWithinOneBound) {
    auto r = FaultRule::on("/Nerio/");
    r.rate_bytes_per_sec = 1;
    local->set_faults({r});
    try {
        download_verified_file(url, testing::sha256_hex(body), std::chrono::seconds(1), {}, {},
                               dest);
        FAIL() << "expected the stall";
    } catch (const NerioError& ex) {
        EXPECT_EQ(ex.failure().kind, Failure::Kind::stalled) << ex.what();
    }
    EXPECT_EQ(local->requests().size(), 1u) << "the trickling address is not asked again";
    EXPECT_EQ(files_in(dest.parent_path()), 0u);
}

// Bytes that no state names cannot be resumed: a failed download whose data file could not be
// named removes it when it ends, even where cut downloads are kept (the package). The size bound
// stands in for the 8 GiB of an endless body.
TEST_F(Download, NothingThatCannotBeResumedStaysBehind) {
    auto endless = FaultRule::on("/Nerio/");
    endless.no_content_length = true;
    auto cut = endless;
    cut.cut_after_bytes = 30000;
    auto moved = FaultRule::on("/Nerio/");
    moved.status = 302;
    const std::pair<const char*, FaultRule> cases[] = {
        {"a body beyond the bound, without a length", endless},
        {"a body of unknown length cut short", cut},
        {"a final 302", moved},
    };
    for (const auto& [name, rule] : cases) {
        SCOPED_TRACE(name);
        local->set_faults({rule});
        SourceOptions options;
        options.max_body_bytes = 50000;
        options.expected_digest = [&] { return testing::sha256_hex(body); };  // judges the cut body
        testing::LogCapture log;
        EXPECT_FALSE(download_from_sources({url}, "file", std::chrono::seconds(5), {}, {}, dest, {},
                                           options));
        EXPECT_EQ(log.messages("error").size(), 1u);
        EXPECT_EQ(files_in(dest.parent_path()), 0u);
    }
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
        EXPECT_THROW(download_file(server.url("/f"), std::chrono::seconds(5), seen.size_cb(),
                                   seen.progress_cb(), dir / "f"),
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
    EXPECT_THROW(download_file(silent.url("/f"), std::chrono::seconds(1), {}, {}, dir / "f"),
                 NerioError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Many files at once over pooled connections: each lands only with its digest (and size, when
// one is expected), one count for all, a failed file leaves its destination as it was.

}  // namespace
}  // namespace nerio
