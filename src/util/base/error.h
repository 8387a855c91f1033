#pragma once
// The one error type of the core. Its text is always a single line.

#include <stdexcept>
#include <string>
#include <string_view>

namespace nerio {

class NerioError : public std::runtime_error {
  public:
    explicit NerioError(std::string_view what);
};

// Folds line breaks and other control characters into blanks so that a message stays on one line.
std::string one_line(std::string_view text);

}  // namespace nerio
