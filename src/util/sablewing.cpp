/*
 * Finds processes by name through a ProcessTable, to end one or to tell whether one runs. The
 * overloads without a table use the system's. Both searches call list() before name(), an order
 * that SnapshotTable depends on.
 */
#include "util/sablewing.h"

#include <utf8proc.h>

namespace nerio {
namespace {

// Works by code point, not by byte, so letters outside ASCII are lower-cased too.
std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // not UTF-8: keep the byte
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        utf8proc_uint8_t encoded[4];
        const auto size = utf8proc_encode_char(utf8proc_tolower(cp), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
        p += n;
        left -= n;
    }
    return out;
}

}  // namespace

void Sablewing::touch(std::string_view process) { touch(system_process_table(), process); }

// The name must match exactly, letter case included. Only the first match is killed, and the
// result of kill() is dropped.
void Sablewing::touch(ProcessTable& table, std::string_view process) {
    for (const long long pid : table.list()) {
        const auto name = table.name(pid);
        if (!name || *name != process) continue;
        table.kill(pid);
        return;
    }
}

bool Sablewing::look(std::string_view process_name) { return look(system_process_table(), process_name); }

// Lower-cases both sides and matches anywhere in the name, so "game" finds "MyGame.exe". An empty
// name matches the first process whose name is known.
bool Sablewing::look(ProcessTable& table, std::string_view process_name) {
    const std::string wanted = lower(process_name);
    for (const long long pid : table.list()) {
        const auto name = table.name(pid);
        if (name && lower(*name).find(wanted) != std::string::npos) return true;
    }
    return false;
}

}  // namespace nerio
