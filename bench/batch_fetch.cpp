// Fetches a list of files the way the update by difference does, for bench/run_many_files.sh.
//   batch_fetch batch  LIST DIR AT_ONCE   download_files: one multi loop, pooled connections
//   batch_fetch single LIST DIR AT_ONCE   download_verified_file per file on AT_ONCE threads (a new
//                                         connection per request, as before the batch)
// LIST holds "url sha256 name" per line; the files land in DIR/name. Prints the seconds taken;
// status 1 when a file failed.
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "util/download/batch_download.h"
#include "util/download/download.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: batch_fetch batch|single LIST DIR AT_ONCE\n";
        return 2;
    }
    const std::string mode = argv[1];
    const std::filesystem::path dir = argv[3];
    const std::size_t at_once = std::stoul(argv[4]);
    std::vector<nerio::BatchFile> files;
    std::ifstream list(argv[2]);
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        nerio::BatchFile file;
        std::string name;
        fields >> file.url >> file.sha256 >> name;
        if (name.empty()) continue;
        file.destination = dir / name;
        files.push_back(std::move(file));
    }
    const auto started = std::chrono::steady_clock::now();
    std::atomic<int> failed{0};
    if (mode == "batch") {
        nerio::BatchOptions options;
        options.at_once = at_once;
        for (const auto& result : nerio::download_files(files, {}, {}, options).files) {
            if (!result.ok) {
                std::cerr << result.failure << "\n";
                ++failed;
            }
        }
    } else {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < at_once; ++t) {
            threads.emplace_back([&] {
                for (std::size_t i; (i = next++) < files.size();) {
                    try {
                        nerio::download_verified_file(files[i].url, files[i].sha256,
                                                      nerio::DOWNLOAD_TIMEOUT, {}, {},
                                                      files[i].destination);
                    } catch (const std::exception& ex) {
                        std::cerr << ex.what() << "\n";
                        ++failed;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    std::cout << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << "\n";
    return failed == 0 ? 0 : 1;
}
