/*
 * Loads a JSON file whose top level must be an object, and rewrites one after a change. Both
 * public functions go through parse_object, which throws a NerioError when the file is absent,
 * unreadable, malformed or not an object; the reader turns that into nullopt, while the updater
 * lets it reach the caller before anything is written.
 */
#include "settings/nerio_files.h"

#include <cerrno>

#include "util/base/error.h"
#include "util/platform/fs.h"

namespace nerio {
namespace {

Json parse_object(const std::filesystem::path& path) {
    auto read = read_whole_file(path);
    if (read.status == FileRead::Status::absent) {
        throw NerioError(path_to_utf8(path) + ": no such file", Failure{Failure::Kind::file_system, ENOENT});
    }
    if (read.status == FileRead::Status::failed) throw NerioError(read.error);
    Json value;
    try {
        value = parse_json_text(read.bytes);
    } catch (const NerioError& ex) {
        throw NerioError(path_to_utf8(path) + ": " + ex.what(), Failure{Failure::Kind::bad_file});
    }
    if (!value.is_object()) {
        throw NerioError(path_to_utf8(path) + ": the top level is not an object", Failure{Failure::Kind::bad_file});
    }
    return value;
}

}  // namespace

std::optional<Json> read_nerio_object(const std::filesystem::path& path) {
    try {
        return parse_object(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void update_nerio_object(const std::filesystem::path& path, const std::function<void(Json&)>& change) {
    Json value = parse_object(path);
    // An exception from `change` leaves here before the write, so the file keeps its old content.
    change(value);
    replace_file_atomically(path, dump_nerio_layout(value));
}

}  // namespace nerio
