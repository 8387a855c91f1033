// Several prefixes at once on one package: shares, failing sharers, stops and the state's promise.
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
            if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) >= 1)
                out.emplace_back(first, last);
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
    EXPECT_EQ(local.header_of_requests("/proxy/p1/", "range").front(), "")
        << "the first asks for the whole file";
    const auto second = parts_of("p2");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_GT(second[0].first, package.size() / 2)
        << "the second half of what the first had still to bring";
    EXPECT_LE(second[0].first, package.size() - MIN_PART_BYTES);
    EXPECT_EQ(second[0].second, package.size() - 1);
    EXPECT_EQ(local.header_of_requests("/proxy/p2/", "if-range").front().front(), '"');
    EXPECT_LE(local->body_bytes(), package.size() + (1u << 20))
        << "the first stopped where the second began";
    EXPECT_FALSE(std::filesystem::exists(partial_state_path(TEMP_DOWNLOAD_FILE)));
}

// Work goes to the fast: a connection that has finished its part takes from a crawling one the
// share that makes both finish together by their rates so far, and its whole rest when that share
// would be a few bytes; the crawling prefix keeps no MiB to trickle in.
TEST_F(SharedDownload, ACrawlingPrefixKeepsNothingAFastOneCouldBring) {
    proxies(R"([")" + proxy("crawl") + R"(", ")" + proxy("fast") + R"("])");
    auto crawl = FaultRule::on("/proxy/crawl/");
    crawl.rate_bytes_per_sec = 8 << 10;
    local->set_faults({crawl});
    download_update(data, std::chrono::seconds(10));
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    const auto fast = parts_of("fast");
    ASSERT_FALSE(fast.empty());
    const auto first = std::min_element(fast.begin(), fast.end())->first;
    EXPECT_LT(first, 256u << 10)
        << "the fast prefix took the crawling one's rest down to its first bytes";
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
    EXPECT_EQ(third[0].first, second[0].first + 300000)
        << "on from the cut, not from the part's start";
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
    EXPECT_EQ(local.header_of_requests("/proxy/p1/", "range"),
              (std::vector<std::string>{"", asked[0]}));
}

// Stopped while two connections were writing: the state lists the pieces, and the next call
// asks only for what is missing.
TEST_F(SharedDownload, AStoppedSharedDownloadGoesOnFromItsPieces) {
    proxies(R"([")" + proxy("p1") + R"(", ")" + proxy("p2") + R"("])");
    local->set_faults({capped("p1"), capped("p2")});
    std::stop_source stop;
    std::uint64_t reached = 0;
    EXPECT_THROW(download_update(
                     data, std::chrono::seconds(10), {},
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
            if (end > bytes.size() ||
                bytes.compare(first, end - first, package, first, end - first) != 0)
                ++broken;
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
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8))
        << "not after the stall";
    const auto second = parts_of("p2");
    ASSERT_EQ(second.size(), 1u);
    const auto first = parts_of("p1");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].first, package.size() - 10000) << "the first took the stalled rest";
    EXPECT_TRUE(read_file(TEMP_DOWNLOAD_FILE) == package);
    for (const auto& range : ranges())
        EXPECT_NE(range, "bytes=" + std::to_string(package.size()) + "-");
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
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12))
        << "not after the stall bound";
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
        EXPECT_EQ(bytes.compare(first, end - first, package, first, end - first), 0)
            << first << "-" << end;
    }
}

// A partial that already holds every byte is finished, not thrown away.

}  // namespace
}  // namespace nerio
