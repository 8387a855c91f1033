// The update package through the prefixes or the service's address: order, resumption, validators,
// the digest's verdict.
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
#include "package_fixture.h"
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

using testing::UpdateDownload;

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
                  "/proxy/p1/" + local.origin() +
                      "/NerioTeam/NerioSuite/releases/download/v4.1.0/NerioSuite_v4.1.0.zip",
                  "/proxy/p2/" + local.origin() +
                      "/NerioTeam/NerioSuite/releases/download/v4.1.0/NerioSuite_v4.1.0.zip"}));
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
    EXPECT_EQ(local->requests().back(),
              "/NerioTeam/NerioSuite/releases/download/v4.1.0/NerioSuite_v4.1.0.zip");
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
    EXPECT_TRUE(log.messages("error").empty())
        << "the silent prefix did not fail: it was not needed";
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
    EXPECT_EQ(local.header_of_requests("/proxy/good/", "range"),
              std::vector<std::string>{"bytes=120000-"});
    EXPECT_EQ(log.messages("error").size(), errors_before)
        << "the silent prefix did not fail: it was not needed";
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
        {"Last-Modified an hour old", [](FaultRule& r) { r.no_etag = true; },
         now - std::chrono::hours(1), ""},
        {"Last-Modified not before the Date", [](FaultRule& r) { r.no_etag = true; },
         now + std::chrono::hours(1), nullptr},
        {"weak ETag", [](FaultRule& r) { r.weak_etag = true; }, now - std::chrono::hours(1),
         nullptr},
        {"no validator", [](FaultRule& r) { r.no_validators = true; }, now - std::chrono::hours(1),
         nullptr},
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
    EXPECT_NE(std::find(infos.begin(), infos.end(), "续传的更新包校验失败，重新完整下载"),
              infos.end());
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
    EXPECT_EQ(std::find(infos.begin(), infos.end(), "续传的更新包校验失败，重新完整下载"),
              infos.end());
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
    EXPECT_EQ(ranges(),
              (std::vector<std::string>{"", "bytes=50000-", "bytes=100000-", "bytes=150000-"}));
    const auto held = usable_partial(TEMP_DOWNLOAD_FILE, "v4.1.0 mirrorchyan");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->ranges, (std::vector<ByteRange>{{0, 200000}}));

    std::string rebuilt = package;
    std::reverse(rebuilt.begin(), rebuilt.end());
    local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", rebuilt);
    std::filesystem::last_write_time(
        local.root() / "releases/v4.1.0/NerioSuite_v4.1.0.zip",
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
    for (const auto& c :
         {Change{"other bytes, another size",
                 [&] { write_file(TEMP_DOWNLOAD_FILE, package + "x"); }},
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
    EXPECT_EQ(local.header_of_requests("/proxy/whole/", "range"),
              std::vector<std::string>{"bytes=120000-"});
    EXPECT_EQ(local.header_of_requests("/proxy/ranged/", "range"),
              std::vector<std::string>{"bytes=120000-"});
    ASSERT_FALSE(seen.progress.empty());
    EXPECT_GT(seen.progress.front(), 120000u) << "the held bytes were kept";
    EXPECT_TRUE(std::is_sorted(seen.progress.begin(), seen.progress.end()));
    EXPECT_EQ(log.messages("error").size(), errors_before);
}

// Two or three prefixes at once, on a package large enough to split (each half at least
// MIN_PART_BYTES) and connections slow enough that the second joins.

TEST_F(UpdateDownload, APartialHoldingEveryByteIsFinished) {
    write_file(partial_data_path(TEMP_DOWNLOAD_FILE), package);
    write_partial_state(TEMP_DOWNLOAD_FILE,
                        {"v4.1.0 github", "\"e\"", package.size(), {{0, package.size()}}});
    proxies(R"([")" + proxy("p") + R"("])");
    Observed seen;
    download_update(data, std::chrono::seconds(5), seen.size_cb(), seen.progress_cb());
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_TRUE(local->requests().empty());
    // The observers still hear the size and the bytes held.
    EXPECT_EQ(seen.sizes, std::vector<std::uint64_t>{package.size()});
    EXPECT_EQ(seen.progress, std::vector<std::uint64_t>{package.size()});
}

// A busy accelerator's error page sent as a 200 (with a length, without one, gzip-encoded) is a
// complete body that is not the package: the digest judges it as that prefix's failure, logged
// with the prefix, and the next prefix brings the package from its first byte in the same call.
TEST_F(UpdateDownload, AnErrorPageSentAsA200FailsItsPrefixAndTheNextServes) {
    const std::string page = "<html><body>503 Service Temporarily Unavailable</body></html>\n";
    const std::string gzipped(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\xc9\x28\xc9\xcd\xb1\xb3\x49\xca\x4f\xa9\xb4"
        "\x33\x35\x30\x56\x08\x4e\x2d\x2a\xcb\x4c\x4e\x55\x08\x49\xcd\x2d\xc8\x2f\x4a\x2c\xca\xcc"
        "\xa9\x54\x08\xcd\x4b\x2c\x4b\xcc\xcc\x49\x4c\xca\x49\xb5\xd1\x07\xab\xb4\xd1\x07\x6b\xe3"
        "\x02\x00\xa9\x51\x00\x13\x3e\x00\x00\x00",
        76);
    struct Case {
        const char* name;
        std::string body;
        bool with_length;
        bool validators;
        const char* encoding;
    };
    const Case cases[] = {
        {"a page with its length", page, true, false, nullptr},
        {"a page without a length", page, false, false, nullptr},
        {"a page under the file's own validators", page, true, true, nullptr},
        {"a gzip page", gzipped, true, false, "gzip"},
    };
    proxies(R"([")" + proxy("busy") + R"(", ")" + proxy("good") + R"("])");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(TEMP_DOWNLOAD_FILE);
        local->clear_requests();
        auto busy = FaultRule::on("/proxy/busy/");
        busy.body = c.body;
        busy.content_type = "text/html";
        busy.no_content_length = !c.with_length;
        busy.no_validators = !c.validators;
        if (c.encoding != nullptr) busy.content_encoding = c.encoding;
        local->set_faults({busy});
        const auto errors_before = log.messages("error").size();
        // A body without a length ends when the service closes the connection (its keep-alive
        // bound, 5 s): the stall bound stays above that, so the digest judges the page.
        download_update(data, std::chrono::seconds(10));
        EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
        const auto errors = log.messages("error");
        ASSERT_EQ(errors.size(), errors_before + 1) << "one record for the prefix that lied";
        EXPECT_NE(errors.back().find("does not match its digest"), std::string::npos)
            << errors.back();
        EXPECT_NE(errors.back().find("/proxy/busy/"), std::string::npos) << errors.back();
        EXPECT_EQ(local.header_of_requests("/proxy/good/", "range"), std::vector<std::string>{""})
            << "the package from its first byte";
        EXPECT_FALSE(std::filesystem::exists(partial_data_path(TEMP_DOWNLOAD_FILE)));
        EXPECT_FALSE(std::filesystem::exists(partial_state_path(TEMP_DOWNLOAD_FILE)));
    }
}

// The parts one prefix brings one after another share its connection: a part whose body came
// whole leaves the connection in the pool for the next.
TEST_F(UpdateDownload, ThePartsOfOnePrefixShareOneConnection) {
    cut_once("p", 100000);
    const auto held = usable_partial(TEMP_DOWNLOAD_FILE, "v4.1.0 github");
    ASSERT_TRUE(held);
    write_file(partial_data_path(TEMP_DOWNLOAD_FILE), package);
    write_partial_state(TEMP_DOWNLOAD_FILE, {"v4.1.0 github",
                                             held->validator,
                                             package.size(),
                                             {{0, 50000}, {100000, 150000}, {200000, 250000}}});
    local->set_faults({});
    const int connections_before = local->connections();
    download_update(data, std::chrono::seconds(5));
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=50000-99999", "bytes=150000-199999",
                                                  "bytes=250000-"}));
    EXPECT_EQ(local->connections() - connections_before, 1) << "three parts, one connection";
}

// The piece table over sequences of parts: held is only what was written, the gaps are what is
// neither held nor assigned, completion exactly when every byte is held.

}  // namespace
}  // namespace nerio
