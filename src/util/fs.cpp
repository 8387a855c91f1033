#include "util/fs.h"

namespace nerio {

void replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    AtomicFile file(path);
    file.write(content);
    file.commit(true);
}

}  // namespace nerio
