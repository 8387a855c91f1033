/*
 * Changes the "version" member of a JSON file by replacing only the bytes of its value, or dumps
 * the whole document in Nerio's layout when that edit does not work out. version_file_text
 * computes the full text first and set_version_member then hands it to the atomic replace, so a
 * file that cannot be read or parsed throws before anything is written. The scanner that finds the
 * value does not validate JSON: it runs on text that has already been parsed, and its edit is
 * parsed again.
 */
#include "util/update/version_member.h"

#include <optional>
#include <string_view>
#include <utility>

#include "settings/nerio_files.h"
#include "util/base/error.h"
#include "util/base/json_text.h"
#include "util/platform/fs.h"

namespace nerio {

void set_version_member(const std::filesystem::path& file, const std::string& version) {
    replace_file_atomically(file, version_file_text(file, version));
}

namespace {

// The span of the text value of a top-level member `name` in a JSON object's text, or nullopt.
std::optional<std::pair<std::size_t, std::size_t>> top_level_text_member(std::string_view text,
                                                                         std::string_view name) {
    const auto string_end = [&](std::size_t at) -> std::size_t {  // at: the opening quote
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                // Steps over the escaped character, so that the quote in \" does not end the
                // string.
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return std::string_view::npos;
    };
    const auto skip_blank = [&](std::size_t i) {
        while (i < text.size() &&
               (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
            ++i;
        return i;
    };
    int depth = 0;
    // True only after the outer { or a comma at depth 1, so neither a text value nor a nested
    // "version" is taken for the member's name.
    bool expect_name = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const auto end = string_end(i);
            if (end == std::string_view::npos) return std::nullopt;
            if (depth == 1 && expect_name) {
                expect_name = false;
                if (text.substr(i + 1, end - i - 2) == name) {
                    auto at = skip_blank(end);
                    if (at >= text.size() || text[at] != ':') return std::nullopt;
                    at = skip_blank(at + 1);
                    if (at >= text.size() || text[at] != '"') return std::nullopt;
                    const auto value_end = string_end(at);
                    if (value_end == std::string_view::npos) return std::nullopt;
                    // The span includes both quotes: in {"version": "4.0.0"} it is 12 to 19, end
                    // excluded.
                    return std::make_pair(at, value_end);
                }
            }
            // The loop's own increment then lands just past the closing quote, so braces and
            // commas inside strings never change the depth.
            i = end - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
            expect_name = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',') {
            expect_name = depth == 1;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string version_file_text(const std::filesystem::path& file, const std::string& version) {
    const auto read = read_whole_file(file);
    if (read.status == FileRead::Status::absent)
        return dump_nerio_layout(Json{{"version", version}});
    if (read.status == FileRead::Status::failed) throw NerioError(read.error);
    Json expected = parse_json_text(read.bytes);
    if (!expected.is_object()) throw NerioError(path_to_utf8(file) + " 不是 JSON 对象");
    expected["version"] = version;
    // Only the value's text changes where the member is a text already; the result must read
    // back as the file with the new version and nothing else changed.
    if (const auto span = top_level_text_member(read.bytes, "version")) {
        std::string changed = read.bytes;
        changed.replace(span->first, span->second - span->first, Json(version).dump());
        bool same = false;
        try {
            same = parse_json_text(changed) == expected;
        } catch (const std::exception&) {
            // A text that no longer parses counts as different, which leads to the full dump
            // instead of an exception.
            same = false;
        }
        if (same) return changed;
    }
    return dump_nerio_layout(expected);
}

}  // namespace nerio
