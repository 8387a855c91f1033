#pragma once
// The one error type of the core. Its text is always a single line: the technical detail. What
// kind of failure it was travels beside the text as data (util/failure_cause.h turns it into the
// user's words), and a failure of several sources (every accelerator prefix) carries each
// source's own last failure.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nerio {

// What went wrong, as data.
struct Failure {
    enum class Kind : unsigned char {
        unknown,      // the text says all there is
        transport,    // `code`: libcurl's CURLcode
        http_status,  // `code`: the HTTP status
        file_system,  // `code`: an errno value
        windows,      // `code`: a Windows system error (GetLastError)
        stalled,      // less than the minimum rate arrived for the whole time limit
        too_large,    // the body passed its bound
        cut_short,    // the body ended before its announced end
        mismatch,     // the bytes do not match their digest
        bad_reply,    // the server's answer is not what was asked for (type, range, length, JSON)
        bad_file,     // a local file's content is not what it must be (Nerio's JSON files)
        bad_version,  // a version text that is no version
        cancelled,
    };
    Kind kind = Kind::unknown;
    long code = 0;
};

// One source's part in a failure of several (an accelerator prefix and its last failure).
struct SourceFailure {
    std::string source;  // the prefix or address, without its query
    Failure failure;
    std::string detail;  // that failure's text
};

class NerioError : public std::runtime_error {
public:
  explicit NerioError(std::string_view what, Failure failure = {});
  NerioError(std::string_view what, std::vector<SourceFailure> sources);

  const Failure& failure() const noexcept { return failure_; }
  // Each source's last failure, in the order the sources were tried; empty for one source.
  const std::vector<SourceFailure>& sources() const noexcept;

private:
  Failure failure_;
  std::shared_ptr<const std::vector<SourceFailure>> sources_;
};

// Folds line breaks and other control characters into blanks so that a message stays on one line.
std::string one_line(std::string_view text);

}  // namespace nerio
