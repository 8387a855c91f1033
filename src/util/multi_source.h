#pragma once
// The package from the accelerator prefixes, several at once when one alone is silent or slow.
//
// The download starts on the first address. While no address has answered, the next one joins
// every PREFIX_ANSWER_WAIT (MAX_PREFIXES_AT_ONCE at most); the first to answer serves the file
// and the silent ones are dropped without a word (they are asked again only when everything
// else has failed). Once the file is coming, the next addresses join while the rate stays under
// JOIN_BELOW_RATE, and the bytes still to come are split among the connections that deliver, as
// aria2 does: a joining connection takes the second half of the largest part still to come, and
// one that has finished its part takes half of another's (or the whole of it from a connection
// that has stopped delivering). An address that fails is logged (one error record with its text)
// and its part goes to the others; one that will not serve a range is used only alone, from the
// start. What arrived stays beside the destination as usable_partial describes, for the next
// attempt or run; the destination appears only complete. One progress count for the whole file.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/download.h"

namespace nerio {

struct SourcedFile {
    std::string main_url;  // the address that brought the most bytes in this call
    bool pieced = false;   // made of more than one answer (or of bytes from an earlier call)
};

// Returns nullopt when every address failed (each failure logged). Throws NerioError when
// stopped, and rethrows a failure of the disk or of an observer, which ends the whole download.
std::optional<SourcedFile> download_from_sources(const std::vector<std::string>& addresses,
                                                 std::string_view identity, std::chrono::seconds timeout,
                                                 const SizeCallback& size_callback,
                                                 const ProgressCallback& progress_callback,
                                                 const std::filesystem::path& destination, std::stop_token stop);

}  // namespace nerio
