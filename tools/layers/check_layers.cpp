// check-layers <src folder> <rules file> [<stamp>]: prints every include that breaks the rules and
// fails; touches the stamp when the tree keeps them (the build runs it before compiling).
#include <fstream>
#include <iostream>
#include <sstream>

#include "layers.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: check-layers <src folder> <rules file> [<stamp>]\n";
        return 2;
    }
    std::ifstream in(argv[2]);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        std::cerr << "check-layers: cannot read " << argv[2] << "\n";
        return 2;
    }
    const auto faults =
        nerio::layers::check_layers(argv[1], nerio::layers::parse_rules(text.str()));
    for (const auto& fault : faults) std::cerr << "src/" << fault << "\n";
    if (!faults.empty()) return 1;
    if (argc > 3) std::ofstream(argv[3]) << "ok\n";
    return 0;
}
