#pragma once
// The repair of an installation, one loop for both front ends: Nerio.exe closed first, then each
// failing file of the manifest fetched again from the resource mirror, one after another, and put
// in place only when its SHA-256 is the manifest's (the file stays as it was otherwise). The front
// ends differ by the folder the names resolve against and by whether the first failure ends the
// run; the observer shows each step. Never throws but what an observer throws.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "util/integrity/integrity.h"

namespace nerio {

class ProcessTable;

struct RepairOptions {
    std::filesystem::path base;          // where the names land (confined to it)
    bool stop_at_first_failure = false;  // the later files are not attempted
    ProcessTable* processes = nullptr;   // where Nerio.exe is looked for; the system's when null
};

class RepairObserver {
public:
    virtual ~RepairObserver() = default;
    // The closing sequence's indicators (see close_nerio).
    virtual void closing_nerio() {}
    virtual void nerio_closed() {}
    virtual void file_started(std::size_t /*index*/, const ManifestEntry& /*file*/) {}
    // The file's size once per attempt (0: unknown), then its bytes so far; on the loop's thread.
    virtual void file_size(std::uint64_t /*total*/) {}
    virtual void file_progress(std::uint64_t /*written*/) {}
    virtual void file_repaired(std::size_t /*index*/, const ManifestEntry& /*file*/) {}
    virtual void file_failed(std::size_t /*index*/, const ManifestEntry& /*file*/, const std::exception& /*why*/) {}
};

struct RepairSummary {
    std::size_t repaired = 0;
    std::size_t failed = 0;  // attempted and failed (a stop leaves the rest unattempted)
};

RepairSummary repair_files(const std::vector<ManifestEntry>& files, const RepairOptions& options,
                           RepairObserver& observer);

}  // namespace nerio
