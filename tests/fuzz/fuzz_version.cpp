// Version texts: parsing never fails badly, and the order is a total order on what parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/version_order.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\n');
    const auto a = nerio::Version::parse(input.substr(0, split));
    const auto b = nerio::Version::parse(split == std::string_view::npos ? input : input.substr(split + 1));
    if (a) {
        if (nerio::compare_versions(*a, *a) != 0) std::abort();
    }
    if (a && b) {
        const int ab = nerio::compare_versions(*a, *b);
        const int ba = nerio::compare_versions(*b, *a);
        if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
    }
    return 0;
}
