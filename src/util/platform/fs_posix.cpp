#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/platform/fs.h"
#include "util/platform/own_program.h"

namespace nerio {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::filesystem::path resolve_links(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    auto target = std::filesystem::canonical(path, ec);
    return ec ? path : target;
}

// Removes the temporaries of `name` in `folder` that their writer left behind when it was
// killed. A live writer holds a lock on its temporary (taken right after creating it), and a
// temporary younger than STALE_TEMPORARY_AGE is left alone too, so only a dead writer's file
// goes. Nothing but names of exactly our own form is ever looked at.
void sweep_stale_temporaries(const std::filesystem::path& folder, const std::string& name) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const int dir_fd = ::dirfd(dir);
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = ::readdir(dir)) {
        if (!detail::is_temporary_of(entry->d_name, name)) continue;
        const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat info {};
        const bool stale = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                           now - std::chrono::system_clock::from_time_t(info.st_mtime) >= detail::STALE_TEMPORARY_AGE &&
                           ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (stale) ::unlinkat(dir_fd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}


}  // namespace

void detail::discard_unfinished(const std::filesystem::path& path, void* /*handle*/) { ::unlink(path.c_str()); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

void flush_to_disk(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw NerioError("cannot open " + path_to_utf8(path) + ": " + errno_text(errno),
                         Failure{Failure::Kind::file_system, errno});
    const bool flushed = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!flushed)
        throw NerioError("cannot flush " + path_to_utf8(path) + ": " + errno_text(err),
                         Failure{Failure::Kind::file_system, err});
}

void flush_folder_to_disk(const std::filesystem::path& folder,
                          std::chrono::steady_clock::time_point /*held_until*/) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw NerioError("cannot open " + path_to_utf8(folder) + ": " + errno_text(errno),
                         Failure{Failure::Kind::file_system, errno});
    const bool flushed = ::syncfs(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!flushed)
        throw NerioError("cannot flush " + path_to_utf8(folder) + ": " + errno_text(err),
                         Failure{Failure::Kind::file_system, err});
}

void remove_file(const std::filesystem::path& path,
                 std::chrono::steady_clock::time_point /*held_until*/) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw NerioError("cannot remove " + path_to_utf8(path) + ": " + errno_text(errno),
                         Failure{Failure::Kind::file_system, errno});
}

std::string move_obstacle(const std::filesystem::path& staging, const std::filesystem::path& target) {
    struct stat from {}, at {};
    if (::stat(staging.c_str(), &from) != 0) return path_to_utf8(staging) + ": " + errno_text(errno);
    // The nearest folder that exists on the way to the target: the move makes the rest.
    auto folder = target.parent_path();
    while (::stat(folder.c_str(), &at) != 0) {
        if (errno != ENOENT || folder == folder.parent_path()) return path_to_utf8(folder) + ": " + errno_text(errno);
        folder = folder.parent_path();
    }
    // What exists nearest must be a folder: a file there would stop the move's own folders.
    if (!S_ISDIR(at.st_mode)) return path_to_utf8(folder) + ": 不是文件夹，无法在其中放入文件";
    // A folder where the file belongs: no rename replaces it.
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        return path_to_utf8(target) + ": 是一个文件夹，无法替换为文件";
    if (at.st_dev != from.st_dev) return path_to_utf8(target) + ": 与临时目录不在同一文件系统";
    // access() tells what the kernel would refuse, the immutable flag included (even for root).
    if (::access(folder.c_str(), W_OK) != 0) return path_to_utf8(folder) + ": " + errno_text(errno);
    // A rename over a file needs only the folder, unless the file is immutable or append-only.
    const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        int flags = 0;
        const bool fixed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
        ::close(fd);
        if (fixed) return path_to_utf8(target) + ": 文件为只读，无法替换";
    }
    return {};
}

std::string held_obstacle(const std::filesystem::path& /*path*/,
                          std::chrono::steady_clock::time_point /*deadline*/) {
    return {};
}

std::unique_ptr<ExclusiveLock> ExclusiveLock::try_acquire(const std::filesystem::path& file) {
    // A holder removes the file as it lets go: a lock taken on a file no longer at its path is
    // no lock, and the open is made again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            throw NerioError("cannot open " + path_to_utf8(file) + ": " + errno_text(errno),
                             Failure{Failure::Kind::file_system, errno});
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return nullptr;
            throw NerioError("cannot lock " + path_to_utf8(file) + ": " + errno_text(err),
                             Failure{Failure::Kind::file_system, err});
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            detail::track_unfinished(file, true);
            return std::unique_ptr<ExclusiveLock>(new ExclusiveLock(fd, file));
        }
        ::close(fd);
    }
    return nullptr;
}

ExclusiveLock::~ExclusiveLock() {
    ::unlink(file_.c_str());
    detail::track_unfinished(file_, false);
    ::close(static_cast<int>(handle_));
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) throw NerioError(ec.message(), file_system_failure(ec));
    return resolved;
}
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

FileRead read_whole_file(const std::filesystem::path& path) {
    FileRead result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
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
        impl_->temporary = folder / ("." + name + "." + detail::random_suffix() + ".part");
        impl_->fd = ::open(impl_->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (impl_->fd < 0 && errno != EEXIST) {
            throw NerioError(
                "cannot create " + path_to_utf8(impl_->temporary) + ": " + errno_text(errno),
                Failure{Failure::Kind::file_system, errno});
        }
    }
    if (impl_->fd < 0) throw NerioError("cannot create a temporary file in " + path_to_utf8(folder));
    detail::track_unfinished(impl_->temporary, true);
    // Held until the file is closed: it tells a sweeping writer that this one is alive. Should
    // the lock be refused (no lock support), the age bound alone keeps the file safe.
    ::flock(impl_->fd, LOCK_EX | LOCK_NB);
    sweep_stale_temporaries(folder, name);
}

AtomicFile::~AtomicFile() {
    if (impl_->fd >= 0) ::close(impl_->fd);
    if (!impl_->committed) ::unlink(impl_->temporary.c_str());
    detail::track_unfinished(impl_->temporary, false);
}

void AtomicFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(impl_->fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw NerioError(
                "cannot write " + path_to_utf8(impl_->destination) + ": " + errno_text(errno),
                Failure{Failure::Kind::file_system, errno});
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void AtomicFile::commit(bool durable) {
    const auto fail = [&](const char* what) {
        throw NerioError(std::string("cannot ") + what + " " + path_to_utf8(impl_->destination) +
                             ": " + errno_text(errno),
                         Failure{Failure::Kind::file_system, errno});
    };
    struct stat existing {};
    if (::stat(impl_->destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        if (::fchmod(impl_->fd, existing.st_mode & 07777) != 0) fail("keep the mode of");
        // Keeps the owner when the updater runs with more rights than the file's owner; without
        // those rights the call fails and the file simply belongs to us.
        if (::fchown(impl_->fd, existing.st_uid, existing.st_gid) != 0) {
        }
    }
    if (durable && ::fsync(impl_->fd) != 0) fail("write");
    if (::close(impl_->fd) != 0) {
        impl_->fd = -1;
        fail("write");
    }
    impl_->fd = -1;
    if (::rename(impl_->temporary.c_str(), impl_->destination.c_str()) != 0) fail("replace");
    impl_->committed = true;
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


RenameAttempt rename_over(const std::filesystem::path& from, const std::filesystem::path& to, bool /*write_through*/) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {true, false, {}, {}};
    const int err = errno;
    // Nothing holds a file open against a rename here, but what stands in the way may go (a
    // folder another program is removing, a busy file system): only what can never change
    // is final at once.
    const bool held = err != EXDEV && err != ENOENT && err != EROFS && err != ENAMETOOLONG && err != EINVAL;
    return {false, held, std::strerror(err), Failure{Failure::Kind::file_system, err}};
}

}  // namespace nerio
