#pragma once
// Fetching the files of an update by difference into the staging folder (temp/NerioUpdate.files,
// each under its SHA-256) from the resource mirror, through the download engine: several at once
// over pooled connections, a staged file that already has its digest not fetched again, a cut one
// resumed. Every staged file is checked against its digest and its package entry (size and
// CRC-32) before anything moves. Never throws: a failure is the reason it returns.

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "util/download/download.h"
#include "util/update/difference_plan.h"

namespace nerio {

// Stages `files`; `on_progress` hears the bytes held so far, staged ones included. A mirror that
// sends nothing for DIFFERENCE_MIRROR_SILENCE ends the fetching. "" when every file is staged and
// checked; otherwise why not (the staged files but those a waiting journal needs are removed,
// unless the caller stopped: then what was staged stays for the next run).
std::string stage_release_files(const std::vector<ReleaseFile>& files,
                                const ProgressCallback& on_progress, std::stop_token stop);

// The staged files against their digests and their package entries; a file that fails is
// removed. "" when all pass.
std::string check_staged(const std::vector<ReleaseFile>& files, std::stop_token stop);

}  // namespace nerio
