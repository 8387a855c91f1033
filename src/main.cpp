#include <iostream>

#include "const/constants.h"
#include "const/paths.h"
#include "util/log.h"

int main(int argc, char** argv) {
    (void)argc;
    nerio::logger();
    nerio::init_app_path(argv[0]);
    std::cout << "Nerio CLI Tool " << nerio::VERSION << "\n";
    return 0;
}
