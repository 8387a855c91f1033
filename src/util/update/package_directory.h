#pragma once
// The update package's table of contents: its zip central directory, read from the end of the
// archive without fetching the archive. It is what binds the file set of an update by difference
// to the release: the package is the one file whose digest the update service vouches for, and
// its directory names each file with its size and CRC-32. Throws NerioError.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace nerio {

struct PackageEntry {
    std::string name;  // as the archive has it ("/" between folders), UTF-8
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
};

struct PackageDirectory {
    std::vector<PackageEntry> files;  // the file entries (folders left out), in archive order
    std::uint64_t archive_bytes = 0;  // the whole archive's size
    std::uint64_t fetched_bytes = 0;  // what reading the directory cost
};

// The directory of an archive held in memory from `tail_offset` to its end (`archive_bytes` in
// all). Fails for anything that is not a whole, single-disk zip directory inside `tail`; a
// directory that starts before `tail_offset` gives `needs_from` instead (the offset to read from,
// which may be 0: a directory at the archive's first byte).
struct TailParse {
    PackageDirectory directory;
    std::optional<std::uint64_t> needs_from;  // set: read again from this offset
};
TailParse parse_package_tail(std::string_view tail, std::uint64_t tail_offset,
                             std::uint64_t archive_bytes);

// Reads the directory of the archive at `url` with Range requests for its end (two at most: the
// end, then the whole directory where it is larger). `archive_bytes`: the size the update service
// gives (0: unknown; the server's Content-Range then tells). Only an answer that is exactly the
// range asked is taken.
PackageDirectory read_package_directory(const std::string& url, std::uint64_t archive_bytes,
                                        std::stop_token stop);

}  // namespace nerio
