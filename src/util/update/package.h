#pragma once
// The update package: its download (from the service's address with a CDK, or from the code host
// through the accelerator prefixes) and its check against the release's SHA-256. Throws
// NerioError (and rethrows what an observer throws).

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <string_view>

#include "const/constants.h"
#include "util/download/download.h"
#include "util/remote/remote.h"

namespace nerio {

// The update package to TEMP_DOWNLOAD_FILE: from the service's address when the record has one,
// otherwise from the code host through the accelerator prefixes, several at once when one is
// silent or slow (util/download/multi_source.h; each failure logged). What a cut download received
// is kept for the next attempt or run (util/download/resume.h); a package pieced from several
// answers that does not match its digest is fetched once more whole. The observers run on the
// calling thread (every connection is driven there) and see the whole file: the size callback its
// full size, the progress callback the bytes it holds.
void download_update(const VersionResponseData& version_data,
                     std::chrono::seconds timeout = DOWNLOAD_TIMEOUT,
                     const SizeCallback& size_callback = {},
                     const ProgressCallback& progress_callback = {}, std::stop_token stop = {},
                     const ResumeCallback& resume_callback = {});

std::future<void> download_update_async(VersionResponseData version_data,
                                        std::chrono::seconds timeout = DOWNLOAD_TIMEOUT,
                                        SizeCallback size_callback = {},
                                        ProgressCallback progress_callback = {},
                                        std::stop_token stop = {}, ResumeCallback resume_callback = {});

// The package's expected digest: the record's `sha256`, or, when that is empty, the "sha256" of
// api.json (fetched within 20 seconds); "" when neither names one. Fails when api.json cannot be
// had.
std::string expected_package_digest(const VersionResponseData& version_data);
// The "sha256" of api.json (fetched within 20 seconds); "" when it names none. Fails when api.json
// cannot be had or is not an object.
std::string api_json_digest();

// True when TEMP_DOWNLOAD_FILE exists and its SHA-256 equals the record's `sha256`, or, when that
// is empty, the "sha256" of api.json (fetched within 20 seconds). Exact comparison. A missing
// package gives false. Fails when api.json cannot be had or the package cannot be read. A package
// that passes takes with it what an abandoned download left beside it. After a download_update of
// this process the SHA-256 is the one taken of the bytes as they were written (no second pass over
// the package), while the file still has the size and modification time it had when the download
// ended; a package from elsewhere, or changed since, is read. What is vouched for is the bytes the
// download wrote: another program writing into the download's data file while it runs is not seen,
// as none writing between the check and the extraction is.
bool hash_check(const VersionResponseData& version_data);

// The release address on the code host for a version name.
std::string github_release_url(std::string_view version_name);

}  // namespace nerio
