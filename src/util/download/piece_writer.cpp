#include "util/download/piece_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "util/base/error.h"
#include "util/platform/fs.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nerio {

PieceWriter::PieceWriter(const std::filesystem::path& path) : path_(path) {
#ifdef _WIN32
    // Shared for deletion too: an interrupt removes a repair's data file by name while a
    // connection still writes it (the name goes at once, the data when the last handle closes).
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        if (fd_ < 0) CloseHandle(handle);
    }
#else
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
#endif
    if (fd_ < 0) fail();
}

PieceWriter::~PieceWriter() {
#ifdef _WIN32
    ::_close(fd_);
#else
    ::close(fd_);
#endif
}

void PieceWriter::write_at(std::uint64_t offset, std::string_view bytes) {
#ifdef _WIN32
    if (::_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) fail();
    while (!bytes.empty()) {
        const int n = ::_write(fd_, bytes.data(),
                               static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 30)));
        if (n <= 0) fail();
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
#else
    while (!bytes.empty()) {
        const auto n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail();
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
#endif
}

void PieceWriter::truncate() {
    // A file that is empty already (a new one) is left alone: truncating even an empty file makes
    // ext4 write it out when it is closed (its guard for files rewritten by truncation), a cost
    // for each of thousands of small files.
#ifdef _WIN32
    if (::_filelengthi64(fd_) == 0) return;
    if (::_chsize_s(fd_, 0) != 0) fail();
#else
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && info.st_size == 0) return;
    if (::ftruncate(fd_, 0) != 0) fail();
#endif
}

void PieceWriter::fail() const {
    const int err = errno;
    throw NerioError("cannot write " + path_to_utf8(path_) + ": " + std::strerror(err),
                     Failure{Failure::Kind::file_system, err});
}

}  // namespace nerio
