// The Markdown renderer on any text and width.
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the width, from 1 to 120, and the rest is the text: byte 250 gives 1 +
    // 250 % 120 = 11.
    const int width = 1 + data[0] % 120;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto lines = nerio::console::Markdown(text).render(width);
    for (const auto& line : lines) (void)line.cell_width();
    return 0;
}
