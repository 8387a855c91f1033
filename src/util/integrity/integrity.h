#pragma once
// Checking installation files against the integrity manifest (hash.json): each file's SHA-256
// against the manifest's text, exactly. Names go through util/integrity/names.h: nothing outside
// the base folder is read. check_file and check_files never throw: a failure is the file's
// verdict (FileCheck::State::error with its reason).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/base/json_text.h"
#include "util/integrity/names.h"

namespace nerio {

struct ManifestEntry {
    std::string name;      // relative path with "/" between segments, as the manifest has it
    std::string expected;  // lowercase hex SHA-256 (another JSON type never matches)
};

// The members of a manifest in document order. Throws NerioError with "远程哈希数据格式无效
// （非字典类型）" when the document is not an object.
std::vector<ManifestEntry> manifest_entries(const Json& document);

struct FileCheck {
    enum class State { passed, mismatch, missing, error } state = State::error;
    std::string error;  // the reason, for `error`
};

// One file: outside the base → error with the reason; absent → missing; otherwise its digest
// against the expected text, exactly; a read failure → error with its text.
FileCheck check_file(const std::filesystem::path& base, const ManifestEntry& entry);

// Checks every entry, on all cores; `on_result` runs on the calling thread once per entry, in
// manifest order, at most 10 ms after that entry's result is known (results are taken in
// batches, so that reporting costs the digests no core).
void check_files(const std::filesystem::path& base, const std::vector<ManifestEntry>& entries,
                 const std::function<void(std::size_t index, const FileCheck& result)>& on_result,
                 std::stop_token stop = {});

}  // namespace nerio
