/*
 * Checks the include structure of a source tree as plain text against rules saying which folder
 * may include which. parse_rules turns the rules into a map; check_layers reads all sources,
 * assigns each to a module, and collects the names in detail namespaces before it judges any line.
 * The same pass over the lines gathers the arrows between modules, and a depth-first walk over
 * them then finds cycles. Sources are sorted by name, which keeps the order of the reports stable.
 */
#include "layers.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace nerio::layers {
namespace fs = std::filesystem;

Rules parse_rules(std::string_view text) {
    Rules rules;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        // Without a "#", find gives npos and the whole line stays. "cli: console util # x" becomes
        // cli with {console, util}.
        line = line.substr(0, line.find('#'));
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(0, colon));
        std::string module;
        if (!(words >> module)) continue;
        // Creates the entry even when nothing follows the colon: such a module is known but may
        // include no other. Repeated lines for a module add up.
        auto& allowed = rules[module];
        std::istringstream deps(line.substr(colon + 1));
        for (std::string dep; deps >> dep;) allowed.insert(dep);
    }
    return rules;
}

namespace {

struct Source {
    std::string name;    // relative to src/, with "/"
    std::string module;  // "" when no rule holds it
    std::vector<std::string> lines;
};

// The longest matching module wins: with rules for "util" and "util/process", "util/process/a.h"
// belongs to the latter. The added "/" keeps "utility" out of "util". The result is empty when
// nothing matches.
std::string module_of(const std::string& name, const Rules& rules) {
    const auto slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash);
    std::string best;
    for (const auto& [module, allowed] : rules) {
        const bool holds =
            module == "." ? folder == "." : folder == module || folder.starts_with(module + "/");
        if (holds && (best.empty() || best == "." || module.size() > best.size())) best = module;
    }
    return best;
}

std::vector<Source> read_tree(const fs::path& src, const Rules& rules) {
    std::vector<Source> sources;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        Source source{entry.path().lexically_relative(src).generic_string(), {}, {}};
        source.module = module_of(source.name, rules);
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) source.lines.push_back(line);
        sources.push_back(std::move(source));
    }
    // Directory iteration has no fixed order. Sorting also settles which include becomes the
    // witness of an arrow and which module owns a repeated detail name.
    std::sort(sources.begin(), sources.end(),
              [](const Source& a, const Source& b) { return a.name < b.name; });
    return sources;
}

// The names declared in the detail namespaces of each module's headers.
std::map<std::string, std::string> detail_owners(const std::vector<Source>& sources) {
    static const std::regex declared(R"(\b([A-Za-z_]\w*)\s*(\(|\{|=|;|<))");
    static const std::regex type(R"(^\s*(?:struct|class|enum class|using)\s+([A-Za-z_]\w*))");
    std::map<std::string, std::string> owners;
    for (const auto& source : sources) {
        if (!source.name.ends_with(".h")) continue;
        int depth = -1;  // braces inside the detail namespace; -1: outside it
        for (const auto& line : source.lines) {
            if (depth < 0) {
                // The opening line is not counted, so depth 0 means directly inside the namespace.
                if (line.find("namespace detail {") != std::string::npos) depth = 0;
                continue;
            }
            std::smatch m;
            const auto text = line.find_first_not_of(" \t");
            // Tested before this line's braces are counted: "struct A {" is recorded at depth 0,
            // while its members lie at depth 1 and are passed over.
            if (depth == 0 && text != std::string::npos && line.compare(text, 2, "//") != 0) {
                // The type pattern goes first: in "struct A : B {" the other one would pick B.
                if (std::regex_search(line, m, type) || std::regex_search(line, m, declared))
                    owners.emplace(m[1], source.module);
            }
            depth += static_cast<int>(std::count(line.begin(), line.end(), '{'));
            depth -= static_cast<int>(std::count(line.begin(), line.end(), '}'));
            // The namespace's own closing brace takes the depth to -1, and the search for another
            // detail namespace starts again.
            if (depth < 0) depth = -1;
        }
    }
    return owners;
}

}  // namespace

std::vector<std::string> check_layers(const fs::path& src, const Rules& rules) {
    static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    static const std::regex detail_use(R"(\bdetail::([A-Za-z_]\w*))");
    const auto sources = read_tree(src, rules);
    const auto owners = detail_owners(sources);
    std::vector<std::string> faults;
    std::map<std::string, std::set<std::string>> arrows;  // module -> modules it includes
    std::map<std::pair<std::string, std::string>, std::string> witness;
    for (const auto& source : sources) {
        if (source.module.empty()) {
            faults.push_back(source.name + ":1: in a folder that no rule names");
            continue;
        }
        for (std::size_t i = 0; i < source.lines.size(); ++i) {
            const auto at = source.name + ":" + std::to_string(i + 1) + ": ";
            std::smatch m;
            // Only quoted includes whose path exists from the root of the tree count; others are
            // passed over.
            if (std::regex_search(source.lines[i], m, include) && fs::exists(src / m[1].str())) {
                const auto target = module_of(m[1].str(), rules);
                if (target.empty() || target == source.module) continue;
                // Forbidden arrows are kept too, so a cycle through them is also reported.
                arrows[source.module].insert(target);
                witness.emplace(std::pair{source.module, target}, at + "this include of " + m[1].str());
                // at() cannot throw here: module_of returns only keys of the rules or an empty
                // name, and empty ones were skipped above.
                if (!rules.at(source.module).contains(target))
                    faults.push_back(at + source.module + " may not include " + m[1].str() + " (" +
                                     target + ")");
            }
            const auto& line = source.lines[i];
            for (auto it = std::sregex_iterator(line.begin(), line.end(), detail_use);
                 it != std::sregex_iterator(); ++it) {
                const auto owner = owners.find((*it)[1]);
                if (owner != owners.end() && owner->second != source.module)
                    faults.push_back(at + "uses detail::" + (*it)[1].str() + " of " +
                                     owner->second);
            }
        }
    }
    // Cycles between modules, each reported once by the include that closes it.
    std::map<std::string, int> state;  // 1: on the path, 2: done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& module) {
        state[module] = 1;
        path.push_back(module);
        // arrows[module] may add an empty entry during the walk. References and iterators of a
        // std::map survive insertion, so the loops in progress go on undisturbed.
        for (const auto& next : arrows[module]) {
            // A module still on the path closes a cycle. With path a, b, c and an arrow from c to
            // a, the text is "a -> b -> c -> a".
            if (state[next] == 1) {
                std::string cycle;
                for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it)
                    cycle += *it + " -> ";
                faults.push_back(witness[{module, next}] + " closes a cycle between folders: " + cycle + next);
            } else if (state[next] == 0) {
                visit(next);
            }
        }
        path.pop_back();
        // A finished module is not walked again, so a later start does not repeat its cycles.
        state[module] = 2;
    };
    for (const auto& [module, targets] : arrows)
        if (state[module] == 0) visit(module);
    return faults;
}

}  // namespace nerio::layers
