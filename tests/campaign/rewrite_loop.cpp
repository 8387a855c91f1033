// Rewrites Nerio's two files in a folder for ever, alternating two values of each setting, until
// it is killed: the campaign kills it at random moments and looks at what the files hold.
#include <unistd.h>

#include "settings/settings.h"

int main(int argc, char** argv) {
    if (argc < 2 || ::chdir(argv[1]) != 0) return 2;
    for (unsigned i = 0;; ++i) {
        nerio::set_channel(i % 2 ? "beta" : "stable");
        nerio::set_proxys(i % 2 ? std::vector<std::string>{"https://a/", ""} : std::vector<std::string>{"https://b/"});
    }
}
