#pragma once
// File helpers shared by the settings store and the downloads. Platform parts live in
// fs_posix.cpp / fs_windows.cpp. Functions throw NerioError unless they say otherwise.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nerio {

// Texts are UTF-8 everywhere in the program; these convert at the file system's boundary.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

struct FileRead {
    enum class Status { ok, absent, failed } status = Status::absent;
    std::string bytes;  // the content when ok
    std::string error;  // why it failed when failed
};

// Reads a whole file. Never throws: an absent file (or an absent folder on its way) is `absent`,
// any other failure (a folder, no permission) is `failed`.
FileRead read_whole_file(const std::filesystem::path& path);

// A file written beside its destination and moved into place only when complete, so that a crash
// or a failure never leaves a partial destination. Destroying it uncommitted removes the
// temporary file. When the destination exists, the new file takes over its mode (Windows: it
// replaces it through ReplaceFileW, which keeps its attributes, its own permission entries and
// its creation time); when the destination is a symbolic link, the link's target is the file
// replaced.
class AtomicFile {
  public:
    explicit AtomicFile(const std::filesystem::path& destination);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::string_view bytes);
    // durable: flush the data and the folder entry to the disk before returning.
    void commit(bool durable);
    const std::filesystem::path& temporary_path() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// While it lives, `path` is a temporary file that an interrupt removes (remove_unfinished_files):
// a download's data file beside a file of the installation, say.
class UnfinishedFile {
  public:
    explicit UnfinishedFile(std::filesystem::path path);
    ~UnfinishedFile();
    UnfinishedFile(const UnfinishedFile&) = delete;
    UnfinishedFile& operator=(const UnfinishedFile&) = delete;

  private:
    std::filesystem::path path_;
};

// Removes the temporary files of every AtomicFile still open in the process. For an interrupted
// run that ends at once: nothing half-written stays behind. Safe from any thread; the process
// must end right after (no file is tracked or committed any more once it has run).
void remove_unfinished_files();

namespace detail {
// Kept by AtomicFile: its temporary file is open (true) or gone or committed (false). `handle`:
// the writer's own handle where the platform removes a file through it (Windows: a file held
// open cannot be deleted by name, but its writer's handle can mark it for deletion); the writer
// takes it back with forget_unfinished_handle before closing it.
void track_unfinished(const std::filesystem::path& path, bool open, void* handle = nullptr);
void forget_unfinished_handle(const std::filesystem::path& path);
// Runs `steps` so that remove_unfinished_files (an interrupt) waits for them to end: two renames
// that must happen together are never cut in half.
void without_interrupt(const std::function<void()>& steps);
// Removes one unfinished temporary: through the writer's handle when there is one, else by name.
void discard_unfinished(const std::filesystem::path& path, void* handle);
// Eight random letters and digits for a temporary file's name.
std::string random_suffix();
// True when `candidate` is exactly the name AtomicFile gives a temporary of `name`:
// "." + name + "." + eight letters or digits + ".part".
bool is_temporary_of(std::string_view candidate, std::string_view name);
// A temporary left by a writer that died (killed during a rewrite) is swept by the next
// AtomicFile for the same file; one that is younger than this, or still open, is never touched.
inline constexpr std::chrono::seconds STALE_TEMPORARY_AGE{5};
}  // namespace detail

// The path with every link resolved, in its canonical form, where the existing part of it is
// concerned (the rest is joined as written): symbolic links on POSIX; on Windows symbolic links,
// junctions and other reparse points too, through GetFinalPathNameByHandleW. Throws NerioError
// when it cannot be resolved.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Makes a file's content durable: what was written reaches the disk before the call returns.
void flush_to_disk(const std::filesystem::path& path);

// Replaces a file's whole content atomically and durably.
void replace_file_atomically(const std::filesystem::path& path, std::string_view content);

// Makes every file in `folder` durable at once (POSIX: one syncfs of its file system; Windows:
// each file flushed, and one that another program holds open, a scanner rescanning it say, tried
// again until `held_until`, with the back-off of held_obstacle).
void flush_folder_to_disk(const std::filesystem::path& folder,
                          std::chrono::steady_clock::time_point held_until = {});

// Removes the file `path`; one that is absent is no failure. On Windows a file that another
// program holds open (a scanner) or that is still being deleted is tried again until
// `held_until`, with the back-off of held_obstacle. Throws NerioError when it stays.
void remove_file(const std::filesystem::path& path,
                 std::chrono::steady_clock::time_point held_until = {});

// Why a file of `staging` (a folder) could not be renamed over `target`, or "" when nothing is
// known to stand in the way: another volume, a target marked read-only (or immutable), a folder
// that cannot be written, a file where one of the target's folders belongs (at any depth), a
// folder where the target belongs; on Windows a path the system cannot take (MAX_PATH or longer).
// Never throws.
std::string move_obstacle(const std::filesystem::path& staging,
                          const std::filesystem::path& target);

// Why `path` could not be renamed or replaced now, "" when it can or does not exist: on Windows
// it is opened for delete and write without sharing, tried again while another program holds it
// (a scanner, the indexer) until `deadline`; POSIX has no such hold ("" always). Never throws.
std::string held_obstacle(const std::filesystem::path& path,
                          std::chrono::steady_clock::time_point deadline);

// An exclusive lock on a file held open for as long as the object lives (POSIX: flock; Windows:
// the file opened without sharing), released by the system when the process ends, however it
// ends. The file goes with the lock (with remove_unfinished_files too); one left by a killed
// holder is taken over.
class ExclusiveLock {
  public:
    // nullptr when another process holds the lock (on Windows also when access is denied: a
    // holder's file being deleted); throws NerioError when the file cannot be
    // made or opened.
    static std::unique_ptr<ExclusiveLock> try_acquire(const std::filesystem::path& file);
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    // The open file (a descriptor on POSIX, a HANDLE on Windows): on Windows a process started
    // with it inherited holds the lock until it ends (see start_extraction).
    std::intptr_t native_handle() const { return handle_; }

  private:
    ExclusiveLock(std::intptr_t handle, std::filesystem::path file)
        : handle_(handle), file_(std::move(file)) {}
    std::intptr_t handle_;
    std::filesystem::path file_;
};

}  // namespace nerio
