#include "util/download/multi_source.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/base/log.h"
#include "util/base/url.h"
#include "util/download/resume.h"
#include "util/download/sourced_download.h"
#include "util/download/transfer_loop.h"
#include "util/platform/digest.h"
#include "util/platform/fs.h"
#include "util/platform/own_program.h"

namespace nerio {
namespace {

// One call of the engine on a loop of its own: the file complete in the data file, nullopt when
// every address failed. Throws what SourcedEnd carries (see download_from_sources).
std::optional<SourcedFile> fetch_once(const std::vector<std::string>& addresses,
                                      std::string_view identity, std::chrono::seconds timeout,
                                      const SizeCallback& size_callback,
                                      const ProgressCallback& progress_callback,
                                      const std::filesystem::path& destination,
                                      std::stop_token stop, const SourceOptions& options) {
    TransferLoop loop(stop);
    SourcedDownload download(loop, identity, timeout, size_callback, progress_callback, destination,
                             stop, options);
    download.start(addresses);
    while (!download.step()) {
        loop.wait(std::chrono::milliseconds(25));
        loop.perform();
    }
    SourcedEnd end = download.finish();
    if (end.file) return end.file;
    if (end.fatal) std::rethrow_exception(end.fatal);
    if (end.stopped) throw NerioError("cancelled", Failure{Failure::Kind::cancelled});
    if (end.last_failure && !options.log_failures) std::rethrow_exception(end.last_failure);
    return std::nullopt;
}

// The failure of an address whose complete body does not match the expected digest.
NerioError digest_mismatch(const std::string& address) {
    return NerioError("the file does not match its digest (" + redact_url(address) + ")",
                      Failure{Failure::Kind::mismatch});
}

// The finished data file takes the destination's place. On Windows a virus scanner may hold a
// fresh file for a moment: tried again, a little longer each time, for a while.
void replace_destination(const std::filesystem::path& destination) {
    move_into_place(partial_data_path(destination), destination);
    discard_partial_state(destination);
}

}  // namespace

std::optional<SourcedFile> download_from_sources(
    const std::vector<std::string>& addresses, std::string_view identity,
    std::chrono::seconds timeout, const SizeCallback& size_callback,
    const ProgressCallback& progress_callback, const std::filesystem::path& destination,
    std::stop_token stop, const SourceOptions& options) {
    // A data file that is not kept across runs (a repair's, beside the file it replaces) is a
    // temporary: an interrupt removes it, so nothing half-written stays in the installation.
    std::optional<UnfinishedFile> unfinished;
    if (!options.keep_partial) unfinished.emplace(partial_data_path(destination));
    // An address that failed for good is not asked again in this call.
    std::vector<std::string> failed;
    SourceOptions with = options;
    with.on_address_failed = [&](const std::string& address, const std::exception& failure) {
        failed.push_back(address);
        if (options.on_address_failed) options.on_address_failed(address, failure);
    };
    const auto fetch = [&](const std::vector<std::string>& from, const SourceOptions& o) {
        try {
            return fetch_once(from, identity, timeout, size_callback, progress_callback,
                              destination, stop, o);
        } catch (...) {
            if (!o.keep_partial) discard_partial(destination);
            throw;
        }
    };
    // The digest taken while writing when the bytes came in order, otherwise one pass over the
    // file, against the expected one (asked once; "" when unknown: no verdict).
    std::optional<std::string> expected;
    const auto mismatched = [&](SourcedFile& f) {
        if (!expected)
            expected = options.expected_digest ? options.expected_digest() : std::string();
        if (expected->empty()) return false;
        if (f.digest.empty()) f.digest = hash_file(partial_data_path(destination), "sha256", true);
        return f.digest != *expected;
    };
    std::vector<std::string> left = addresses;
    const auto drop_failed = [&] {
        std::erase_if(left,
                      [&](const std::string& a) { return std::ranges::count(failed, a) > 0; });
    };
    std::optional<SourcedFile> file;
    while (true) {
        file = fetch(left, with);
        if (file && file->pieced && mismatched(*file)) {
            // Bytes of several answers: one of them may be wrong. The address that brought most
            // of them sends the whole file once more.
            discard_partial(destination);
            if (!options.refetch_record.empty()) logger().info("{}", options.refetch_record);
            SourceOptions whole = with;
            whole.resume = false;
            file = fetch({file->main_url}, whole);
            drop_failed();
            if (!file && !left.empty()) continue;
        }
        if (!file) {
            if (!options.keep_partial) discard_partial(destination);
            return file;
        }
        // The digest judges every complete body before it replaces anything; without an
        // expected digest there is no verdict and the caller's own check speaks.
        if (!mismatched(*file)) break;
        // A complete body that is not the file (an accelerator's error page sent as a 200): that
        // address failed, and the next goes on from the start.
        const NerioError failure = digest_mismatch(file->main_url);
        with.on_address_failed(file->main_url, failure);
        if (options.log_failures) logger().error("{}", describe_failure(failure));
        drop_failed();
        if (left.empty() && !options.refuse_mismatch) break;  // the caller's own check speaks
        discard_partial(destination);
        if (left.empty()) throw digest_mismatch(addresses.front());
        with.resume = false;
    }
    replace_destination(destination);
    return file;
}

}  // namespace nerio
