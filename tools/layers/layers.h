#pragma once
// The arrows between the program's folders. Each folder of src/ is a module; a rule names the
// modules whose headers its files may include. check_layers reads every include of the tree and
// reports what breaks a rule: an include along no allowed arrow, a cycle between modules, a
// detail:: name used outside the module that declares it, a file in a folder no rule names.
// Nothing of the program is compiled or run: the includes are read as text.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nerio::layers {

// "<module>: <module> <module> ..." per line; "#" starts a comment. A module is a folder of src/
// ("." for the files directly in it); a file belongs to the longest module that holds it.
using Rules = std::map<std::string, std::set<std::string>>;
Rules parse_rules(std::string_view text);

// One line per fault, "file:line: what"; empty when the tree keeps every rule.
std::vector<std::string> check_layers(const std::filesystem::path& src, const Rules& rules);

}  // namespace nerio::layers
