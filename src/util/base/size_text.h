#pragma once
// The size of a byte count as people read it: two decimals, a blank and the first of B, KB, MB,
// GB, TB at which the value is below 1024 (dividing by 1024 before each next unit), else PB.

#include <string>

namespace nerio {

std::string format_size(double size_bytes);

}  // namespace nerio
