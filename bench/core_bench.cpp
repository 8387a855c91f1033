// Measures the core's hot paths on their own, for bench/run_core.sh:
//   core_bench hash FILE            digest a file, print "seconds bytes peak_rss_kib"
//   core_bench download URL DEST    download with both observers, same output
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "util/download.h"

namespace {

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: core_bench hash FILE | download URL DEST\n");
        return 2;
    }
    const std::string mode = argv[1];
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t bytes = 0;
    try {
        if (mode == "hash") {
            const auto digest = nerio::hash_calculate(argv[2]);
            bytes = std::filesystem::file_size(argv[2]);
            std::fprintf(stderr, "%s\n", digest.c_str());
        } else if (mode == "download" && argc >= 4) {
            // Observers as cheap as a front end's: one stores the total, one the running count.
            std::atomic<std::uint64_t> total{0}, done{0};
            nerio::download_file(argv[2], std::chrono::seconds(60), [&](std::uint64_t t) { total = t; },
                                 [&](std::uint64_t n) { done.store(n, std::memory_order_relaxed); }, argv[3]);
            bytes = done.load();
        } else {
            return 2;
        }
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "core_bench: %s\n", ex.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%.6f %llu %ld\n", seconds, static_cast<unsigned long long>(bytes), peak_rss_kib());
    return 0;
}
