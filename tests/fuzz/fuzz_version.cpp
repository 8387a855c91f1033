// Version texts: parsing never fails badly, and the order is a total order on what parses:
// reflexive, antisymmetric and transitive (three texts, one per line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/remote/version_order.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first = input.find('\n');
    const auto rest =
        first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
    const auto second = rest.find('\n');
    const auto a = nerio::Version::parse(input.substr(0, first));
    const auto b = nerio::Version::parse(rest.substr(0, second));
    const auto c = nerio::Version::parse(
        second == std::string_view::npos ? std::string_view() : rest.substr(second + 1));
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto* v : {&a, &b, &c}) {
        if (*v && nerio::compare_versions(**v, **v) != 0) std::abort();
    }
    if (a && b) {
        const int ab = nerio::compare_versions(*a, *b);
        const int ba = nerio::compare_versions(*b, *a);
        if (sign(ab) != -sign(ba)) std::abort();
    }
    if (a && b && c) {
        const int ab = sign(nerio::compare_versions(*a, *b));
        const int bc = sign(nerio::compare_versions(*b, *c));
        const int ac = sign(nerio::compare_versions(*a, *c));
        // a <= b <= c gives a <= c, strict when either step is; and the same downwards.
        if (ab <= 0 && bc <= 0 && (ac > 0 || (ac == 0 && (ab < 0 || bc < 0)))) std::abort();
        if (ab >= 0 && bc >= 0 && (ac < 0 || (ac == 0 && (ab > 0 || bc > 0)))) std::abort();
        // Equal to one, then the other compares the same to both.
        if (ab == 0 && ac != bc) std::abort();
    }
    return 0;
}
