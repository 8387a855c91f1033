// Measures the core's hot paths on their own, for bench/run_core.sh:
//   core_bench hash FILE            digest a file, print "seconds bytes peak_rss_kib"
//   core_bench download URL DEST    download with both observers, same output
//   core_bench package URL DIR SHA  the package route from the service's address (URL) into the
//                                   installation DIR, then its digest check; same output
//   core_bench tree DIR COUNT MIB   write COUNT files of pseudo-random bytes, MIB in all
//   core_bench time CMD ARGS...     run a command, print "seconds peak_rss_kib" of it
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "const/paths.h"
#include "util/download/download.h"
#include "util/platform/digest.h"
#include "util/remote/remote.h"
#include "util/update/package.h"

namespace {

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: core_bench hash FILE | download URL DEST | package URL DEST\n");
        return 2;
    }
    const std::string mode = argv[1];
    const auto started = std::chrono::steady_clock::now();
    if (mode == "tree" && argc >= 5) {
        // Sizes spread like an installation's: many small files and a few large ones.
        const std::filesystem::path root = argv[2];
        const long count = std::stol(argv[3]);
        const std::uint64_t total = std::stoull(argv[4]) << 20;
        std::mt19937_64 random(42);
        std::vector<double> weights(static_cast<std::size_t>(count));
        double sum = 0;
        for (auto& w : weights)
            sum += (w = std::pow(std::uniform_real_distribution<double>(0.01, 1.0)(random), 6.0));
        std::vector<char> block(1 << 20);
        for (long i = 0; i < count; ++i) {
            const auto path =
                root / ("dir" + std::to_string(i % 50)) / ("file" + std::to_string(i) + ".bin");
            std::filesystem::create_directories(path.parent_path());
            std::ofstream out(path, std::ios::binary);
            auto left = static_cast<std::uint64_t>(static_cast<double>(total) *
                                                   weights[static_cast<std::size_t>(i)] / sum);
            while (left > 0) {
                for (std::size_t k = 0; k < block.size(); k += 8) {
                    const auto v = random();
                    std::memcpy(block.data() + k, &v, 8);
                }
                const auto n = std::min<std::uint64_t>(left, block.size());
                out.write(block.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        return 0;
    }
    if (mode == "time") {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            execvp(argv[2], argv + 2);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("%.6f %ld\n", seconds, usage.ru_maxrss);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    std::uint64_t bytes = 0;
    try {
        if (mode == "hash") {
            const auto digest = nerio::hash_calculate(argv[2]);
            bytes = std::filesystem::file_size(argv[2]);
            std::fprintf(stderr, "%s\n", digest.c_str());
        } else if (mode == "download" && argc >= 4) {
            // Observers as cheap as a front end's: one stores the total, one the running count.
            std::atomic<std::uint64_t> total{0}, done{0};
            nerio::download_file(
                argv[2], std::chrono::seconds(60), [&](std::uint64_t t) { total = t; },
                [&](std::uint64_t n) { done.store(n, std::memory_order_relaxed); }, argv[3]);
            bytes = done.load();
        } else if (mode == "package" && argc >= 5) {
            // As the front ends do it: the download, then the check that the package is the
            // release's.
            nerio::set_app_path(argv[3]);
            nerio::VersionResponseData release;
            release.version_name = "v9.9.9";
            release.url = argv[2];
            release.sha256 = argv[4];
            std::atomic<std::uint64_t> total{0}, done{0};
            nerio::download_update(
                release, std::chrono::seconds(60), [&](std::uint64_t t) { total = t; },
                [&](std::uint64_t n) { done.store(n, std::memory_order_relaxed); });
            if (!nerio::hash_check(release)) {
                std::fprintf(stderr, "core_bench: the package failed its check\n");
                return 1;
            }
            bytes = done.load();

        } else {
            return 2;
        }
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "core_bench: %s\n", ex.what());
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%.6f %llu %ld\n", seconds, static_cast<unsigned long long>(bytes), peak_rss_kib());
    return 0;
}
