#pragma once
// The command-line front end: one instance runs one command to its end. Every failure of the
// core becomes a message; no command reports a failure through the exit status.

#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "util/integrity/integrity.h"
#include "util/remote/remote.h"

namespace nerio {

class NerioCLI {
  public:
    // `console` prints every message; `default_console` (with highlighting) prints the two lines
    // of the new-version notice.
    NerioCLI(console::Console& console, console::Console& default_console);

    // ---- update check ----
    static console::Text _format_size(double size_bytes);
    void get_local_version();
    bool _get_remote_version();
    static console::Text _check_remaining_time(long long expired_timestamp);
    void update_announcement();
    // The `update` command. True when it ended by launching the extraction: the process then
    // ends at once with status 0.
    bool update_flow();

    // ---- update installation ----
    // The core's update flow (util/update/update_flow.h) with this console as its observer, from
    // the update lock and the version query to the extraction's launch. True when it ended by
    // launching the extraction.
    bool install_update();

    // At start, before any command or the terminal UI: finishes an update by difference that an
    // earlier run began moving into place, telling `console` what happened.
    static void finish_interrupted_update(console::Console& console);

    // ---- integrity check and settings ----
    void integrity_check(bool auto_repair);
    void settings_manage(bool show_only);

    std::optional<std::string> local_version;
    std::optional<VersionResponseBody> version_response;
    // Each file of the last check with its verdict, in manifest order; the status text and its
    // colour are made where they are shown.
    struct CheckedFile {
        ManifestEntry file;
        FileCheck result;
    };
    std::vector<CheckedFile> inconsistent_files;

    // The closing lines of an update that ended without launching the extraction.
    void print_closing_lines();

  private:
    void say(const console::Text& text);
    void say_after_blank(const console::Text& text);
    void download_missing_files();

    console::Console& console_;
    console::Console& default_console_;
};

}  // namespace nerio
