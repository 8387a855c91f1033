/*
 * Computes the checksum a byte at a time through a table built on the first call.
 */
#include "util/platform/crc32.h"

#include <array>

namespace nerio {

std::uint32_t crc32_update(std::uint32_t crc, const void* bytes, std::size_t size) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // Inverting on entry undoes the inversion on return, so feeding blocks in order gives the same
    // result as one pass; a size of 0 returns `crc` unchanged.
    crc = ~crc;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

}  // namespace nerio
