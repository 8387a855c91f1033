/*
 * Divides by 1024 until the value falls below it; when all five listed units are used up, the
 * preset "PB" stays. 1536 becomes "1.50 KB".
 */
#include "util/base/size_text.h"

#include <cstdio>

namespace nerio {

std::string format_size(double size_bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    const char* unit = "PB";
    for (const char* candidate : kUnits) {
        if (size_bytes < 1024.0) {
            unit = candidate;
            break;
        }
        size_bytes /= 1024.0;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f %s", size_bytes, unit);
    return buffer;
}

}  // namespace nerio
