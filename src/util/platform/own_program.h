#pragma once
// Replacing a file, even the running program's own: the one place that decides how a finished
// file takes its destination's place (a download, a repair, a staged file of an update, a
// settings file on Windows). Throws NerioError where it says so; the rest never throws.

#include <filesystem>
#include <functional>
#include <string>

#include "util/base/error.h"

namespace nerio {

// The updater's own program while an extraction that may replace it runs. A running .exe cannot
// be overwritten on Windows, but it can be renamed: a copy of it is made beside it, then the
// running file moves to "<name>.old" (or "<name>.<n>.old" when an earlier one is still held) and
// the copy takes its name, which the extraction can then write over (or leave as it is). The
// program's name is never missing for longer than those two renames, and an interrupt never
// comes between them. The leftovers go on the next start. Nothing to do where a running program
// can be replaced. False, with the reason, when the program could not be set aside: it is then
// where it was, whole.
bool set_own_program_aside(std::string& why_not);
void remove_own_program_leftover();
// For a repair that replaces the updater's own file: whether `path` is the running program, and
// moving it aside (to a free .old name) or back.
bool is_own_program(const std::filesystem::path& path);
bool move_own_program_aside(std::string& why_not);
void restore_own_program();
// When `path` is the running program: it goes aside and `replace` puts the new file in its place
// at once, no interrupt coming between the two; it comes back when `replace` fails. False when
// `path` is not the running program, or it could not go aside, or `replace` failed.
bool replace_own_program_with(const std::filesystem::path& path,
                              const std::function<bool()>& replace);

// One attempt at renaming a file over another; `held`: what made it fail may go by itself (on
// Windows another program holding one of the two open without sharing; on POSIX anything but a
// failure that can never change, such as another volume).
struct RenameAttempt {
    bool ok = false;
    bool held = false;
    std::string error;  // why it failed
    Failure failure;    // the same as data
};
// The platform's rename of `from` over `to` (same volume: atomic); `write_through`: the move
// reaches the disk before it returns (Windows; POSIX callers flush the folder themselves).
RenameAttempt rename_over(const std::filesystem::path& from, const std::filesystem::path& to,
                          bool write_through);

// Runs `attempt` until it succeeds. When `to` is the running updater's own file, it goes aside
// first (replace_own_program_with); a file held open by another program (a scanner, Nerio reading
// its settings) is tried again, a little longer each time, for REPLACE_RETRY_FOR. Throws
// NerioError "cannot replace <to>: <why>" otherwise; `to` is then as it was.
void replace_with_retry(const std::filesystem::path& to,
                        const std::function<RenameAttempt()>& attempt);

// Moves the file `from` over `to` (same volume: one rename, atomic), its folders made first,
// through replace_with_retry. Throws NerioError; `from` then stays where it was.
void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace nerio
