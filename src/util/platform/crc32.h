#pragma once
// CRC-32 (ISO-HDLC, as zip uses). Never throws.

#include <cstddef>
#include <cstdint>

namespace nerio {

// The CRC-32 of `bytes` continued from `crc` (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, const void* bytes, std::size_t size);

}  // namespace nerio
