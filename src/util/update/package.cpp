#include "util/update/package.h"

#include <mutex>
#include <optional>
#include <vector>

#include "settings/settings.h"
#include "util/base/error.h"
#include "util/base/log.h"
#include "util/base/url.h"
#include "util/download/multi_source.h"
#include "util/download/resume.h"
#include "util/platform/digest.h"
#include "util/update/difference_update.h"

namespace nerio {

std::string github_release_url(std::string_view version_name) {
    // Percent-encoded so that no version text can reach beyond its path segments.
    return fill_template(GITHUB_URL, "version", percent_encode(version_name));
}

namespace {

// The package's digest as its download took it, with what the file was then: hash_check trusts it
// only while the file is still that one, so a verified download costs one pass over its bytes.
struct TakenDigest {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written{};
    std::string sha256;
};
std::mutex taken_mutex;
std::optional<TakenDigest> taken;

void remember_package_digest(const std::optional<SourcedFile>& file) {
    std::lock_guard lock(taken_mutex);
    taken.reset();
    if (!file || file->digest.empty()) return;
    std::error_code size_error, time_error;
    const auto size = std::filesystem::file_size(TEMP_DOWNLOAD_FILE, size_error);
    const auto written = std::filesystem::last_write_time(TEMP_DOWNLOAD_FILE, time_error);
    if (!size_error && !time_error)
        taken = TakenDigest{TEMP_DOWNLOAD_FILE, size, written, file->digest};
}

// The package's SHA-256: the one its download took when the file is unchanged since, else read.
std::string package_digest() {
    {
        std::lock_guard lock(taken_mutex);
        std::error_code size_error, time_error;
        if (taken && taken->path == TEMP_DOWNLOAD_FILE &&
            std::filesystem::file_size(TEMP_DOWNLOAD_FILE, size_error) == taken->size &&
            !size_error &&
            std::filesystem::last_write_time(TEMP_DOWNLOAD_FILE, time_error) == taken->written &&
            !time_error) {
            return taken->sha256;
        }
    }
    return hash_calculate(TEMP_DOWNLOAD_FILE);
}

}  // namespace

void download_update(const VersionResponseData& version_data, std::chrono::seconds timeout,
                     const SizeCallback& size_callback, const ProgressCallback& progress_callback,
                     std::stop_token stop, const ResumeCallback& resume_callback) {
    // A package made of bytes from more than one answer is checked before it replaces anything:
    // when it does not match its digest, one whole download from the address that brought most
    // of it follows. When the digest cannot be had, there is no verdict: the caller's check speaks.
    SourceOptions options;
    options.expected_digest = [&version_data] {
        try {
            return expected_package_digest(version_data);
        } catch (const std::exception&) {
            return std::string();
        }
    };
    options.refetch_record = "续传的更新包校验失败，重新完整下载";
    options.on_resume = resume_callback;
    // What the bytes are, whichever address serves them; never the address itself (the
    // service's may carry the CDK).
    if (!version_data.url.empty()) {
        // The service's address is the only route: its failure is the download's, unchanged.
        options.attempts_per_address = 1 + RESUMES_IN_A_RUN;
        options.log_failures = false;
        remember_package_digest(download_from_sources(
            {version_data.url}, version_data.version_name + " mirrorchyan", timeout, size_callback,
            progress_callback, TEMP_DOWNLOAD_FILE, stop, options));
        return;
    }
    const std::string release = github_release_url(version_data.version_name);
    std::vector<std::string> addresses;
    // Each prefix's last failure, in the prefixes' order: what the user is shown when all fail.
    std::vector<SourceFailure> failures;
    for (const auto& prefix : get_proxys()) {
        addresses.push_back(prefix + release);
        failures.push_back({prefix.empty() ? std::string("直连") : redact_url(prefix), {}, {}});
    }
    options.on_address_failed = [&](const std::string& address, const std::exception& failure) {
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (addresses[i] != address) continue;
            failures[i].detail = failure.what();
            if (const auto* known = dynamic_cast<const NerioError*>(&failure)) failures[i].failure = known->failure();
        }
    };
    if (!addresses.empty()) {
        const auto file = download_from_sources(addresses, version_data.version_name + " github",
                                                timeout, size_callback, progress_callback,
                                                TEMP_DOWNLOAD_FILE, stop, options);
        remember_package_digest(file);
        if (file) return;
    }
    std::erase_if(failures, [](const SourceFailure& f) { return f.detail.empty(); });
    throw NerioError("所有代理均无法下载文件，请检查网络连接。", std::move(failures));
}

std::future<void> download_update_async(VersionResponseData version_data,
                                        std::chrono::seconds timeout, SizeCallback size_callback,
                                        ProgressCallback progress_callback, std::stop_token stop,
                                        ResumeCallback resume_callback) {
    return std::async(std::launch::async, [=] {
        download_update(version_data, timeout, size_callback, progress_callback, stop, resume_callback);
    });
}

std::string expected_package_digest(const VersionResponseData& version_data) {
    if (!version_data.sha256.empty()) return version_data.sha256;
    return api_json_digest();
}

std::string api_json_digest() {
    const Json api = get(API_URL, API_TIMEOUT);
    if (!api.is_object())
        throw NerioError("api.json is not a JSON object (" + redact_url(API_URL) + ")");
    const auto member = api.find("sha256");
    return member != api.end() && member->is_string() ? member->get<std::string>() : std::string();
}

bool hash_check(const VersionResponseData& version_data) {
    const std::string expected = expected_package_digest(version_data);
    const std::string actual = package_digest();
    if (actual.empty() || actual != expected) return false;
    // The package is good: what an abandoned download left beside it is of no use any more, nor
    // what an update by difference left (the package brings every file).
    discard_partial(TEMP_DOWNLOAD_FILE);
    discard_difference_update();
    return true;
}

}  // namespace nerio
