/*
 * Matches processes by name on a ProcessTable, to kill one or tell whether one runs; list() must
 * come before name(), because the Windows table answers names from its latest listing.
 */
#include "util/process/sablewing.h"

#include "util/base/text.h"

namespace nerio {

void Sablewing::touch(std::string_view process) { touch(*make_system_process_table(), process); }

void Sablewing::touch(ProcessTable& table, std::string_view process) {
    for (const long long pid : table.list()) {
        const auto name = table.name(pid);
        if (!name || *name != process) continue;
        table.kill(pid);
        return;
    }
}

bool Sablewing::look(std::string_view process_name) {
    return look(*make_system_process_table(), process_name);
}

bool Sablewing::look(ProcessTable& table, std::string_view process_name) {
    const std::string wanted = lower_case(process_name);
    for (const long long pid : table.list()) {
        const auto name = table.name(pid);
        // An empty `process_name` matches the first readable name.
        if (name && lower_case(*name).find(wanted) != std::string::npos) return true;
    }
    return false;
}

}  // namespace nerio
