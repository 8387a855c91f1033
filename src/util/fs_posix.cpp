/*
 * Reads whole files and replaces files atomically with POSIX calls. An AtomicFile creates a hidden
 * temporary beside its destination, takes the content through write() and renames it into place in
 * commit(); destroyed without a commit, it deletes the temporary and leaves the destination as it
 * was. The temporary stays registered as unfinished for the object's lifetime.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/error.h"
#include "util/fs.h"

namespace nerio {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A rename onto a symbolic link would replace the link itself, so the file it leads to becomes the
// destination. A dangling link has no canonical path and is used as it stands.
std::filesystem::path resolve_links(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    auto target = std::filesystem::canonical(path, ec);
    return ec ? path : target;
}


}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

FileRead read_whole_file(const std::filesystem::path& path) {
    FileRead result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // An absent file is not a failure: the result goes back with its initial status and no
        // error text.
        if (errno == ENOENT || errno == ENOTDIR) return result;
        result.status = FileRead::Status::failed;
        result.error = path_to_utf8(path) + ": " + errno_text(errno);
        return result;
    }
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            result.status = FileRead::Status::failed;
            result.error = path_to_utf8(path) + ": " + errno_text(errno);
            // Bytes read before the error are discarded, so a failed result never carries part of
            // a file.
            result.bytes.clear();
            ::close(fd);
            return result;
        }
        result.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.status = FileRead::Status::ok;
    return result;
}

struct AtomicFile::Impl {
    std::filesystem::path destination;
    std::filesystem::path temporary;
    int fd = -1;
    bool committed = false;
};

AtomicFile::AtomicFile(const std::filesystem::path& destination) : impl_(std::make_unique<Impl>()) {
    impl_->destination = resolve_links(destination);
    auto folder = impl_->destination.parent_path();
    if (folder.empty()) folder = ".";
    const auto name = impl_->destination.filename().string();
    for (int attempt = 0; attempt < 16 && impl_->fd < 0; ++attempt) {
        // The temporary shares the destination's folder because a rename cannot cross file
        // systems. For "a.json" the name is ".a.json.", the random suffix, then ".part".
        impl_->temporary = folder / ("." + name + "." + detail::random_suffix() + ".part");
        // O_EXCL refuses a name that already exists, so no other file is overwritten; EEXIST leads
        // to a new suffix, up to 16 tries, and other errors end the attempt at once.
        impl_->fd = ::open(impl_->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (impl_->fd < 0 && errno != EEXIST) {
            throw NerioError("cannot create " + path_to_utf8(impl_->temporary) + ": " +
                             errno_text(errno));
        }
    }
    if (impl_->fd < 0) throw NerioError("cannot create a temporary file in " + path_to_utf8(folder));
    detail::track_unfinished(impl_->temporary, true);
}

AtomicFile::~AtomicFile() {
    if (impl_->fd >= 0) ::close(impl_->fd);
    // After a successful commit the temporary's name is gone, and only the registration is left to
    // undo.
    if (!impl_->committed) ::unlink(impl_->temporary.c_str());
    detail::track_unfinished(impl_->temporary, false);
}

void AtomicFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(impl_->fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw NerioError("cannot write " + path_to_utf8(impl_->destination) + ": " +
                             errno_text(errno));
        }
        // A write may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with
        // the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void AtomicFile::commit(bool durable) {
    const auto fail = [&](const char* what) {
        throw NerioError(std::string("cannot ") + what + " " + path_to_utf8(impl_->destination) +
                         ": " + errno_text(errno));
    };
    struct stat existing {};
    // The rename brings in a new file, so the permissions of the one it replaces are copied first.
    // The mask drops the file type: 0100644 becomes 0644.
    if (::stat(impl_->destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(impl_->fd, existing.st_mode & 07777);
        // Keeps the owner when the updater runs with more rights than the file's owner; without
        // those rights the call fails and the file simply belongs to us.
        if (::fchown(impl_->fd, existing.st_uid, existing.st_gid) != 0) {
        }
    }
    // The content must reach the disk before the rename, or a power loss could leave the final
    // name on incomplete data.
    if (durable && ::fsync(impl_->fd) != 0) fail("write");
    if (::close(impl_->fd) != 0) {
        // The descriptor counts as gone even when close fails; the destructor must not close a
        // number that may have been reused.
        impl_->fd = -1;
        fail("write");
    }
    impl_->fd = -1;
    if (::rename(impl_->temporary.c_str(), impl_->destination.c_str()) != 0) fail("replace");
    impl_->committed = true;
    // Syncing the folder makes the rename itself durable. It is done on a best-effort basis, since
    // the new content is already in place by now.
    if (durable) {
        auto folder = impl_->destination.parent_path();
        if (folder.empty()) folder = ".";
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
}

const std::filesystem::path& AtomicFile::temporary_path() const { return impl_->temporary; }


}  // namespace nerio
