#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <functional>

#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/platform/fs.h"
#include "util/platform/own_program.h"

namespace nerio {
namespace {

std::string last_error_text(DWORD code = GetLastError()) {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out =
        text ? path_to_utf8(std::filesystem::path(text)) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    return one_line(out);
}

// Runs `attempt` (ERROR_SUCCESS or the failing call's code) again while it fails because another
// program holds the file (a scanner, the indexer; with `denied_held` also an access denied, as for
// a file still being deleted), pausing 50 ms, then twice as long each time up to 500 ms, until
// `deadline`. The last code.
DWORD retry_while_held(std::chrono::steady_clock::time_point deadline, bool denied_held,
                       const std::function<DWORD()>& attempt) {
    for (auto pause = std::chrono::milliseconds(50);;
         pause = std::min(pause * 2, std::chrono::milliseconds(500))) {
        const DWORD code = attempt();
        const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                          (denied_held && code == ERROR_ACCESS_DENIED);
        if (!held || std::chrono::steady_clock::now() >= deadline) return code;
        Sleep(static_cast<DWORD>(pause.count()));
    }
}

// One file flushed; a file held by another program tried again until `deadline`.
void flush_file(const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline) {
    // FlushFileBuffers needs a handle open for writing; nothing is written through it.
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD failed = retry_while_held(deadline, false, [&]() -> DWORD {
        handle = CreateFileW(path.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    });
    if (handle == INVALID_HANDLE_VALUE)
        throw NerioError("cannot open " + path_to_utf8(path) + ": " + last_error_text(failed),
                         Failure{Failure::Kind::windows, static_cast<long>(failed)});
    const bool flushed = FlushFileBuffers(handle) != 0;
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (!flushed)
        throw NerioError("cannot flush " + path_to_utf8(path) + ": " + last_error_text(code),
                         Failure{Failure::Kind::windows, static_cast<long>(code)});
}

}  // namespace

void detail::discard_unfinished(const std::filesystem::path& path, void* handle) {
    // The writer may still hold it: through its own handle (opened with DELETE access) it is
    // marked for deletion and goes when the handle closes, at the latest when the process ends.
    if (handle != nullptr) {
        FILE_DISPOSITION_INFO remove{TRUE};
        if (SetFileInformationByHandle(handle, FileDispositionInfo, &remove, sizeof remove)) return;
    }
    DeleteFileW(path.c_str());
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void flush_to_disk(const std::filesystem::path& path) { flush_file(path, {}); }

void flush_folder_to_disk(const std::filesystem::path& folder,
                          std::chrono::steady_clock::time_point held_until) {
    // Windows flushes a whole volume only for an administrator: each file on its own.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_regular_file(ec)) flush_file(entry.path(), held_until);
    }
    if (ec)
        throw NerioError("cannot list " + path_to_utf8(folder) + ": " + ec.message(),
                         file_system_failure(ec));
}

void remove_file(const std::filesystem::path& path,
                 std::chrono::steady_clock::time_point held_until) {
    const DWORD code = retry_while_held(held_until, true, [&]() -> DWORD {
        if (DeleteFileW(path.c_str())) return ERROR_SUCCESS;
        const DWORD failed = GetLastError();
        return failed == ERROR_FILE_NOT_FOUND || failed == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS
                                                                                : failed;
    });
    if (code != ERROR_SUCCESS)
        throw NerioError("cannot remove " + path_to_utf8(path) + ": " + last_error_text(code),
                         Failure{Failure::Kind::windows, static_cast<long>(code)});
}

namespace {
std::wstring volume_of(const std::filesystem::path& path) {
    wchar_t volume[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(path.c_str(), volume, MAX_PATH)) return {};
    std::wstring text(volume);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(towupper(c)); });
    return text;
}
}  // namespace

std::string move_obstacle(const std::filesystem::path& staging,
                          const std::filesystem::path& target) {
    // Without the manifest's long path awareness in effect (LongPathsEnabled off by default) a
    // path this long is looked up as absent and cannot be moved to: refused before any move.
    if (target.native().size() >= MAX_PATH && !target.native().starts_with(L"\\\\?\\"))
        return path_to_utf8(target) + ": 路径过长（" + std::to_string(MAX_PATH) + " 个字符或更多）";
    std::error_code ec;
    auto folder = target.parent_path();
    while (!std::filesystem::exists(folder, ec) && folder != folder.parent_path())
        folder = folder.parent_path();
    // What exists nearest must be a folder: a file there would stop the move's own folders.
    const DWORD nearest = GetFileAttributesW(folder.c_str());
    if (nearest != INVALID_FILE_ATTRIBUTES && (nearest & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return path_to_utf8(folder) + ": 不是文件夹，无法在其中放入文件";
    // A folder (or a link to one) where the file belongs: no rename replaces it.
    const DWORD present = GetFileAttributesW(target.c_str());
    if (present != INVALID_FILE_ATTRIBUTES && (present & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return path_to_utf8(target) + ": 是一个文件夹，无法替换为文件";
    const auto from = volume_of(staging), to = volume_of(folder);
    if (from.empty() || to.empty() || from != to)
        return path_to_utf8(target) + ": 与临时目录不在同一卷";
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return path_to_utf8(target) + ": 文件为只读，无法替换";
    }
    return {};
}

std::string held_obstacle(const std::filesystem::path& path,
                          std::chrono::steady_clock::time_point deadline) {
    const DWORD code = retry_while_held(deadline, false, [&]() -> DWORD {
        HANDLE file = CreateFileW(path.c_str(), DELETE | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return ERROR_SUCCESS;
        }
        return GetLastError();
    });
    if (code == ERROR_SUCCESS || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return {};
    const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    return path_to_utf8(path) + ": " + (held ? "被其他程序占用，无法替换" : last_error_text(code));
}

std::unique_ptr<ExclusiveLock> ExclusiveLock::try_acquire(const std::filesystem::path& file) {
    // No sharing: a second open fails while this handle lives; the file goes when it closes,
    // however the process ends.
    HANDLE handle =
        CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Access denied: a holder's file still being deleted as it lets go (or one that another
        // user holds) is held, never a reason to go on without the lock.
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
            code == ERROR_ACCESS_DENIED)
            return nullptr;
        throw NerioError("cannot open " + path_to_utf8(file) + ": " + last_error_text(code),
                         Failure{Failure::Kind::windows, static_cast<long>(code)});
    }
    return std::unique_ptr<ExclusiveLock>(
        new ExclusiveLock(reinterpret_cast<std::intptr_t>(handle), file));
}

ExclusiveLock::~ExclusiveLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::filesystem::path resolved_path(const std::filesystem::path& path) {
    // MinGW's filesystem sees no junction (is_symlink is always false there): the system resolves
    // the deepest part that exists, and the rest is joined lexically ("." and ".." settled first).
    auto absolute = std::filesystem::absolute(path).lexically_normal();
    std::filesystem::path existing = absolute;
    std::filesystem::path rest;
    while (true) {
        const DWORD attributes = GetFileAttributesW(existing.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) break;
        if (!existing.has_relative_path()) throw NerioError("cannot resolve " + path_to_utf8(path));
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
    HANDLE handle = CreateFileW(existing.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD failed = GetLastError();
        throw NerioError(
            "cannot resolve " + path_to_utf8(existing) + ": " + last_error_text(failed),
            Failure{Failure::Kind::windows, static_cast<long>(failed)});
    }
    std::wstring final_path(32768, L'\0');
    const DWORD n =
        GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (n == 0 || n >= final_path.size())
        throw NerioError("cannot resolve " + path_to_utf8(existing) + ": " + last_error_text(code),
                         Failure{Failure::Kind::windows, static_cast<long>(code)});
    final_path.resize(n);
    // "\\?\C:\..." and "\\?\UNC\server\..." back to their ordinary forms.
    if (final_path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        final_path = L"\\\\" + final_path.substr(8);
    } else if (final_path.rfind(L"\\\\?\\", 0) == 0) {
        final_path = final_path.substr(4);
    }
    std::filesystem::path resolved(final_path);
    return rest.empty() ? resolved : resolved / rest;
}

FileRead read_whole_file(const std::filesystem::path& path) {
    FileRead result;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return result;
        result.status = FileRead::Status::failed;
        result.error = path_to_utf8(path) + ": " + last_error_text();
        return result;
    }
    char buffer[65536];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            result.status = FileRead::Status::failed;
            result.error = path_to_utf8(path) + ": " + last_error_text();
            result.bytes.clear();
            CloseHandle(file);
            return result;
        }
        if (n == 0) break;
        result.bytes.append(buffer, n);
    }
    CloseHandle(file);
    result.status = FileRead::Status::ok;
    return result;
}

namespace {

// Removes the temporaries of `name` in `folder` that a killed writer left behind. A live
// writer's temporary is open without sharing, so deleting it fails; one younger than
// STALE_TEMPORARY_AGE is left alone too. Only names of exactly our own form are looked at.
void sweep_stale_temporaries(const std::filesystem::path& folder,
                             const std::filesystem::path& name) {
    std::error_code ec;
    const auto wanted = path_to_utf8(name);
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto candidate = path_to_utf8(it->path().filename());
        if (!detail::is_temporary_of(candidate, wanted)) continue;
        std::error_code time_ec;
        const auto written = std::filesystem::last_write_time(it->path(), time_ec);
        if (time_ec ||
            std::filesystem::file_time_type::clock::now() - written < detail::STALE_TEMPORARY_AGE)
            continue;
        if (!it->is_regular_file(time_ec)) continue;
        DeleteFileW(it->path().c_str());
    }
}

}  // namespace

namespace {

// A new content for `to` from the file `from`. An existing file is replaced through ReplaceFileW,
// which keeps what belongs to the file rather than to its content: its attributes (hidden,
// compressed, encrypted), its own permission entries, its creation time. A new file is moved
// into place (MoveFileExW), and so is the running program's own: the rename fails, and
// replace_with_retry sets the program aside first.
RenameAttempt replace_keeping_the_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to, bool write_through) {
    const DWORD present = GetFileAttributesW(to.c_str());
    if (present == INVALID_FILE_ATTRIBUTES || (present & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        is_own_program(to))
        return rename_over(from, to, write_through);
    if (ReplaceFileW(to.c_str(), from.c_str(), nullptr, 0, nullptr, nullptr))
        return {true, false, {}, {}};
    const DWORD code = GetLastError();
    // Without a backup name this one leaves the old file gone and the new one under its
    // temporary name: it takes the file's name now.
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT) return rename_over(from, to, write_through);
    // The old file could not be set aside (held open by another program): nothing has changed.
    const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
                      code == ERROR_LOCK_VIOLATION || code == ERROR_UNABLE_TO_REMOVE_REPLACED;
    return {false, held, last_error_text(code),
            Failure{Failure::Kind::windows, static_cast<long>(code)}};
}

}  // namespace

struct AtomicFile::Impl {
    std::filesystem::path destination;
    std::filesystem::path temporary;
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool committed = false;
};

AtomicFile::AtomicFile(const std::filesystem::path& destination) : impl_(std::make_unique<Impl>()) {
    impl_->destination = destination;
    // A link as the destination: its target is the file replaced, as on POSIX. MinGW's is_symlink
    // sees no link (and Wine shows a POSIX link as a plain file): the system resolves the path of
    // any file that exists. One that leads nowhere, or cannot be resolved, is replaced itself.
    const DWORD attributes = GetFileAttributesW(destination.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        try {
            impl_->destination = resolved_path(destination);
        } catch (const NerioError&) {
        }
    }
    auto folder = impl_->destination.parent_path();
    if (folder.empty()) folder = ".";
    const auto name = impl_->destination.filename().wstring();
    for (int attempt = 0; attempt < 16 && impl_->handle == INVALID_HANDLE_VALUE; ++attempt) {
        const auto suffix = detail::random_suffix();
        impl_->temporary =
            folder / (L"." + name + L"." + std::wstring(suffix.begin(), suffix.end()) + L".part");
        // Shared with nobody (a sweeping writer cannot remove it), but with DELETE access for
        // ourselves: an interrupt removes it through this handle while it is being written.
        impl_->handle = CreateFileW(impl_->temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (impl_->handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            {
                const DWORD failed = GetLastError();
                throw NerioError("cannot create " + path_to_utf8(impl_->temporary) + ": " +
                                     last_error_text(failed),
                                 Failure{Failure::Kind::windows, static_cast<long>(failed)});
            }
        }
    }
    if (impl_->handle == INVALID_HANDLE_VALUE) {
        throw NerioError("cannot create a temporary file in " + path_to_utf8(folder));
    }
    detail::track_unfinished(impl_->temporary, true, impl_->handle);
    sweep_stale_temporaries(folder, impl_->destination.filename());
}

AtomicFile::~AtomicFile() {
    detail::without_interrupt([&] {
        if (impl_->handle != INVALID_HANDLE_VALUE) {
            if (!impl_->committed) detail::discard_unfinished(impl_->temporary, impl_->handle);
            detail::forget_unfinished_handle(impl_->temporary);
            CloseHandle(impl_->handle);
            impl_->handle = INVALID_HANDLE_VALUE;
        }
        if (!impl_->committed) DeleteFileW(impl_->temporary.c_str());
        detail::track_unfinished(impl_->temporary, false);
    });
}

void AtomicFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(impl_->handle, bytes.data(), part, &written, nullptr)) {
            {
                const DWORD failed = GetLastError();
                throw NerioError("cannot write " + path_to_utf8(impl_->destination) + ": " +
                                     last_error_text(failed),
                                 Failure{Failure::Kind::windows, static_cast<long>(failed)});
            }
        }
        bytes.remove_prefix(written);
    }
}

void AtomicFile::commit(bool durable) {
    if (durable && !FlushFileBuffers(impl_->handle)) {
        {
            const DWORD failed = GetLastError();
            throw NerioError(
                "cannot write " + path_to_utf8(impl_->destination) + ": " + last_error_text(failed),
                Failure{Failure::Kind::windows, static_cast<long>(failed)});
        }
    }
    detail::without_interrupt([&] {
        detail::forget_unfinished_handle(impl_->temporary);
        CloseHandle(impl_->handle);
        impl_->handle = INVALID_HANDLE_VALUE;
    });
    // Nerio may hold the file open for a moment (it reads its settings while it runs): tried again
    // for a while (replace_with_retry). Meanwhile and after a failure the old file stays whole.
    replace_with_retry(impl_->destination, [&] {
        return replace_keeping_the_file(impl_->temporary, impl_->destination, durable);
    });
    impl_->committed = true;
}

const std::filesystem::path& AtomicFile::temporary_path() const { return impl_->temporary; }

RenameAttempt rename_over(const std::filesystem::path& from, const std::filesystem::path& to,
                          bool write_through) {
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (write_through ? MOVEFILE_WRITE_THROUGH : 0);
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) return {true, false, {}, {}};
    const DWORD code = GetLastError();
    const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
                      code == ERROR_LOCK_VIOLATION;
    return {false, held, last_error_text(code),
            Failure{Failure::Kind::windows, static_cast<long>(code)}};
}

}  // namespace nerio
